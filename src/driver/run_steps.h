// The steps of a run that the run of one set B (run.cpp) and the run of
// many (b_sets_run.cpp) share: the texts of the report, the sets, the log
// header, the summary records, passes 2 and 3, the read files and the end
// of the report.
#pragma once

#include "driver.h"
#include "file_manager.h"
#include "kmer.h"
#include "progress.h"
#include "summary.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>

class ResultWriters;

namespace run_steps {

extern const char* const long_rule;

void say(const std::string& text);  // to standard error, in one write

std::string list_of(const FileManager& set);  // its files' base names joined by ", "
uint64_t nb_valid_reads_of(const FileManager& set);
std::unique_ptr<FileManager> make_set(uint64_t max_reads);
void add_files(FileManager& set, const std::map<std::string, std::string>& files);
std::string folder_of_smallest_path(const std::map<std::string, std::string>& files);
void write_log_header(std::FILE* log, const RunSettings& s, const std::string& b_name, uint64_t b_reads);

void start_set_summary(SetSummary& out, const FileManager& set, const std::map<std::string, std::string>& files);
void record_filter(SetSummary& out, const FileManager& set);

// The reads one stream of the set yields (for the progress line).
uint64_t streamed_by_a_pass(const FileManager& set, const RunSettings& s);

std::string pass_one_header(const std::string& list_a, const std::string& list_b);

struct Sets {
    FileManager& a;
    FileManager& b;
    std::string list_a;
    std::string list_b;
    Progress& progress;
    // Writes the read files, from the passes on (see result_writers.h);
    // when null, write_read_files writes them all at the end.
    ResultWriters* writers = nullptr;
};

// Passes 2 and 3 on the sets as pass 1 left them, with their report lines;
// returns the counts of passes 2 and 3 that the score adds up.
std::pair<uint64_t, uint64_t> passes_two_and_three(const RunSettings& s, Sets& sets, RunSummary& summary,
                                                   PresenceBitmap& bitmap);

// The read files of both sets (nothing with --no-reads).
void write_read_files(const RunSettings& s, Sets& sets, RunSummary& summary, Progress& progress);

// The end of the report and the summary file when one is asked for; the
// times are those since start and wall_start.
void report_results(const RunSettings& s, const Sets& sets, RunSummary& summary, const std::string& log_path,
                    double score, clock_t start, std::chrono::steady_clock::time_point wall_start);

}  // namespace run_steps
