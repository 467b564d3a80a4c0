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

PlainRecordWriter::PlainRecordWriter(const std::string& path, const SaveSettings& how)
    : path_(path), hold_(how.hold) {
    if (!out_.open(path, O_WRONLY, 0666)) fail();
    buf_ = std::make_unique<char[]>(kPlainBuffer);
}

PlainRecordWriter::~PlainRecordWriter() = default;

std::string PlainRecordWriter::failure() const { return "Cannot write on file " + path_ + "\n"; }

void PlainRecordWriter::fail() { die(failure()); }

void PlainRecordWriter::write_through(const char* p, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(out_.fd(), p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            fail();
        }
        if (done == 0) fail();
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void PlainRecordWriter::write(std::string_view bytes) {
    if (stopped(hold_)) fail();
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
    if (!finish_result(out_, failure(), hold_)) fail();
}

GzRecordWriter::GzRecordWriter(const std::string& path, const SaveSettings& how)
    : path_(path), hold_(how.hold) {
    if (!file_.open(path, O_WRONLY, 0666)) fail();
    out_ = std::make_unique<BgzfWriter>(file_.fd(), how.pool, how.level);
}

// The blocks still in the pool are waited for before the descriptor goes.
GzRecordWriter::~GzRecordWriter() { out_.reset(); }

std::string GzRecordWriter::failure() const { return "Error, cannot open file " + path_ + "\n"; }

void GzRecordWriter::fail() { die(failure()); }

void GzRecordWriter::write(std::string_view bytes) {
    if (stopped(hold_) || !out_->write(bytes)) fail();
}

void GzRecordWriter::close() {
    if (!out_->finish()) fail();
    out_.reset();
    if (!finish_result(file_, failure(), hold_)) fail();
}
