// The one way this system reports a failure: the message goes to standard
// error and the process ends with status 1. Files written before stay on disk.
#pragma once

#include <string>
#include <string_view>

#ifdef MORVANE_FUZZ
// Fuzz builds only: die throws this instead of ending the process, so that a
// fuzz target can catch it and go on with the next input. The message is the
// one the program would have written.
struct FatalError {
    std::string message;
};
#endif

[[noreturn]] void die(std::string_view message);

// Work done ahead in a helper thread whose failure must be reported in the
// order of the work, not the order of time: in a thread that has set a
// handler, die hands the message to it and then parks the thread for good,
// leaving the report (and the exit) to the thread that waits for the work.
using DeferredFailure = void (*)(void* context, std::string_view message);
void defer_failures_of_this_thread(DeferredFailure handler, void* context);

// Output streams that may still hold bytes (standard output of zelkin) are
// flushed by die; call once at start-up in every program.
void install_process_defaults();
