#include "byte_source.h"

#include "base.h"
#include "gzip_index.h"
#include "inflate_source.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

int open_input(const std::string& path) {
    const RegularFile file = open_regular_file(path);
    if (file.status != RegularFile::opened) return -1;
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return file.fd;
}

namespace {

std::atomic<uint64_t> inflated{0};

int64_t mtime_of(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

}  // namespace

void count_inflated(size_t bytes) { inflated.fetch_add(bytes, std::memory_order_relaxed); }

uint64_t bytes_inflated() { return inflated.load(std::memory_order_relaxed); }

bool fast_inflaters() {
#ifdef MORVANE_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

bool identify_file(int fd, GzipIndex& index) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    index.file_size = static_cast<uint64_t>(st.st_size);
    index.mtime_ns = mtime_of(st);
    index.identified = true;
    return true;
}

bool same_file(int fd, const GzipIndex& index) {
    struct stat st;
    return index.identified && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == index.file_size &&
           mtime_of(st) == index.mtime_ns;
}

FdSource::~FdSource() { close(); }

bool FdSource::open(const std::string& path) {
    close();
    fd_ = open_input(path);
    path_ = path;
    return fd_ >= 0;
}

std::string read_error_message(const std::string& path, int error) {
    return "Error: cannot read file " + path + ": " + std::strerror(error) + "\n";
}

std::string damaged_message(const std::string& path, const Trailing& trailing) {
    std::string message = "Error: damaged or truncated compressed file " + path;
    if (trailing.found && trailing.cut) {
        message += ": unexpected end of file: the gzip member at byte " + std::to_string(trailing.at) +
                   " is cut in its header";
    } else if (trailing.found) {
        message += ": trailing garbage: its last gzip member ends at byte " + std::to_string(trailing.at) + ", and the " +
                   std::to_string(trailing.bytes) + (trailing.bytes == 1 ? " byte" : " bytes") +
                   " after it are not gzip";
    }
    return message + "\n";
}

int check_after_members(int fd, uint64_t at, Trailing& trailing) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char bytes[64 << 10];
    for (uint64_t offset = at; offset < size;) {
        const ssize_t n = ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == 0) continue;
            trailing.found = true;
            trailing.at = at;
            trailing.bytes = size - at;
            trailing.cut = size - at == 1 && offset == at && bytes[0] == 0x1f;
            return -1;
        }
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

bool FdSource::same_file(const FdSource& other) const {
    struct stat mine, theirs;
    if (fd_ < 0 || other.fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::fstat(other.fd_, &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void FdSource::seek_to_start() {
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
}

void FdSource::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

size_t FdSource::read(char* dst, size_t capacity) {
    if (fd_ < 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, dst, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) die(read_error_message(path_, errno));
    }
}

namespace {

// zlib's input buffer; the content is inflated straight into the caller's
// block.
constexpr unsigned kZlibBuffer = 1u << 20;

// gzip members inflated by zlib one after another, checked as the fast
// inflaters check them: after the last member only the end of the file (or
// zero bytes) may follow. A file that does not begin with the gzip magic
// reads as it is stored.
class ZlibSource final : public ByteSource {
public:
    ZlibSource(int fd, const std::string& path) : fd_(fd), path_(path) {}
    ZlibSource(const ZlibSource&) = delete;
    ZlibSource& operator=(const ZlibSource&) = delete;
    ~ZlibSource() override { finish(); }

    bool start() {
        input_.reset(new (std::nothrow) unsigned char[kZlibBuffer]);
        if (!input_ || inflateInit2(&strm_, 15 + 16) != Z_OK) return false;
        inflating_ = true;
        strm_.next_in = input_.get();
        strm_.avail_in = 0;
        while (strm_.avail_in < 2 && refill()) {
        }
        direct_ = !(strm_.avail_in >= 2 && input_[0] == 0x1f && input_[1] == 0x8b);
        return true;
    }

    size_t read(char* dst, size_t capacity) override {
        if (fd_ < 0 || capacity == 0) return 0;
        const size_t n = direct_ ? read_stored(dst, capacity) : inflate_some(dst, capacity);
        if (n > 0) {
            if (!direct_) count_inflated(n);
            return n;
        }
        // The end: release zlib's buffers now rather than at the next reopen,
        // so a set of many files holds only the buffers of the one it reads.
        finish();
        return 0;
    }

private:
    // Appends to the input what read(2) gives; false at the end of the file.
    bool refill() {
        if (ended_) return false;
        if (strm_.avail_in > 0 && strm_.next_in != input_.get()) std::memmove(input_.get(), strm_.next_in, strm_.avail_in);
        strm_.next_in = input_.get();
        for (;;) {
            const ssize_t n = ::read(fd_, input_.get() + strm_.avail_in, kZlibBuffer - strm_.avail_in);
            if (n > 0) {
                strm_.avail_in += static_cast<unsigned>(n);
                consumed_ += static_cast<uint64_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) die(read_error_message(path_, errno));
            ended_ = true;
            return false;
        }
    }

    size_t read_stored(char* dst, size_t capacity) {
        if (strm_.avail_in == 0 && !refill()) return 0;
        const size_t n = strm_.avail_in < capacity ? strm_.avail_in : capacity;
        std::memcpy(dst, strm_.next_in, n);
        strm_.next_in += n;
        strm_.avail_in -= static_cast<unsigned>(n);
        return n;
    }

    // Content into dst, as gzread gives it: the block filled unless the
    // members end first, so that damage or a read error anywhere before the
    // block's end is met by this call.
    size_t inflate_some(char* dst, size_t capacity) {
        if (members_ended_) return 0;
        const unsigned want = capacity > UINT_MAX ? UINT_MAX : static_cast<unsigned>(capacity);
        strm_.next_out = reinterpret_cast<Bytef*>(dst);
        strm_.avail_out = want;
        while (strm_.avail_out > 0) {
            if (strm_.avail_in == 0 && !refill()) die(damaged_message(path_));
            const int rc = inflate(&strm_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                if (!next_member()) {
                    members_ended_ = true;
                    break;
                }
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                die(damaged_message(path_));
            }
        }
        return want - strm_.avail_out;
    }

    // After a member: true when another begins; false at the end.
    bool next_member() {
        while (strm_.avail_in < 2 && refill()) {
        }
        if (strm_.avail_in >= 2 && strm_.next_in[0] == 0x1f && strm_.next_in[1] == 0x8b) {
            inflateReset(&strm_);
            return true;
        }
        Trailing trailing;
        const int rc = check_after_members(fd_, consumed_ - strm_.avail_in, trailing);
        if (rc > 0) die(read_error_message(path_, rc));
        if (rc < 0) die(damaged_message(path_, trailing));
        return false;
    }

    void finish() {
        if (inflating_) inflateEnd(&strm_);
        inflating_ = false;
        input_.reset();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    std::string path_;
    z_stream strm_{};
    bool inflating_ = false;
    std::unique_ptr<unsigned char[]> input_;
    uint64_t consumed_ = 0;  // bytes of the file read into the input
    bool ended_ = false;     // read(2) met the end of the file
    bool direct_ = false;
    bool members_ended_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> open_zlib_source(int fd, const std::string& path) {
    auto source = std::make_unique<ZlibSource>(fd, path);
    if (!source->start()) return nullptr;
    return source;
}

std::unique_ptr<ByteSource> open_compressed_source(const std::string& path) {
    int fd = open_input(path);
    if (fd < 0) return nullptr;
    return open_compressed_source(fd, path, nullptr, 1);
}

std::unique_ptr<ByteSource> open_compressed_source(int fd, const std::string& path, GzipIndex* index,
                                                   unsigned threads, size_t read_ahead) {
#ifdef MORVANE_HAVE_ISAL
    // gzip content goes to the fast inflaters; anything else (content zlib
    // would pass through as stored) stays with zlib.
    unsigned char magic[2];
    if (::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        if (index == nullptr || threads < 2) return open_inflate_thread_source(fd, path, nullptr, read_ahead);
        if (index->complete && !same_file(fd, *index)) index->clear();
        if (!index->complete && !index->headers_refused) scan_blocked_gzip(fd, *index);
        if (!index->complete) return open_inflate_thread_source(fd, path, index);
        if (index->spans() > 1) return open_parallel_inflate_source(fd, path, *index, threads);
        return open_inflate_thread_source(fd, path, nullptr);
    }
#else
    (void)threads;
    (void)read_ahead;
#endif
    // zlib records no access points, but the index still says which file it
    // read: a count made on this reading holds as long as the file is the
    // same one.
    if (index != nullptr) {
        index->clear();
        identify_file(fd, *index);
    }
    return open_zlib_source(fd, path);
}
