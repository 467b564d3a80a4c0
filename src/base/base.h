// What every layer uses: the one error exit, opening an input file as a
// regular file, result files that appear whole or not at all, the seconds of
// a report, and the cores a run may use.
//
// Errors: die writes its message to standard error in one write and ends the
// process with status 1. Files written before stay on disk; result files not
// yet complete are removed first. Nothing else in the system ends a process
// on a failure.
// Files: an input path is opened read-only without waiting on a FIFO (the
// open itself never blocks) and is accepted only when it names a regular
// file; the descriptor is then blocking, like any other.
// Cores: the processors of the affinity mask (taskset, cpusets), fewer when
// a cgroup CPU quota allows fewer: ceil(quota / period), at least 1.
// Work in read order: OrderedPool (ordered_pool.h, included at the end)
// hands chunks to worker threads and merges them in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// What die throws instead of ending the process: always in fuzz builds (a
// fuzz target catches it and goes on with the next input), and in a thread
// that hands its failures back (FailuresReturned). The message is the one
// the program would have written.
struct FatalError {
    std::string message;
};

[[noreturn]] void die(std::string_view message);

// While an object of this class lives, die in the thread that made it throws
// FatalError instead of ending the process, so that a helper thread can
// return its failure to the thread that waits for its work, which reports
// the failures in the order of the work, not the order of time.
class FailuresReturned {
public:
    FailuresReturned();
    FailuresReturned(const FailuresReturned&) = delete;
    FailuresReturned& operator=(const FailuresReturned&) = delete;
    ~FailuresReturned();

private:
    bool before_;
};

// Output streams that may still hold bytes (standard output of zelkin) are
// flushed by die; call once at start-up in every program.
void install_process_defaults();

// Resource limits. A thread the system refuses (EAGAIN under a process
// limit, or no memory for its stack) is no error: start_thread then returns
// false, and the work goes to the threads there are, since every output is
// the same whatever their number. Memory refused anywhere ends the process
// with "Cannot allocate memory for " + what + ", exit\n", what naming the
// stage of the work (set_memory_use, set by the main thread as it moves from
// stage to stage; "the run" before any); the programs' entry points turn a
// std::bad_alloc from any stage into that message.
template <class Body>
bool start_thread(std::vector<std::thread>& threads, Body&& body) {
    try {
        threads.emplace_back(std::forward<Body>(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
void set_memory_use(const char* what);
[[noreturn]] void die_out_of_memory();

// An input file opened for reading. fd >= 0 only when status is opened; then
// size is its length in bytes and the caller closes fd.
struct RegularFile {
    enum Status { opened, cannot_open, cannot_stat, not_regular };
    Status status = cannot_open;
    int fd = -1;
    uint64_t size = 0;
};
RegularFile open_regular_file(const std::string& path);

// Paths. base_name: the bytes after the last '/' of a path, or the whole
// path. folder_of: the folder that holds the file a path names ("." for a
// bare name, "/" for a file of the root).
std::string base_name(const std::string& path);
std::string folder_of(const std::string& path);

// The one naming rule of a run's results: the result of input file `input`
// compared with the set named other_name is
//   folder + "/" + base name of input + "_in_" + other_name + extension,
// extension ".bv" for its boolean vector file, the kind's (".fq.gz", ...)
// for its read file, and empty for the name the report lists.
std::string result_path(const std::string& folder, const std::string& input, const std::string& other_name,
                        const char* extension);

// Numbers given as text (option values), read strictly: the whole text is
// the number, with nothing before or after it (no blank, no '+', no
// grouping, no locale). A whole number is an optional '-' and decimal
// digits; nullopt when it is not one, when it leaves [min, max] or would
// overflow on the way there. A decimal number is an optional '-', digits
// with at most one '.' (at least one digit in all) and an optional exponent
// ('e' or 'E', an optional sign, digits); nullopt when it is not one or is
// not finite as a double.
std::optional<int64_t> whole_number(std::string_view text, int64_t min, int64_t max);
std::optional<double> decimal_number(std::string_view text);

// Clock ticks as the reports write them: the count in single precision
// divided by 1,000,000, in the shortest of six significant digits ("0", "1.5").
std::string seconds_text(uint64_t ticks);

// Cores this process may run on: its affinity mask, within its cgroup quota.
// A program asks once and passes its thread count down.
unsigned available_cores();

// The parts of available_cores, on the texts of the files they read.
// CPU limit of a cgroup quota, in whole cores rounded up; 0 when there is
// none ("max", quota -1) or the text is not understood.
unsigned cpu_limit_v2(std::string_view cpu_max);                             // "quota period"
unsigned cpu_limit_v1(std::string_view cfs_quota_us, std::string_view cfs_period_us);
// The tightest quota on the way from the process's cgroup up to the root of
// each hierarchy mounted under cgroup_root, given the text of
// /proc/self/cgroup; 0 when no quota applies.
unsigned cgroup_cpu_limit(const std::string& cgroup_root, std::string_view self_cgroup);
// affinity (at least 1) cut to limit when limit is not 0.
unsigned cores_within(unsigned affinity, unsigned limit);

// Result files that appear whole or not at all.
//
// A result is written under a temporary name in its own folder (so that the
// rename stays within one file system) and renamed over its final name only
// once it is complete and closed without error: a run that is killed, fails
// or runs out of space leaves no result that looks complete, and two runs
// writing one folder never mix their bytes in one file. Only a regular file,
// or a name not yet taken, is replaced this way; a regular file keeps its
// permission bits, a new one gets the mode given less the umask. A symlink to
// a regular file is followed: its target is replaced and the link stays. A
// path that exists and is not a regular file (a device such as /dev/null, a
// FIFO, a folder) is opened in place as it stands and never renamed over.
//
// Ownership: the ResultFile owns the descriptor; writers write through fd()
// and never close it. Until commit, the temporary is removed by discard, by
// the destructor, and by die (remove_unfinished_results), whichever thread
// the result belongs to.
class ResultFile {
public:
    ResultFile() = default;
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    // The result, with its descriptor or its closed temporary, changes hands.
    ResultFile(ResultFile&& from) noexcept;
    ~ResultFile();  // discards an uncommitted result

    // Opens the result at path for writing; access is O_WRONLY or O_RDWR.
    // False, with errno set, when nothing could be created or opened.
    bool open(const std::string& path, int access, mode_t mode);
    // Whether open would write the path through a temporary renamed over it
    // (a regular file, a symlink to one, or a name not yet taken), as far
    // as can be seen now; false for what is written in place.
    static bool replaced_whole(const std::string& path);
    int fd() const { return fd_; }
    // True when the path is written as it stands (not a regular file).
    bool in_place() const { return temp_.empty(); }
    // The file renamed over: the path, or the regular file a symlink names.
    const std::string& target() const { return target_; }

    // Closes the descriptor, checking the close, and renames the temporary
    // over the result (a result already closed is only renamed). False, with
    // errno set, on a failure; the temporary is then removed and the result
    // left as it was.
    bool commit();
    // Closes the descriptor, checking the close, and keeps the complete
    // temporary for a commit later (a result that must not appear before
    // the results ahead of it). False, with errno set, as commit.
    bool close();
    // Closes the descriptor and removes the temporary.
    void discard();

private:
    friend class ResultBatch;
    std::string target_;  // the file renamed over (the path, or a symlink's target)
    std::string temp_;    // empty when written in place
    int fd_ = -1;
    bool closed_ = false;  // close succeeded, commit not yet done
};

// Results that appear together: those of one run, or of one pair of a run
// of several sets B. Each is added complete under its temporary, and commit
// renames them all while no interrupt can end the process: a SIGTERM that
// comes meanwhile takes effect once the last is renamed (the thread of
// remove_results_on_interrupt waits for the commit), so a run stopped at
// any point leaves either the earlier results or its own, never some of
// each. commit also removes the stale results given to remove (a file that
// spans several pairs, no longer true once one pair's results are new).
// When a rename fails, every result of the batch is removed, those renamed
// already and the earlier ones not yet replaced, so that neither run is left
// in part. A result written in place (a device, a FIFO) is not held: it is
// complete when added. What is not committed goes with the batch.
class ResultBatch {
public:
    ResultBatch() = default;
    ResultBatch(const ResultBatch&) = delete;
    ResultBatch& operator=(const ResultBatch&) = delete;
    ~ResultBatch();

    // Closes the file (checking the close) and keeps it for the commit;
    // false, with errno set, when the close fails (the temporary is then
    // removed).
    bool add(ResultFile&& file);
    void remove(const std::string& path);
    // False, with a one-line message naming the result, at a rename that
    // fails.
    bool commit(std::string& failure);

private:
    std::vector<ResultFile> files_;
    std::vector<std::string> stale_;
};

// Writes text to path as a ResultFile, whole or not at all; false, with
// errno set, when it could not be (nothing of it then appears). With a
// batch, the complete result is added to it instead of being renamed.
bool write_result(const std::string& path, std::string_view text, ResultBatch* batch = nullptr);

// The temporaries of ResultFile carry their maker: "." + name + ".tmp-" +
// process id + "-" + a tag of the host (its name and process namespace) +
// "-" + six random characters. Removes, from folder, the temporaries made
// on this host by a process that no longer exists (a run killed outright);
// those of a live process, of another host or of another form stay.
void remove_stale_temporaries(const std::string& folder);

// Locks that keep two runs from writing the same results at once: each is
// a lock file (flock), created when missing and removed by its last holder,
// exclusive or shared; the holder of an exclusive one writes its name in it
// ("process PID on HOST"). A lock that the file system cannot give (no room
// for the file, a file system without locks) is no error: the run goes on
// without it, as it would have before. The locks are released by the
// destructor, and by die or an interrupt before the process ends, so a run
// that ends leaves no lock file; one killed outright leaves its file,
// unlocked, for the next run to take.
class RunLocks {
public:
    RunLocks() = default;
    RunLocks(const RunLocks&) = delete;
    RunLocks& operator=(const RunLocks&) = delete;
    ~RunLocks();

    // Takes the lock of lock_path; false when another process holds it
    // (exclusive, or any when shared is false), holder then naming that
    // process ("process 123 on node7"), or empty when its file does not say
    // or names a process of this host that is gone.
    bool take(const std::string& lock_path, bool shared, std::string& holder);
    void release();

private:
    std::vector<std::pair<std::string, int>> held_;  // path, descriptor
};

// Removes the temporaries of every result not yet committed, in any thread.
void remove_unfinished_results();

// From now on SIGTERM, SIGINT, SIGHUP, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2
// and SIGPIPE (those not ignored) are taken by a thread of their own, which
// removes the temporaries and ends the process by the same signal; a write
// that met a closed pipe fails with EPIPE meanwhile. Call from main before
// any other thread starts.
void remove_results_on_interrupt();
// The same for a process about to end (die): from then on no thread can
// create a result, so none is left behind by a thread still writing.
void remove_unfinished_results_for_good();

#include "ordered_pool.h"
