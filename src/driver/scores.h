// The table of scores (--scores FILE): tab-separated values, one header line
//   set_a  set_b  score  valid_a  kept_a  valid_b  kept_b
// then one line per pair in the order the pairs ran (one for a run of one
// set B, one per line of --b-sets). A set is given by its name (--name-a,
// --name-b, a list's ",name=" field, else its file names joined, as in the
// result names); the score has the digits of the report ("nan" when no read
// is valid); valid_* are the reads of the set after the filter, kept_* the
// reads in its vector files. Written once the run is over, like every
// result: absent or complete ("-": on standard output).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScoreRow {
    std::string set_a;
    std::string set_b;
    std::string score;  // as the report prints it
    uint64_t valid_a = 0;
    uint64_t kept_a = 0;
    uint64_t valid_b = 0;
    uint64_t kept_b = 0;
};

// The table as text, header first, each line ending with a line feed.
std::string scores_tsv(const std::vector<ScoreRow>& rows);

// Writes the table to path (a ResultFile, added to batch when one is given,
// or standard output for "-"); a failure ends the process with a message
// naming the path.
class ResultBatch;
void write_scores(const std::string& path, const std::vector<ScoreRow>& rows, ResultBatch* batch = nullptr);
