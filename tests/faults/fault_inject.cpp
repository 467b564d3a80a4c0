// Faults injected into morvane and zelkin through LD_PRELOAD, chosen by the
// environment:
//   FAULT_READ_PATH, FAULT_READ_OFFSET  read(2) and pread(2) of that file fail
//       with EIO for every byte from the offset on (a read that crosses it
//       returns the bytes before it first).
//   FAULT_READ_PASS  the read fault starts only after this many reads of
//       that file have started at offset 0 (each pass over a file reads it
//       again from its start); 0 by default.
//   FAULT_THREADS  pthread_create succeeds that many times, then fails with
//       EAGAIN, as under a process limit.
//   FAULT_NEW_MIN  operator new of at least that many bytes throws
//       std::bad_alloc, as when memory is refused.
//   FAULT_WRITE_STALL  a write(2) to a file whose path holds this text never
//       returns: the result being written stays unfinished for as long as
//       the test needs (to interrupt the program while it writes).
//   FAULT_WRITE_PIPE  a write(2) to a file whose path holds this text does
//       what a write to a pipe without a reader does: SIGPIPE is sent to the
//       writing thread, and the write fails with EPIPE.
//   FAULT_WRITE_FULL  a write(2) to a file whose path holds this text fails
//       with ENOSPC, as on a full disk.
//   FAULT_CUT_PATH, FAULT_CUT_SIZE  that file is cut to that many bytes, as
//       another program would cut it while it is being read: once, right
//       after its first mapping (mmap) or before its first read(2) or
//       pread(2), whichever comes first.
//   FAULT_REWRITE_PATH, FAULT_REWRITE_FROM, FAULT_REWRITE_PASS  once that
//       many reads of the file have started at offset 0, the next one first
//       writes the bytes of FROM over it in place (the same inode; FROM has
//       its size), as a sync tool rewriting it does. With
//       FAULT_REWRITE_KEEP_TIME=1 its modification time is then set back
//       (cp -p, rsync -t --inplace): only its change time tells.
//   FAULT_OPEN_PATH, FAULT_OPEN_AFTER, FAULT_OPEN_ERRNO  an opening of the
//       path given exactly as this text fails with that errno (EMFILE, too
//       many open files, by default) once that many openings of it have
//       succeeded (0 by default).
//   FAULT_RENAME_SIGNAL  a rename(2) onto a path that holds this text first
//       sends SIGTERM to the process, as a scheduler would while a run puts
//       its results in place; the rename then goes ahead.
//   FAULT_FLOCK  flock(2) fails with ENOLCK, as on a file system without
//       locks.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdarg>
#include <fcntl.h>

namespace {

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long long env_number(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoll(text) : fallback;
}

// Bytes of this read that may still succeed, or -1 when it must fail.
ssize_t allowed(int fd, off_t offset, size_t count) {
    const char* path = std::getenv("FAULT_READ_PATH");
    if (path == nullptr) return static_cast<ssize_t>(count);
    struct stat target, st;
    if (::stat(path, &target) != 0 || ::fstat(fd, &st) != 0) return static_cast<ssize_t>(count);
    if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return static_cast<ssize_t>(count);
    static long long starts = 0;
    if (offset == 0) ++starts;
    if (starts <= env_number("FAULT_READ_PASS", 0)) return static_cast<ssize_t>(count);
    const off_t limit = static_cast<off_t>(env_number("FAULT_READ_OFFSET", 0));
    if (offset >= limit) return -1;
    const off_t room = limit - offset;
    return static_cast<ssize_t>(static_cast<off_t>(count) < room ? count : static_cast<size_t>(room));
}

// Cuts FAULT_CUT_PATH the first time fd is found open on it.
void cut_if_target(int fd) {
    static bool done = false;
    const char* path = std::getenv("FAULT_CUT_PATH");
    if (done || path == nullptr || fd < 0) return;
    struct stat target, st;
    if (::stat(path, &target) != 0 || ::fstat(fd, &st) != 0) return;
    if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return;
    done = true;
    if (::truncate(path, static_cast<off_t>(env_number("FAULT_CUT_SIZE", 0))) != 0) std::abort();
}

// Writes FROM over PATH in place, keeping its times when asked to.
void rewrite_in_place(const char* path, const char* from) {
    struct stat before;
    if (::stat(path, &before) != 0) return;
    std::FILE* in = std::fopen(from, "rb");
    std::FILE* out = std::fopen(path, "r+b");
    if (in != nullptr && out != nullptr) {
        char block[1 << 16];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) std::fwrite(block, 1, n, out);
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    if (env_number("FAULT_REWRITE_KEEP_TIME", 0) == 1) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, path, times, 0);
    }
}

// Before a read of fd at offset: the rewrite of FAULT_REWRITE_PATH, once.
void maybe_rewrite(int fd, off_t offset) {
    const char* path = std::getenv("FAULT_REWRITE_PATH");
    const char* from = std::getenv("FAULT_REWRITE_FROM");
    static std::atomic<bool> done{false};
    if (path == nullptr || from == nullptr || done.load() || offset != 0) return;
    struct stat target, st;
    if (::stat(path, &target) != 0 || ::fstat(fd, &st) != 0) return;
    if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return;
    static std::atomic<long long> starts{0};
    if (starts.fetch_add(1) < env_number("FAULT_REWRITE_PASS", 0) || done.exchange(true)) return;
    rewrite_in_place(path, from);
}

// Whether this opening of path must fail (errno is then set).
bool open_refused(const char* path) {
    const char* target = std::getenv("FAULT_OPEN_PATH");
    if (target == nullptr || path == nullptr || std::strcmp(path, target) != 0) return false;
    static std::atomic<long long> opened{0};
    if (opened.fetch_add(1) < env_number("FAULT_OPEN_AFTER", 0)) return false;
    errno = static_cast<int>(env_number("FAULT_OPEN_ERRNO", EMFILE));
    return true;
}

}  // namespace

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static auto real = next_symbol<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    void* map = real(addr, length, prot, flags, fd, offset);
    if (map != MAP_FAILED) cut_if_target(fd);
    return map;
}

extern "C" void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

extern "C" int open(const char* path, int flags, ...) {
    static auto real = next_symbol<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (open_refused(path)) return -1;
    return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    static auto real = next_symbol<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (open_refused(path)) return -1;
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static auto real = next_symbol<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (open_refused(path)) return -1;
    return real(dir, path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static auto real = next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    cut_if_target(fd);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    maybe_rewrite(fd, at);
    const ssize_t n = at < 0 ? static_cast<ssize_t>(count) : allowed(fd, at, count);
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, static_cast<size_t>(n));
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    cut_if_target(fd);
    maybe_rewrite(fd, offset);
    const ssize_t n = allowed(fd, offset, count);
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, static_cast<size_t>(n), offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static auto real = next_symbol<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create");
    static long long left = env_number("FAULT_THREADS", -1);
    if (left == 0) return EAGAIN;
    if (left > 0) --left;
    return real(thread, attr, start, arg);
}

namespace {

void* allocate(size_t n) {
    static const long long min = env_number("FAULT_NEW_MIN", -1);
    if (min >= 0 && n >= static_cast<size_t>(min)) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Whether fd is open on a path that holds the text of the variable.
bool writes_to(int fd, const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return false;
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strstr(path, text) != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    if (writes_to(fd, "FAULT_WRITE_STALL"))
        for (;;) ::pause();
    if (writes_to(fd, "FAULT_WRITE_PIPE")) {
        ::pthread_kill(::pthread_self(), SIGPIPE);
        errno = EPIPE;
        return -1;
    }
    if (writes_to(fd, "FAULT_WRITE_FULL")) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count);
}

extern "C" int rename(const char* from, const char* to) {
    static auto real = next_symbol<int (*)(const char*, const char*)>("rename");
    const char* text = std::getenv("FAULT_RENAME_SIGNAL");
    if (text != nullptr && *text != '\0' && std::strstr(to, text) != nullptr) ::kill(::getpid(), SIGTERM);
    return real(from, to);
}

extern "C" int flock(int fd, int operation) {
    static auto real = next_symbol<int (*)(int, int)>("flock");
    const char* text = std::getenv("FAULT_FLOCK");
    if (text != nullptr && *text != '\0') {
        errno = ENOLCK;
        return -1;
    }
    return real(fd, operation);
}
