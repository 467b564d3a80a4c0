#include "base.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <pthread.h>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Temporaries not yet committed or removed, for die.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& registry() {
    static std::set<std::string> paths;
    return paths;
}

void delist(const std::string& temp) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(temp);
}

// A new file beside target named "." + its name + ".tmp" + six characters,
// created exclusively; the name is shortened when the folder refuses its
// length. The descriptor, or -1 with errno set.
int create_temporary(const std::string& target, int access, mode_t mode, std::string& temp) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string folder = folder_of(target);
    std::string name = base_name(target);
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                    static_cast<uint64_t>(std::time(nullptr)) ^ reinterpret_cast<uintptr_t>(&temp);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::string suffix = ".tmp";
        for (int i = 0; i < 6; ++i) suffix += digits[(seed >> (64 - 6 * (i + 1))) % 36];
        temp = folder + "/." + name + suffix;
        const int fd = ::open(temp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno == ENAMETOOLONG && name.size() > 16) {
            name.resize(name.size() / 2);
            continue;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

bool ResultFile::replaced_whole(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && !base_name(path).empty();
    if (S_ISREG(st.st_mode)) return true;
    return S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ResultFile::open(const std::string& path, int access, mode_t mode) {
    discard();
    target_ = path;
    struct stat st;
    bool replace = false;
    bool existing = false;
    if (::lstat(path.c_str(), &st) != 0) {
        replace = errno == ENOENT && !base_name(path).empty();  // a name not yet taken
    } else if (S_ISREG(st.st_mode)) {
        replace = existing = true;
    } else if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved != nullptr) {
            target_ = resolved;
            std::free(resolved);
            replace = existing = true;
        }
    }
    if (existing) mode = st.st_mode & 07777;
    if (!replace) {
        // As it stands: a device, a FIFO, a folder (whose open fails), a
        // dangling symlink, or a path whose folder cannot be reached.
        fd_ = ::open(path.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        return fd_ >= 0;
    }
    std::string temp;
    {
        // Created and listed at once: die, which removes what is listed and
        // then keeps the list locked, never misses a temporary.
        std::lock_guard<std::mutex> lock(registry_mutex());
        fd_ = create_temporary(target_, access, mode, temp);
        if (fd_ < 0) return false;
        registry().insert(temp);
    }
    temp_ = temp;
    // open applied the umask; an existing file's bits are kept whole.
    if (existing) ::fchmod(fd_, mode);
    return true;
}

ResultFile::ResultFile(ResultFile&& from) noexcept
    : target_(std::move(from.target_)), temp_(std::move(from.temp_)), fd_(from.fd_), closed_(from.closed_) {
    from.target_.clear();
    from.temp_.clear();
    from.fd_ = -1;
    from.closed_ = false;
}

bool ResultFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    closed_ = true;
    return true;
}

bool ResultFile::commit() {
    if (!closed_ && !close()) return false;
    closed_ = false;
    if (temp_.empty()) return true;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    delist(temp_);
    temp_.clear();
    return true;
}

void ResultFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = false;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        delist(temp_);
        temp_.clear();
    }
}

ResultFile::~ResultFile() { discard(); }

void remove_unfinished_results() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (const std::string& temp : registry()) ::unlink(temp.c_str());
    registry().clear();
}

namespace {

// Signals that end a process unless handled: the interrupts, a CPU time
// limit (SIGXCPU, as schedulers send before the kill), an alarm and the two
// user signals (whose default is to end the process, too). SIGXFSZ is
// ignored instead (install_process_defaults): a write past a file size
// limit fails and is reported.
constexpr int kInterrupts[] = {SIGTERM, SIGINT, SIGHUP, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

// The thread that waits for them, for the SIGPIPE handler. Written once,
// before the handler is installed.
pthread_t waiter_thread;
// Set once the temporaries are being removed for good (die, or the waiting
// thread): the process is about to end.
std::atomic<bool> ending{false};

// SIGPIPE is sent to the thread whose write met a closed pipe (standard
// error piped to head, say), not to the process, so the waiting thread
// cannot take it with sigwait: the writing thread handles it, and passes it
// on to the waiting thread, in which it stays blocked until sigwait takes
// it. pthread_kill and pause are async-signal-safe. The writing thread
// then stays here until the waiting thread ends the process by SIGPIPE, so
// that it does not go on to report the failed write as an error of its own
// (status 1); it goes back, to a write that fails with EPIPE, only when the
// process is ending already: die, writing its message to the closed pipe,
// holds the results the waiting thread would need.
void pass_pipe_on(int) {
    const int saved = errno;
    pthread_kill(waiter_thread, SIGPIPE);
    if (!ending.load())
        for (;;) ::pause();
    errno = saved;
}

// Waits for an interrupt, removes the temporaries and ends the process by
// the same signal, so that its parent (a shell, a scheduler that hit a time
// limit) sees what killed it. The registry stays locked to the end: a result
// that another thread would open meanwhile waits, and so is never left.
void await_interrupt(sigset_t interrupts) {
    int signal_number = 0;
    while (sigwait(&interrupts, &signal_number) != 0) {
    }
    remove_unfinished_results_for_good();
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    ::raise(signal_number);  // still blocked here: pending until unblocked
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + signal_number);  // not reached unless the signal is ignored
}

bool ignored(int signal_number) {
    struct sigaction old;
    return sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void remove_results_on_interrupt() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    // A signal the parent ignores (nohup, trap '' PIPE) stays ignored.
    for (const int s : kInterrupts)
        if (!ignored(s)) sigaddset(&interrupts, s);
    const bool pipe_too = !ignored(SIGPIPE);
    sigset_t waited = interrupts;
    if (pipe_too) sigaddset(&waited, SIGPIPE);
    // Blocked here, before any other thread starts, and so in every thread
    // the process starts later: only the waiting thread takes them. SIGPIPE
    // is blocked in the waiting thread alone.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &waited, &before);
    std::vector<std::thread> waiter;
    if (!start_thread(waiter, [waited] { await_interrupt(waited); })) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);  // no thread: signals kill as before
        return;
    }
    waiter_thread = waiter.back().native_handle();
    waiter.back().detach();
    if (!pipe_too) return;
    struct sigaction action = {};
    action.sa_handler = pass_pipe_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!sigismember(&before, SIGPIPE)) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

void remove_unfinished_results_for_good() {
    ending.store(true);
    // Locked until the process ends: a thread that would create or drop a
    // result waits here instead.
    registry_mutex().lock();
    for (const std::string& temp : registry()) ::unlink(temp.c_str());
    registry().clear();
}

bool write_result(const std::string& path, std::string_view text) {
    ResultFile file;
    if (!file.open(path, O_WRONLY, 0666)) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;  // the destructor removes the temporary
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return file.commit();
}
