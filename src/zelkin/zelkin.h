// zelkin: negates one boolean vector file, or combines two of equal size
// with AND, OR or AND NOT, byte by byte (spare bits of the last byte
// included), records the operation in the comment of the result and writes
// it as a boolean vector file, optionally also as text on standard output.
#pragma once

#include <string>

extern const std::string version;

enum class Operation { none, NOT, AND, OR, AND_NOT };

struct ZelkinSettings {
    std::string file1;
    std::string output;
    std::string file2;
    Operation operation = Operation::none;
    bool print = false;
};

// The whole usage text, starting with the version line.
std::string usage_text();

// Scans the arguments first to last; options take effect as they are met.
// -h and --help (the usage text), -v and --version ("zelkin 1.1") end the
// process with status 0 after their text on standard output; no argument at
// all, a third path, an option letter not in the table, -a/-o/-d without a
// following argument and a second operation end it through die (status 1).
ZelkinSettings parse_command_line(int argc, const char* const* argv);

// Reads, combines and writes; every failure ends the process through die.
// A missing first file, output file or second file (an empty name) is
// refused first, before anything is read.
void run(const ZelkinSettings& settings);
