#include "parallel_count.h"

#include "base.h"
#include "count_ahead.h"

#include <algorithm>
#include <atomic>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads exactly n bytes at offset; false on an error or a short file.
bool read_at(int fd, char* dst, size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, dst, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// Sums count(previous byte, slice bytes, length) over the slices of the file,
// previous being '\n' for the first slice (the start of a line). The slices
// are shared out among the threads; the sum does not depend on the sharing.
template <class Count>
bool count_slices(const std::string& path, unsigned threads, size_t slice, uint64_t& total, char& last,
                  Count count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (slice == 0) slice = 1;
    const uint64_t slices = (size + slice - 1) / slice;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> sum{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[slice + 1]);
        if (!buf) {
            failed = true;
            return;
        }
        uint64_t local = 0;
        for (uint64_t i; !failed && (i = next.fetch_add(1)) < slices;) {
            const uint64_t begin = i * slice;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(slice, size - begin));
            // The slice with the byte before it, or a line feed for the first.
            buf[0] = '\n';
            const bool ok = begin == 0 ? read_at(fd, buf.get() + 1, n, 0)
                                       : read_at(fd, buf.get(), n + 1, static_cast<off_t>(begin - 1));
            if (!ok) {
                failed = true;
                break;
            }
            local += count(buf.get(), n);
        }
        sum += local;
    };
    const uint64_t useful = std::min<uint64_t>(threads > 0 ? threads : 1, slices);
    const uint64_t helpers = useful > 1 ? useful - 1 : 0;
    std::vector<std::thread> pool;
    // Helpers the system refuses leave the slices to those there are.
    for (uint64_t t = 0; t < helpers; ++t)
        if (!start_thread(pool, work)) break;
    work();
    for (std::thread& t : pool) t.join();
    last = '\n';
    if (!failed && size > 0 && !read_at(fd, &last, 1, static_cast<off_t>(size - 1))) failed = true;
    // A file that has grown since fstat would be read further by the stream.
    char beyond;
    if (!failed && ::pread(fd, &beyond, 1, static_cast<off_t>(size)) != 0) failed = true;
    ::close(fd);
    total = sum;
    return !failed;
}

}  // namespace

namespace {
std::atomic<unsigned> threads_set{0};
}  // namespace

unsigned reading_threads() {
    const unsigned set = threads_set.load(std::memory_order_relaxed);
    return set != 0 ? set : available_cores();
}

unsigned counting_threads() { return reading_threads(); }

void set_reading_threads(unsigned threads) { threads_set.store(threads, std::memory_order_relaxed); }

bool count_non_empty_lines(const std::string& path, unsigned threads, uint64_t& count, size_t slice) {
    // A line feed ends a non-empty line unless the byte before it is a line
    // feed too (or the start of the file); p[0] is the byte before the slice.
    const auto in_slice = [](const char* p, size_t n) {
        uint64_t lines = 0;
        const char* end = p + 1 + n;
        for (const char* at = p + 1; at < end;) {
            const void* nl = std::memchr(at, '\n', static_cast<size_t>(end - at));
            if (nl == nullptr) break;
            const char* q = static_cast<const char*>(nl);
            lines += q[-1] != '\n';
            at = q + 1;
        }
        return lines;
    };
    char last;
    if (!count_slices(path, threads, slice, count, last, in_slice)) return false;
    count += last != '\n';  // a last line without its line feed
    return true;
}

bool count_lines_starting_with(const std::string& path, char first, unsigned threads, uint64_t& count,
                               size_t slice) {
    // A line starts at every byte whose predecessor is a line feed.
    const auto in_slice = [first](const char* p, size_t n) {
        uint64_t lines = 0;
        const char* end = p + n;  // the last byte that can precede one of the slice
        for (const char* at = p; at < end;) {
            const void* nl = std::memchr(at, '\n', static_cast<size_t>(end - at));
            if (nl == nullptr) break;
            const char* q = static_cast<const char*>(nl);
            lines += q[1] == first;
            at = q + 1;
        }
        return lines;
    };
    char last;
    return count_slices(path, threads, slice, count, last, in_slice);
}
