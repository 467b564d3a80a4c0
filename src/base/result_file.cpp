#include "base.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/file.h>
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

// Locks of RunLocks still held, released by die and the interrupts too.
struct HeldLock {
    std::string path;
    int fd;
    bool shared;
};
std::vector<HeldLock>& lock_registry() {
    static std::vector<HeldLock> locks;
    return locks;
}

// A lock file goes with the last of its holders: a shared one that others
// hold too stays (it becomes no one's when they end), else it is removed
// while still locked, so that a run that opened it meanwhile finds, once it
// has the lock, that the name is gone, and starts again.
void drop_lock(const HeldLock& lock) {
    if (!lock.shared || ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) ::unlink(lock.path.c_str());
}

void delist(const std::string& temp) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(temp);
}

// Eight hexadecimal digits of the host's name and of the process namespace
// this process sees: two processes with one tag and one id are one process.
const std::string& host_tag() {
    static const std::string tag = [] {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        char space[64] = {};
        const ssize_t n = ::readlink("/proc/self/ns/pid", space, sizeof space - 1);
        std::string text = std::string(host) + "\n" + (n > 0 ? std::string(space, static_cast<size_t>(n)) : "");
        uint32_t hash = 2166136261u;  // FNV-1a
        for (const unsigned char c : text) hash = (hash ^ c) * 16777619u;
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", hash);
        return std::string(hex);
    }();
    return tag;
}

// What follows a result's name in the names of its temporaries.
std::string owner_suffix() { return ".tmp-" + std::to_string(::getpid()) + "-" + host_tag() + "-"; }

// A new file beside target named "." + its name + owner_suffix() + six
// characters, created exclusively; the name is shortened when the folder
// refuses its length. The descriptor, or -1 with errno set.
int create_temporary(const std::string& target, int access, mode_t mode, std::string& temp) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string folder = folder_of(target);
    std::string name = base_name(target);
    const std::string owner = owner_suffix();
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                    static_cast<uint64_t>(std::time(nullptr)) ^ reinterpret_cast<uintptr_t>(&temp);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::string suffix = owner;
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
// Set once die removes the temporaries for good: the process is about to
// end with status 1. The waiting thread, ending the process by a signal,
// leaves it unset.
std::atomic<bool> dying{false};

// SIGPIPE is sent to the thread whose write met a closed pipe (standard
// error piped to head, say), not to the process, so the waiting thread
// cannot take it with sigwait: the writing thread handles it, and passes it
// on to the waiting thread, in which it stays blocked until sigwait takes
// it. pthread_kill and pause are async-signal-safe. The writing thread
// then stays here until the waiting thread ends the process by SIGPIPE, so
// that it does not go on to report the failed write as an error of its own
// (status 1); it goes back, to a write that fails with EPIPE, only when the
// process is ending already: die, writing its message to the closed pipe,
// holds the results the waiting thread would need. Any other write that
// meets a closed pipe, before or while the waiting thread ends the process,
// stays here: were it to fail, its die could take the results first and end
// the process with status 1 instead of SIGPIPE.
void pass_pipe_on(int) {
    const int saved = errno;
    pthread_kill(waiter_thread, SIGPIPE);
    if (!dying.load())
        for (;;) ::pause();
    errno = saved;
}

// Removes the temporaries and holds the results until the process ends.
void hold_results_for_good() {
    // Locked until the process ends: a thread that would create or drop a
    // result waits here instead, and a batch being committed is committed
    // whole first.
    registry_mutex().lock();
    for (const std::string& temp : registry()) ::unlink(temp.c_str());
    registry().clear();
    // The locks go with the process; their files go now.
    for (const HeldLock& lock : lock_registry()) drop_lock(lock);
    lock_registry().clear();
}

// Waits for an interrupt, removes the temporaries and ends the process by
// the same signal, so that its parent (a shell, a scheduler that hit a time
// limit) sees what killed it. The registry stays locked to the end: a result
// that another thread would open meanwhile waits, and so is never left.
void await_interrupt(sigset_t interrupts) {
    int signal_number = 0;
    while (sigwait(&interrupts, &signal_number) != 0) {
    }
    hold_results_for_good();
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
    dying.store(true);
    hold_results_for_good();
}

bool ResultBatch::add(ResultFile&& file) {
    if (!file.closed_ && !file.close()) return false;
    if (file.temp_.empty()) {
        file.closed_ = false;  // written in place: complete now
        return true;
    }
    files_.push_back(std::move(file));
    return true;
}

void ResultBatch::remove(const std::string& path) {
    // A symlink stays: what it names is the result.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return;  // nothing there
    struct stat st;
    if (::stat(resolved, &st) == 0 && S_ISREG(st.st_mode)) stale_.push_back(resolved);
    std::free(resolved);
}

bool ResultBatch::commit(std::string& failure) {
    size_t failed = files_.size();
    int error = 0;
    {
        // The thread that takes the interrupts waits on this lock.
        std::lock_guard<std::mutex> lock(registry_mutex());
        for (size_t i = 0; i < files_.size(); ++i) {
            ResultFile& f = files_[i];
            if (::rename(f.temp_.c_str(), f.target_.c_str()) != 0) {
                error = errno;
                failed = i;
                break;
            }
            registry().erase(f.temp_);
            f.temp_.clear();
            f.closed_ = false;
        }
        if (failed != files_.size()) {
            // Neither run whole: the new results renamed already, the
            // earlier ones not yet replaced, and the temporaries all go.
            for (ResultFile& f : files_) {
                ::unlink(f.target_.c_str());
                if (f.temp_.empty()) continue;
                ::unlink(f.temp_.c_str());
                registry().erase(f.temp_);
                f.temp_.clear();
                f.closed_ = false;
            }
        }
        for (const std::string& path : stale_) ::unlink(path.c_str());
    }
    std::string target = failed != files_.size() ? files_[failed].target_ : std::string();
    files_.clear();
    stale_.clear();
    if (error == 0) return true;
    failure = "Error, cannot write result file " + target + ": " + std::strerror(error) + "\n";
    return false;
}

ResultBatch::~ResultBatch() = default;  // each ResultFile removes its temporary

namespace {

// Whether no process pid runs on this host any more: none has the id, or
// the one that has it has ended and waits to be reaped (a zombie). A
// process that cannot be asked (EPERM) runs.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string stat(text, n);
    const size_t end = stat.rfind(')');  // the name, in parentheses, may hold anything
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'Z' || stat[end + 2] == 'X');
}

}  // namespace

void remove_stale_temporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr) return;
    const std::string tag = "-" + host_tag() + "-";
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // ".NAME.tmp-PID-TAG-XXXXXX"
        if (name.size() < 1 + 5 + 1 + tag.size() + 6 || name[0] != '.') continue;
        const size_t tag_at = name.size() - 6 - tag.size();
        if (name.compare(tag_at, tag.size(), tag) != 0) continue;
        const size_t mark = name.rfind(".tmp-", tag_at);
        if (mark == std::string::npos || mark == 0) continue;
        const std::string digits = name.substr(mark + 5, tag_at - mark - 5);
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long pid = std::stoll(digits);
        if (pid <= 0 || pid > INT_MAX || pid == self) continue;
        if (!process_gone(static_cast<pid_t>(pid))) continue;
        const std::string path = (folder.empty() ? std::string() : folder) + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

namespace {

std::string host_name() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// "process PID on HOST", as a lock file holds it; empty when it does not,
// or names a process of this host that is gone.
std::string lock_holder(int fd) {
    char text[512];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    std::string line(text, static_cast<size_t>(n));
    if (line.back() != '\n') return {};
    line.pop_back();
    for (const unsigned char c : line)
        if (c < 0x20 || c > 0x7e) return {};
    const std::string here = " on " + host_name();
    unsigned long pid = 0;
    if (line.starts_with("process ") && line.ends_with(here) &&
        std::sscanf(line.c_str(), "process %lu", &pid) == 1 && pid <= INT_MAX &&
        process_gone(static_cast<pid_t>(pid)))
        return {};
    return line;
}

}  // namespace

bool RunLocks::take(const std::string& lock_path, bool shared, std::string& holder) {
    // The file may be removed by a run that ends between the open and the
    // lock: then the lock taken is that of a file no longer there, and the
    // open starts again.
    constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Created here, or there already: a file made for a lock that
        // cannot be had is not left behind.
        bool created = true;
        int fd = ::open(lock_path.c_str(), kOpen | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::open(lock_path.c_str(), kOpen);
            if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
        }
        if (fd < 0) return true;  // no lock to be had here
        if (fd <= 2) {
            // Never in place of a closed standard stream, which a write to
            // standard output would then reach.
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            if (moved < 0) {
                if (created) ::unlink(lock_path.c_str());
                return true;
            }
            fd = moved;
        }
        struct stat mine, named;
        if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
            ::close(fd);
            return true;
        }
        if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            const int error = errno;
            // The holder writes its name just after it takes the lock: a
            // moment is given to a file not written yet (or that still names
            // the holder before it). A shared lock stays unnamed.
            for (int look = 0; error == EWOULDBLOCK && look < 200; ++look) {
                holder = lock_holder(fd);
                if (!holder.empty()) break;
                const struct timespec moment = {0, 1000000};
                ::nanosleep(&moment, nullptr);
            }
            if (created && error != EWOULDBLOCK) ::unlink(lock_path.c_str());
            ::close(fd);
            return error != EWOULDBLOCK;
        }
        if (::stat(lock_path.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            ::close(fd);
            continue;
        }
        // The holder of an exclusive lock names itself. Without its text
        // the lock holds all the same; another run then cannot name it.
        if (!shared && ::ftruncate(fd, 0) == 0) {
            const std::string text = "process " + std::to_string(::getpid()) + " on " + host_name() + "\n";
            const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
            (void)written;
        }
        {
            std::lock_guard<std::mutex> lock(registry_mutex());
            lock_registry().push_back({lock_path, fd, shared});
        }
        held_.emplace_back(lock_path, fd);
        return true;
    }
    return true;
}

void RunLocks::release() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& held = lock_registry();
    for (const auto& [path, fd] : held_) {
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->fd != fd) continue;
            drop_lock(*it);
            held.erase(it);
            break;
        }
        ::close(fd);
    }
    held_.clear();
}

RunLocks::~RunLocks() { release(); }

bool write_result(const std::string& path, std::string_view text, ResultBatch* batch) {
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
    return batch != nullptr ? batch->add(std::move(file)) : file.commit();
}
