// Chance matches predicted before the work: once the inputs are opened and
// counted, a sample of each set's first reads gives predict_chance (kmer.h)
// the score two sets of their composition and sizes would get by chance
// alone. A run predicted over kRefusalLimit points is refused before the
// filter and the passes, unless --run-anyway is given, with the smallest k
// (and, when no k up to kLargestSuggestedK is enough, a --batch-kmers) that
// brings it under kChanceLimit; a run that is not refused but predicted
// over kChanceLimit says so in one warning line, with the same advice.
// --check stops after the prediction when it refuses, else after the
// filter and the refusals of filtered sets (run.cpp).
#pragma once

#include "driver.h"
#include "file_manager.h"
#include "filter.h"
#include "kmer.h"

#include <optional>
#include <string>
#include <vector>

// The chance part of the score, in points, that a run should stay under:
// over it a run is warned about, and the k advised brings it under. The
// prediction came within 0.7 to 1.3 times the chance measured around this
// limit (bench/RESULTS.md), so a run is refused only over kRefusalLimit:
// none whose measured chance is under kChanceLimit is refused.
constexpr double kChanceLimit = 1.0;
constexpr double kRefusalLimit = 1.3;
// Reads sampled from each set, shared among its files (the first valid reads
// of each that pass the filter's rule).
constexpr size_t kChanceSampleReads = 1000;
// ... and at most this many bases of them, a read cut to its first
// kLongestSampled bases: a set of long reads (or of contigs) is sampled
// within the same time and memory.
constexpr size_t kChanceSampleBases = 300000;
constexpr size_t kLongestSampled = 30000;
// k is suggested up to this (a bitmap of 2 GiB).
constexpr int kLargestSuggestedK = 32;

// The first valid reads of each file of set that pass rule, about
// kChanceSampleReads (and kChanceSampleBases) over all, none beyond the
// first max_reads of a file; every file is left rewound.
struct Sample {
    std::vector<std::string> reads;
    std::vector<uint64_t> lengths;  // of each read before it was cut
};
Sample sample_reads(FileManager& set, const ReadFilter& rule, uint64_t max_reads);

// The reads one stream of the set yields: its valid reads, at most
// max_reads of each file. Before the filter runs, its valid reads are the
// records counted at open (the filter takes a few away; the chance sample
// is filtered the same way, so the prediction errs by that share at most).
uint64_t streamed_by_a_pass(const FileManager& set, const RunSettings& s);

struct PairChance {
    std::string list_a;
    std::string list_b;
    uint64_t reads_a = 0;
    uint64_t reads_b = 0;
    ChancePrediction prediction;
};

// What would bring every pair under the limit: a k, or a k with a batch
// limit; neither when nothing up to kLargestSuggestedK does.
struct ChanceAdvice {
    std::optional<int> k;
    std::optional<uint64_t> batch_kmers;
};

struct ChanceCheck {
    std::vector<PairChance> pairs;
    size_t worst = 0;      // the pair of the highest prediction
    bool over = false;     // over kChanceLimit: warned about
    bool refused = false;  // over kRefusalLimit
    ChanceAdvice advice;   // filled when over
};

// The prediction for each set B given (null: a set that could not be
// built, left out), against set A.
ChanceCheck check_chance(const RunSettings& s, FileManager& a, const std::vector<FileManager*>& sets_b,
                         const ReadFilter& rule);

// The line of a prediction over kRefusalLimit (the refusal), over
// kChanceLimit (the warning of a run that goes on: not refused, or with
// --run-anyway) and under it (--check).
std::string chance_refusal(const RunSettings& s, const ChanceCheck& c);
std::string chance_warning(const RunSettings& s, const ChanceCheck& c);
std::string chance_under(const RunSettings& s, const ChanceCheck& c);
// --check's JSON object, one line; refusal names what a run would be
// refused for ("chance", "no_valid_read" or "none_findable"), null for none.
std::string chance_json(const RunSettings& s, const ChanceCheck& c, const char* refusal);
