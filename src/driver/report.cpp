/*
 * Builds the texts of a comparison as strings, from its header and pass titles to its warnings,
 * errors and closing summary, and writes them to standard error. The builders only return text, so
 * the caller decides when and where it goes. PairReport records its text at once but holds back
 * what standard error gets until its turn, then writes it in the order it was said.
 */
#include "report.h"

#include "base.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace report {

namespace {

const char* const long_rule = "------------------------------------------------------------------\n";
const char* const short_rule = "-------------------------------------------\n";

std::string ruled(const std::string& title) { return std::string(long_rule) + title + "\n" + long_rule; }

// One line per input file, in the order of the map's paths. The extension is passed empty, so the
// line shows the result's name without one.
std::string result_lines(const RunSettings& s, const std::map<std::string, std::string>& files,
                         const std::string& other_name) {
    std::string text;
    for (const auto& entry : files) text += '\t' + result_path(s.output_dir, entry.first, other_name, "") + '\n';
    return text;
}

}  // namespace

// Written by size and not as a format, so a "%" in a file name comes out unchanged.
void say(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The flush covers what is still buffered; the stream's error flag stays set, so it also tells of
// a write that failed earlier.
bool all_said() { return std::fflush(stderr) == 0 && std::ferror(stderr) == 0; }

std::string list_of(const FileManager& set) {
    std::string list;
    for (const auto& path : set.paths()) {
        if (!list.empty()) list += ", ";
        list += base_name(path);
    }
    return list;
}

// The log's first line names its format, not the release that wrote it:
// it stays "Quillon 2.0" from release to release, so that logs of the same
// command compare byte for byte and readers that key on the line go on
// reading them. The release is in the summary and in --version.
const std::string kLogTitle = "Quillon 2.0\n";

// The bitmap's 2^(k-1) bytes are shown in units of 2^30: k = 31 gives 1, k = 33 gives 4. The set's
// name is joined outside the fixed buffer, so a long one is not cut.
std::string log_header(const RunSettings& s, const std::string& b_name, uint64_t b_reads) {
    const float gigabytes = static_cast<float>(std::ldexp(1.0, s.k - 1)) * std::ldexp(1.0f, -30);
    char parameters[256];
    std::snprintf(parameters, sizeof parameters,
                  "Parameters: t=%d -- k=%d (using %.5g Gb), Max kmers in BDS=%" PRIu64 " \n", s.min_hits, s.k,
                  static_cast<double>(gigabytes), s.max_kmers_in_bds);
    return kLogTitle + "Two reads are similar if they share at least " +
           std::to_string(s.min_hits) + " k-mers of " + std::to_string(s.k) + " nucleotides\n" + parameters +
           "Total number of reads in " + b_name + ": " + std::to_string(b_reads) + "\n";
}

std::string filter_title() { return '\n' + ruled("filter reads"); }

std::string filter_a_start() { return "Filter reads from A : "; }

// Ends the line filter_a_start left open and opens the one for B, which filter_b_done ends; the
// three must be said in that order to read as whole lines.
std::string filter_a_done(uint64_t kept) { return std::to_string(kept) + " valid reads\nFilter reads from B : "; }

std::string filter_b_done(uint64_t kept, uint64_t ticks) {
    return std::to_string(kept) + " valid reads\nFilter time: " + seconds_text(ticks) + " s\n";
}

namespace {

// Equal counts mean the sample dropped nothing, as for a set of 500 reads sampled to 500: "set A
// all its 500 valid reads". With 800 before, it reads "set A 500 of its 800 valid reads".
std::string sampled_text(const char* label, Sampled counts) {
    const std::string set = std::string("set ") + label;
    if (counts.after == counts.before) return set + " all its " + std::to_string(counts.before) + " valid reads";
    return set + " " + std::to_string(counts.after) + " of its " + std::to_string(counts.before) + " valid reads";
}

}  // namespace

std::string depth_sample(const RunSettings& s, uint64_t depth, Sampled a, Sampled b) {
    const std::string asked = s.depth_smaller ? "smaller, " + std::to_string(depth) + " reads" : std::to_string(depth);
    return "Sample (--depth " + asked + ", --seed " + std::to_string(s.sample_seed()) + "): " + sampled_text("A", a) +
           ", " + sampled_text("B", b) + "\n";
}

std::string pass_one_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding reads from {" + list_b + "} present in raw {" + list_a + "}");
}

std::string pass_two_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding reads from {" + list_a + "} present in [reads from {" + list_b + "} present in raw {" +
                 list_a + "}]");
}

// The braces and brackets nest as the passes do: pass one's reads of B are searched in pass two's
// reads of A, which were themselves found in pass one's result.
std::string pass_three_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding [reads from {" + list_b + "} present in raw {" + list_a + "}] present in [reads from {" +
                 list_a + "} present in [reads from {" + list_b + "} present in raw {" + list_a + "}]]");
}

std::string computation_done(const std::string& list_a, const std::string& list_b) {
    return std::string("\n") + short_rule + "COMPUTATION DONE FOR {" + list_a + "} VS {" + list_b +
           "}\nWriting result files (may be long)\n";
}

// The names cross over: results of A's files carry B's name, and those of B's files carry A's.
std::string ending(const Ending& e) {
    return "Results are in\n" + result_lines(e.settings, e.settings.files_a, e.name_b) + "and\n" +
           result_lines(e.settings, e.settings.files_b, e.name_a) + "\nLog file is in\n\t" + e.log_path + "\n" +
           short_rule + "Total time: " + seconds_text(e.ticks) + " s\n" + "Similarity score between {" + e.list_b +
           "} and {" + e.list_a + "}: " + e.score_text + "%\n\n";
}

// Empty when there is nothing to warn of, so the result can be added to a report without a test.
std::string pass_warnings(const RunSettings& s, const PassSides& sides, const PassReport& r) {
    std::string text;
    char line[1024];
    if (sides.short_reads && r.too_short > 0) {
        // Widened before multiplying, so the product is not limited to the range of int. With t =
        // 2 and k = 31, a read needs 62 bases.
        const uint64_t needed = static_cast<uint64_t>(s.min_hits) * static_cast<uint64_t>(s.k);
        std::snprintf(line, sizeof line,
                      "Warning: %" PRIu64 " of the %" PRIu64 " reads of set %s are shorter than %" PRIu64
                      " bases, the %d non-overlapping k-mers of %d (-t, -k) a read needs to be found: they can "
                      "never be found\n",
                      r.too_short, r.queried_reads, sides.queried_label, needed, s.min_hits, s.k);
        text += line;
    }
    return text;
}

// Needs k of at least 1, as the shift count would be negative below that.
std::string no_bitmap(int k) {
    // 2^(k-1) bytes, in the largest binary unit that divides it.
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const int power = k - 1;
    // Ten powers of two make one unit: k = 30 gives power 29, unit 2 and 2^9, so "512 MiB". The
    // cap at 6 keeps the index inside the table, and larger sizes are counted in EiB.
    const int unit = std::min(power / 10, 6);
    const uint64_t amount = uint64_t{1} << (power - 10 * unit);
    return "Cannot reserve the " + std::to_string(amount) + " " + units[unit] + " bitmap of k = " + std::to_string(k) +
           ", try with a lower k value or with more RAM memory\n";
}

// A set that was empty from the start gets its own message, since loosening the filter would not
// help it.
std::string no_valid_read(const RunSettings& s, const char* label, const std::string& list, uint64_t before_filter) {
    const std::string set = std::string("set ") + label + " ({" + list + "})";
    if (before_filter == 0) return "Error, " + set + " holds no read: nothing can be compared\n";
    char filter[256];
    // The limit's default value is shown as "any" and not as its number, even when the user gave
    // that same value.
    const std::string max_n = s.max_n == RunSettings().max_n ? "any" : std::to_string(s.max_n);
    std::snprintf(filter, sizeof filter, "minimal length -r %d, maximal N -n %s, minimal Shannon index -e %g",
                  s.min_length, max_n.c_str(), static_cast<double>(s.min_shannon));
    return "Error, no read of " + set + " passes the read filter (" + filter + "): none of its " +
           std::to_string(before_filter) + " reads is left to compare\n";
}

std::string none_findable(const RunSettings& s, const char* label, const std::string& list, uint64_t valid) {
    const uint64_t needed = static_cast<uint64_t>(s.min_hits) * static_cast<uint64_t>(s.k);
    return std::string("Error, no read of set ") + label + " ({" + list + "}) can ever be found: its " +
           std::to_string(valid) + " valid reads are all shorter than " + std::to_string(needed) + " bases, the " +
           std::to_string(s.min_hits) + " non-overlapping k-mers of " + std::to_string(s.k) +
           " (-t, -k) a read needs to be found (--run-anyway runs it all the same)\n";
}

}  // namespace report

// The record gets the text whether or not the turn has come, so it does not depend on when the
// terminal output is released.
void PairReport::say(const std::string& text) {
    add_to_record(text);
    if (turn_)
        report::say(text);
    else
        kept_ += text;
}

void PairReport::take_turn() {
    if (turn_) return;
    // Set once and not taken back: later calls return at once, so the kept text is written a
    // single time, and whatever is said afterwards goes straight to standard error.
    turn_ = true;
    report::say(kept_);
    kept_.clear();
    // clear alone may keep the buffer; this asks for its memory back, as nothing more is kept
    // after the turn.
    kept_.shrink_to_fit();
}
