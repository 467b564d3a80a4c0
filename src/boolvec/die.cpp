#include "die.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
thread_local DeferredFailure deferred_handler = nullptr;
thread_local void* deferred_context = nullptr;
}  // namespace

void defer_failures_of_this_thread(DeferredFailure handler, void* context) {
    deferred_handler = handler;
    deferred_context = context;
}

void die(std::string_view message) {
    if (deferred_handler != nullptr) {
        deferred_handler(deferred_context, message);
        for (;;) ::pause();
    }
#ifdef MORVANE_FUZZ
    throw FatalError{std::string(message)};
#else
    // stderr is unbuffered; write the message in one call so that it is not
    // interleaved with other output.
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stdout);
    std::_Exit(1);
#endif
}

void install_process_defaults() {
    // A write past a file size limit must fail with EFBIG and be reported,
    // not kill the process with SIGXFSZ and leave a short file behind.
    std::signal(SIGXFSZ, SIG_IGN);
}
