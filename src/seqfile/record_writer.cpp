#include "record_writer.h"

#include "base.h"
#include "gz.h"
#include "seqfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPlainBuffer = size_t{1} << 20;

// A write of a save whose hold was stopped fails.
bool stopped(const ResultHold* hold) { return hold != nullptr && hold->stopped(); }

// The end of a writer: its result renamed over its name, or handed to the
// hold. False, with errno set, on a failure.
bool finish_result(ResultFile& file, const std::string& failure, ResultHold* hold) {
    if (hold == nullptr) return file.commit();
    if (!file.close()) return false;
    hold->take(std::move(file), failure);
    return true;
}

// The end of a failure message: the system's reason, when there is one
// (an errno value other than 0), then the line feed.
std::string with_reason(int error) {
    if (error == 0) return "\n";
    return std::string(": ") + std::strerror(error) + "\n";
}

}  // namespace

void ResultHold::take(ResultFile&& file, std::string failure) {
    held_.emplace_back(std::move(file), std::move(failure));
}

bool ResultHold::publish(std::string& failure) {
    for (auto& [file, message] : held_) {
        if (!file.commit()) {
            failure = message;
            return false;
        }
    }
    held_.clear();
    return true;
}

void ResultHold::pass_to(ResultBatch& batch) {
    // Each was closed when taken: adding it cannot fail.
    for (auto& held : held_) batch.add(std::move(held.first));
    held_.clear();
}

PlainRecordWriter::PlainRecordWriter(const std::string& path, const SaveSettings& how)
    : path_(path), hold_(how.hold) {
    if (!out_.open(path, O_WRONLY, 0666)) fail(errno);
    buf_ = std::make_unique<char[]>(kPlainBuffer);
}

PlainRecordWriter::~PlainRecordWriter() = default;

std::string PlainRecordWriter::failure(int error) const {
    return "Cannot write on file " + path_ + with_reason(error);
}

void PlainRecordWriter::fail(int error) { die(failure(error)); }

void PlainRecordWriter::write_through(const char* p, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(out_.fd(), p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (done == 0) fail(0);
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void PlainRecordWriter::write(std::string_view bytes) {
    if (stopped(hold_)) fail(0);
    if (bytes.size() <= kPlainBuffer - used_) {
        std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return;
    }
    write_through(buf_.get(), used_);
    used_ = 0;
    if (bytes.size() >= kPlainBuffer) {
        write_through(bytes.data(), bytes.size());
    } else {
        std::memcpy(buf_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    }
}

void PlainRecordWriter::close() {
    write_through(buf_.get(), used_);
    used_ = 0;
    if (!finish_result(out_, failure(0), hold_)) fail(errno);
}

GzRecordWriter::GzRecordWriter(const std::string& path, const SaveSettings& how)
    : path_(path), hold_(how.hold) {
    if (!file_.open(path, O_WRONLY, 0666)) fail(errno);
    out_ = std::make_unique<BgzfWriter>(file_.fd(), how.pool, how.level, how.window);
}

// The blocks still in the pool are waited for before the descriptor goes.
GzRecordWriter::~GzRecordWriter() { out_.reset(); }

std::string GzRecordWriter::failure(int error) const {
    return "Error, cannot open file " + path_ + with_reason(error);
}

void GzRecordWriter::fail(int error) { die(failure(error)); }

void GzRecordWriter::write(std::string_view bytes) {
    if (stopped(hold_)) fail(0);
    if (!out_->write(bytes)) fail(out_->error());
}

void GzRecordWriter::close() {
    if (!out_->finish()) fail(out_->error());
    out_.reset();
    if (!finish_result(file_, failure(0), hold_)) fail(errno);
}
