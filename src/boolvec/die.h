// The one way this system reports a failure: the message goes to standard
// error and the process ends with status 1. Files written before stay on disk.
#pragma once

#include <string_view>

[[noreturn]] void die(std::string_view message);

// Output streams that may still hold bytes (standard output of zelkin) are
// flushed by die; call once at start-up in every program.
void install_process_defaults();
