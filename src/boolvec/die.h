// The one way this system reports a failure: the message goes to standard
// error and the process ends with status 1. Files written before stay on
// disk; result files not yet complete (see result_file.h) are removed first.
#pragma once

#include <string>
#include <string_view>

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
