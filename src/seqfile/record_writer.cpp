#include "record_writer.h"

#include "bgzf_writer.h"
#include "die.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPlainBuffer = size_t{1} << 20;

}  // namespace

PlainRecordWriter::PlainRecordWriter(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail();
    buf_ = std::make_unique<char[]>(kPlainBuffer);
}

PlainRecordWriter::~PlainRecordWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void PlainRecordWriter::fail() { die("Cannot write on file " + path_ + "\n"); }

void PlainRecordWriter::write_through(const char* p, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd_, p, n);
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
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
}

namespace {
std::atomic<DeflatePool*> records_pool{nullptr};
}  // namespace

void compress_records_with(DeflatePool* pool) { records_pool.store(pool); }

GzRecordWriter::GzRecordWriter(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail();
    out_ = std::make_unique<BgzfWriter>(fd_, records_pool.load());
}

GzRecordWriter::~GzRecordWriter() {
    out_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void GzRecordWriter::fail() { die("Error, cannot open file " + path_ + "\n"); }

void GzRecordWriter::write(std::string_view bytes) {
    if (!out_->write(bytes)) fail();
}

void GzRecordWriter::close() {
    if (!out_->finish()) fail();
    out_.reset();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
}
