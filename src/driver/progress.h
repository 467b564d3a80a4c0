// The progress line of a run on a terminal.
//
// When enabled and standard error is a terminal, the stage of the run, the
// reads done of the stage's total and the rate are drawn on one line at the
// bottom of standard error: "\r", the text cut to the terminal's width, and
// "\033[K" (erase to the end of the line). Standard error is then a stream
// of our own that erases the line ("\r\033[K") before it writes anything,
// so every report line and message lands on a clean line and keeps its
// bytes; the line is drawn again at the next step. When standard error is
// not a terminal, or with --no-progress, nothing is drawn and standard
// error is left as it is.
//
// All drawing happens on the thread that runs the stages; writes to standard
// error from any thread take the same lock.
#pragma once

#include "file_manager.h"

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
public:
    // Active only when enabled and standard error is a terminal.
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return active_; }

    // Watches the streaming of the set (its progress hook) under the name
    // "A" or "B".
    void watch(FileManager& set, const char* name);

    // What a stage does with one set: "filtering" its reads, say, of which
    // it streams total.
    struct Role {
        const char* verb;
        uint64_t total;
    };
    // A new stage ("filter", "pass 1"), drawn at once with nothing done of
    // the set it streams first.
    void stage(const std::string& label, Role a, Role b, bool b_first = false);

    // Counted work outside the read sets (writing the result files).
    void work(const std::string& label, uint64_t done, uint64_t total);

    // Erases the line for good.
    void finish();

private:
    static void on_stream(void* context, const FileManager& set);
    void tick(const FileManager& set);
    void draw(const std::string& what, uint64_t done, uint64_t total, uint64_t stage_done);

    bool active_ = false;
    std::string label_;
    const FileManager* set_a_ = nullptr;
    const FileManager* set_b_ = nullptr;
    Role role_a_{"", 0};
    Role role_b_{"", 0};
    std::chrono::steady_clock::time_point stage_start_;
    std::chrono::steady_clock::time_point last_draw_;
    const FileManager* last_set_ = nullptr;
    uint64_t last_count_ = 0;
    uint64_t streamed_before_ = 0;  // reads of earlier streams of this stage
};

// "12,345,678": digits grouped by three, whatever the locale.
std::string grouped(uint64_t n);
