#include "base.h"

#include <atomic>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
thread_local bool failures_returned = false;
std::atomic<const char*> memory_use{"the run"};
}  // namespace

void set_memory_use(const char* what) { memory_use.store(what); }

void die_out_of_memory() {
    // Composed without allocating: when memory is refused, so may be the
    // few bytes of the message (the address space of a limited process).
    char text[256];
    const int n = std::snprintf(text, sizeof text, "Cannot allocate memory for %s, exit\n", memory_use.load());
    const size_t length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    die(std::string_view(text, length));
}

FailuresReturned::FailuresReturned() : before_(failures_returned) { failures_returned = true; }

FailuresReturned::~FailuresReturned() { failures_returned = before_; }

void die(std::string_view message) {
#ifndef MORVANE_FUZZ
    if (!failures_returned) {
        // Held to the end, so that the message is the last line: a report
        // line another thread is writing is finished first, and one it would
        // write next (a pass still running beside a failed writer) waits for
        // the exit.
        flockfile(stderr);
        remove_unfinished_results_for_good();
        // stderr is unbuffered; write the message in one call so that it is
        // not interleaved with other output.
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stdout);
        std::_Exit(1);
    }
#endif
    throw FatalError{std::string(message)};
}

void install_process_defaults() {
    // A write past a file size limit must fail with EFBIG and be reported,
    // not kill the process with SIGXFSZ and leave a short file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Buffers of a megabyte and more (read blocks, spans being inflated,
    // chunks of reads) are mapped on their own and given back when freed.
    // Without this, glibc raises its threshold after the first such free and
    // serves them from per-thread arenas that keep what was freed: a run
    // over many compressed files, each read by threads of its own, grew by
    // the buffers of every file it had read.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}
