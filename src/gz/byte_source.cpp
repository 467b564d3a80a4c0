#include "byte_source.h"

#include "base.h"
#include "gzip_index.h"
#include "inflate_source.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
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

// zlib's input buffer; its output buffer is twice as large, and a gzread of
// at least that size inflates straight into the caller's block.
constexpr unsigned kZlibBuffer = 1u << 20;

class ZlibSource final : public ByteSource {
public:
    ZlibSource(gzFile file, const std::string& path) : file_(file), path_(path) {}
    ZlibSource(const ZlibSource&) = delete;
    ZlibSource& operator=(const ZlibSource&) = delete;
    ~ZlibSource() override {
        if (file_ != nullptr) gzclose(file_);
    }

    size_t read(char* dst, size_t capacity) override {
        if (file_ == nullptr) return 0;
        unsigned want = capacity > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(capacity);
        errno = 0;
        int n = gzread(file_, dst, want);
        const int read_errno = errno;
        if (n > 0) {
            count_inflated(static_cast<size_t>(n));
            return static_cast<size_t>(n);
        }
        // gzread gives 0 both at the true end and when it met damage or a cut
        // stream ("unexpected end of file"); only gzerror tells them apart.
        // A failed read(2) is Z_ERRNO, at any offset, a member boundary too.
        int err = Z_OK;
        gzerror(file_, &err);
        if (err == Z_ERRNO) die(read_error_message(path_, read_errno != 0 ? read_errno : EIO));
        if (n < 0 || err != Z_OK) die("Error: damaged or truncated compressed file " + path_ + "\n");
        // The end: release zlib's buffers now rather than at the next reopen,
        // so a set of many files holds only the buffers of the one it reads.
        gzclose(file_);
        file_ = nullptr;
        return 0;
    }

private:
    gzFile file_;
    std::string path_;
};

}  // namespace

std::unique_ptr<ByteSource> open_zlib_source(int fd, const std::string& path) {
    gzFile file = gzdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    gzbuffer(file, kZlibBuffer);
    return std::make_unique<ZlibSource>(file, path);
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
