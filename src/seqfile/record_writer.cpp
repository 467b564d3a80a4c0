#include "record_writer.h"

#include "base.h"
#include "bgzf_writer.h"
#include "seqfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPlainBuffer = size_t{1} << 20;

}  // namespace

PlainRecordWriter::PlainRecordWriter(const std::string& path) : path_(path) {
    if (!out_.open(path, O_WRONLY, 0666)) fail();
    buf_ = std::make_unique<char[]>(kPlainBuffer);
}

PlainRecordWriter::~PlainRecordWriter() = default;

void PlainRecordWriter::fail() { die("Cannot write on file " + path_ + "\n"); }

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
    if (!out_.commit()) fail();
}

namespace {
std::atomic<DeflatePool*> records_pool{nullptr};
}  // namespace

void compress_records_with(DeflatePool* pool) { records_pool.store(pool); }

GzRecordWriter::GzRecordWriter(const std::string& path, int level) : path_(path) {
    if (!file_.open(path, O_WRONLY, 0666)) fail();
    out_ = std::make_unique<BgzfWriter>(file_.fd(), records_pool.load(), level);
}

// The blocks still in the pool are waited for before the descriptor goes.
GzRecordWriter::~GzRecordWriter() { out_.reset(); }

void GzRecordWriter::fail() { die("Error, cannot open file " + path_ + "\n"); }

void GzRecordWriter::write(std::string_view bytes) {
    if (!out_->write(bytes)) fail();
}

void GzRecordWriter::close() {
    if (!out_->finish()) fail();
    out_.reset();
    if (!file_.commit()) fail();
}

CompressionPool::CompressionPool(unsigned threads) : pool_(std::make_unique<DeflatePool>(threads)) {
    compress_records_with(pool_.get());
}

CompressionPool::~CompressionPool() { compress_records_with(nullptr); }
