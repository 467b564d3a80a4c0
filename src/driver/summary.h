// The JSON summary of a run (--summary FILE): one object, written when the
// run is over as a ResultFile (a temporary beside it, renamed onto the name
// once complete), so that the file is either absent or complete; a device
// such as /dev/stdout is written as it stands, and "-" is standard output.
// The table of scores (--scores FILE, scores.h) is written the same way.
//
// Counts are reads. For each file: "reads" counted when it was opened,
// "valid_after_filter", "kept" (the reads marked in its boolean vector file:
// pass 2 for set A, pass 3 for set B) and "written" (the reads in its read
// file: pass 2 for A, pass 1 for B; null when no read files are written).
// "passes" holds the three statistics lines of compare, each with how full
// the index was (the fullest plane's share of set bits, the largest over the
// batches) and the chance that a read unrelated to the index was found by
// chance; "bitmap_bytes" is the size of the bitmap. "score" is the
// printed score read back (so it carries exactly the printed digits), null
// when it is not a number.
#pragma once

#include "kmer.h"
#include "driver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FileSummary {
    std::string path;
    std::optional<std::string> restriction;  // the boolean vector file given
    uint64_t reads = 0;
    uint64_t valid_after_filter = 0;
    std::optional<uint64_t> sampled;  // with --depth: its valid reads after the sample
    uint64_t kept = 0;
    std::optional<uint64_t> written;
};

struct SetSummary {
    std::string name;
    std::vector<FileSummary> files;
    uint64_t valid_after_filter = 0;
    std::optional<uint64_t> sampled;  // with --depth
    uint64_t kept = 0;
};

struct RunSummary {
    unsigned threads = 1;
    SetSummary set_a;
    SetSummary set_b;
    PassCounts passes[3];
    double index_fill[3] = {0, 0, 0};   // PassReport::index_fill of each pass
    double false_match[3] = {0, 0, 0};  // PassReport::false_match of each pass
    uint64_t bitmap_bytes = 0;
    uint64_t depth = 0;  // with --depth: the depth of the pair's sample
    std::string score_text;  // as printed
    std::string output_dir;
    std::string log_path;
    double wall_seconds = 0;
    double cpu_seconds = 0;
};

// The summary as JSON text, ending with a line feed.
std::string summary_json(const RunSettings& settings, const RunSummary& summary);

// Ends the process (one line, status 1) when the summary or the table of
// scores could not be written at its path: its folder is missing or not
// writable, or the path is a folder or one of the run's input files ("-",
// standard output, always can). Called before the run starts;
// check_result_paths refuses one on the path of another result.
void check_summary_path(const RunSettings& settings);
// The same check of one such path, what naming it in the message.
void check_text_result_path(const RunSettings& settings, const std::string& path, const std::string& what);

// Writes text to path as a ResultFile, or to standard output for "-"; a
// failure ends the process with a message naming what ("summary",
// "scores") and the path. With a batch, a file replaced whole is added to
// it instead of being renamed over its name.
void write_text_result(const std::string& path, const std::string& text, const std::string& what,
                       ResultBatch* batch = nullptr);
void write_file_atomically(const std::string& path, const std::string& text,
                           ResultBatch* batch = nullptr);  // the summary
