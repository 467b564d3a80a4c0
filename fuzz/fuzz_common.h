// What the fuzz targets share: a private temporary folder, file writing,
// gzip wrapping, a seeded generator derived from the input, and the checks
// that turn a wrong result into a crash the fuzzer records.
//
// die throws FatalError in these builds (MORVANE_FUZZ); a target runs the
// code under test inside guarded(), which treats that as an ordinary,
// documented end of the input. Anything else (a sanitizer report, a signal,
// a failed FUZZ_CHECK, a hang) is a fault.
#pragma once

#include "base.h"

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <zlib.h>

// The message goes through the sanitizer's report stream, which libFuzzer
// keeps open when it closes the target's standard error (-close_fd_mask).
#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            char fuzz_check_text[512];                                                           \
            std::snprintf(fuzz_check_text, sizeof fuzz_check_text, "FUZZ_CHECK failed: %s at %s:%d", \
                          #cond, __FILE__, __LINE__);                                            \
            __sanitizer_report_error_summary(fuzz_check_text);                                   \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

// One folder per process, removed at exit; every input reuses the same names.
inline const std::string& temp_dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/morvane-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        static std::string made = pattern;
        std::atexit([] { std::filesystem::remove_all(made); });
        return made;
    }();
    return dir;
}

inline std::string temp_path(const char* name) { return temp_dir() + "/" + name; }

inline void write_file(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

inline std::string read_file(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    std::fclose(f);
    return bytes;
}

// The bytes as one gzip member, written through zlib.
inline void write_gzip_file(const std::string& path, std::string_view bytes) {
    gzFile gz = gzopen(path.c_str(), "wb6");
    FUZZ_CHECK(gz != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) > 0);
    FUZZ_CHECK(gzclose(gz) == Z_OK);
}

// The whole decompressed content of a gzip file, through zlib.
inline std::string read_gzip_file(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    FUZZ_CHECK(gz != nullptr);
    std::string bytes;
    char block[65536];
    int n;
    while ((n = gzread(gz, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
    FUZZ_CHECK(n == 0);
    FUZZ_CHECK(gzclose(gz) == Z_OK);
    return bytes;
}

// splitmix64, seeded from the input, so a replayed input takes the same path.
class Generator {
public:
    explicit Generator(std::string_view bytes) : state_(0x9e3779b97f4a7c15ull) {
        for (unsigned char c : bytes) state_ = (state_ ^ c) * 0x100000001b3ull;
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

// Runs fn; a fatal error through die is an accepted outcome. Returns false
// when die was called, with the message in *message if given.
template <class Fn>
bool guarded(Fn fn, std::string* message = nullptr) {
    try {
        fn();
        return true;
    } catch (const FatalError& e) {
        // Every message of the system ends with a line feed.
        FUZZ_CHECK(!e.message.empty() && e.message.back() == '\n');
        if (message != nullptr) *message = e.message;
        return false;
    }
}

}  // namespace fuzz
