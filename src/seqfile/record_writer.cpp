#include "record_writer.h"

#include "base.h"
#include "gz.h"
#include "seqfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPlainBuffer = size_t{1} << 20;

thread_local const RecordWriting* writing = nullptr;

// A write in a thread whose hold was stopped fails.
bool stopped() { return writing != nullptr && writing->hold != nullptr && writing->hold->stopped(); }

// The end of a writer: its result renamed over its name, or handed to the
// thread's hold. False, with errno set, on a failure.
bool finish_result(ResultFile& file, const std::string& failure) {
    if (writing == nullptr || writing->hold == nullptr) return file.commit();
    if (!file.close()) return false;
    writing->hold->take(std::move(file), failure);
    return true;
}

}  // namespace

void write_records_as(const RecordWriting* how) { writing = how; }

int records_level() { return writing != nullptr ? writing->level : kDefaultDeflateLevel; }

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

PlainRecordWriter::PlainRecordWriter(const std::string& path) : path_(path) {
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
    if (stopped()) fail();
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
    if (!finish_result(out_, failure())) fail();
}

namespace {
std::atomic<DeflatePool*> records_pool{nullptr};
}  // namespace

void compress_records_with(DeflatePool* pool) { records_pool.store(pool); }

GzRecordWriter::GzRecordWriter(const std::string& path, int level) : path_(path) {
    if (!file_.open(path, O_WRONLY, 0666)) fail();
    DeflatePool* pool = writing != nullptr && writing->pool != nullptr ? writing->pool : records_pool.load();
    const size_t window = writing != nullptr ? writing->window : 0;
    out_ = std::make_unique<BgzfWriter>(file_.fd(), pool, level, window);
}

// The blocks still in the pool are waited for before the descriptor goes.
GzRecordWriter::~GzRecordWriter() { out_.reset(); }

std::string GzRecordWriter::failure() const { return "Error, cannot open file " + path_ + "\n"; }

void GzRecordWriter::fail() { die(failure()); }

void GzRecordWriter::write(std::string_view bytes) {
    if (stopped() || !out_->write(bytes)) fail();
}

void GzRecordWriter::close() {
    if (!out_->finish()) fail();
    out_.reset();
    if (!finish_result(file_, failure())) fail();
}

CompressionPool::CompressionPool(unsigned threads) : pool_(std::make_unique<DeflatePool>(threads)) {
    compress_records_with(pool_.get());
}

CompressionPool::~CompressionPool() { compress_records_with(nullptr); }
