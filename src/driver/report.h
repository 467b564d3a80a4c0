// The report of a run on standard error and the text of its log: every
// line a run writes about its work is made here, so that a run of one set B
// and each pair of a --b-sets run write the same bytes.
//
// A pair's report is written as the run goes once the pair's turn has
// come. A pair still waiting (a later line of --b-sets: its set is built,
// filtered and searched in pass 1 beside the first pair's) keeps its text
// and writes it at its turn.
#pragma once

#include "driver.h"
#include "file_manager.h"
#include "kmer.h"

#include <cstdint>
#include <map>
#include <string>

namespace report {

void say(const std::string& text);  // to standard error, in one write
// False when a write to standard error has failed (or fails on flushing).
bool all_said();

std::string list_of(const FileManager& set);  // its files' base names joined by ", "

// The log's text: the version, the parameters and the reads of set B.
std::string log_header(const RunSettings& s, const std::string& b_name, uint64_t b_reads);

// The filter: its title, the start of A's line, then the end of A's line
// and the start of B's line, then the end of B's line and the time.
std::string filter_title();
std::string filter_a_start();
std::string filter_a_done(uint64_t kept);
std::string filter_b_done(uint64_t kept, uint64_t ticks);

// With --depth, after the filter: what each set of the pair holds after
// the sample, of its valid reads before it.
struct Sampled {
    uint64_t before;
    uint64_t after;
};
std::string depth_sample(const RunSettings& s, uint64_t depth, Sampled a, Sampled b);

std::string pass_one_header(const std::string& list_a, const std::string& list_b);
std::string pass_two_header(const std::string& list_a, const std::string& list_b);
std::string pass_three_header(const std::string& list_a, const std::string& list_b);

std::string computation_done(const std::string& list_a, const std::string& list_b);

// What a run cannot trust, a line of its own beginning "Warning:", after
// the statistics of a pass (empty when all is well): with short_reads,
// queried reads shorter than t * k, which can never be found (passes 1 and
// 2: each set's reads after the filter). The chance of each pass goes to
// the summary only: what misleads is the chance part of the final score,
// predicted before the work (chance_check.h).
struct PassSides {
    int pass;                   // 1 to 3
    const char* queried_label;  // "A" or "B"
    const std::string& queried_list;
    const std::string& indexed_list;
    bool short_reads;
};
std::string pass_warnings(const RunSettings& s, const PassSides& sides, const PassReport& report);

// The refusal of a bitmap of k that cannot be had, naming its size.
std::string no_bitmap(int k);

// The refusal of a set that holds no valid read after the filter: nothing
// could be found in it, and the score would divide by its count.
std::string no_valid_read(const RunSettings& s, const char* label, const std::string& list, uint64_t before_filter);

// The refusal of a set whose valid reads are all shorter than t * k bases
// (the reads a pass would stream, valid of them): none can ever be found,
// and the run would report a score of 0 as if the sets shared nothing.
std::string none_findable(const RunSettings& s, const char* label, const std::string& list, uint64_t valid);

// The end of a run: its result files, its log, the time since start and
// the score.
struct Ending {
    const RunSettings& settings;
    const std::string& name_a;
    const std::string& name_b;
    const std::string& list_a;
    const std::string& list_b;
    const std::string& log_path;
    uint64_t ticks;
    const std::string& score_text;
};
std::string ending(const Ending& e);

}  // namespace report

// What one pair's run has written on standard error so far, or keeps for
// its turn. With record, it also keeps all it was given, the text of the
// pair's report file (a --b-sets line's ,report=).
class PairReport {
public:
    explicit PairReport(bool turn_now = false, bool record = false) : turn_(turn_now), record_(record) {}

    void say(const std::string& text);
    // The turn has come: writes what was kept; from now on say writes at
    // once.
    void take_turn();
    // Text that ends the report on standard error by other means (the
    // message of a failure, written as the process ends): recorded only.
    void add_to_record(const std::string& text) {
        if (record_) recorded_ += text;
    }
    const std::string& recorded() const { return recorded_; }

private:
    bool turn_;
    bool record_;
    std::string kept_;
    std::string recorded_;
};
