#include "record_writer.h"

#include "die.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t kPlainBuffer = size_t{1} << 20;
constexpr unsigned kGzBuffer = 1u << 20;
// gzwrite takes an unsigned length; longer texts go in pieces of this size.
constexpr size_t kGzPiece = size_t{1} << 30;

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

GzRecordWriter::GzRecordWriter(const std::string& path) : path_(path) {
    gzFile file = gzopen(path.c_str(), "w6");
    if (file == nullptr) fail();
    gzbuffer(file, kGzBuffer);
    file_ = file;
}

GzRecordWriter::~GzRecordWriter() {
    if (file_ != nullptr) gzclose(static_cast<gzFile>(file_));
}

void GzRecordWriter::fail() { die("Error, cannot open file " + path_ + "\n"); }

void GzRecordWriter::write(std::string_view bytes) {
    gzFile file = static_cast<gzFile>(file_);
    while (!bytes.empty()) {
        size_t n = bytes.size() < kGzPiece ? bytes.size() : kGzPiece;
        if (gzwrite(file, bytes.data(), static_cast<unsigned>(n)) <= 0) fail();
        bytes.remove_prefix(n);
    }
}

void GzRecordWriter::close() {
    gzFile file = static_cast<gzFile>(file_);
    file_ = nullptr;
    // gzclose flushes the last deflate block and the trailer: a failure of
    // that final write shows only here.
    if (gzclose(file) != Z_OK) fail();
}
