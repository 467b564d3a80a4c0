#include "report.h"

#include "base.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace report {

namespace {

const char* const long_rule = "------------------------------------------------------------------\n";
const char* const short_rule = "-------------------------------------------\n";

std::string ruled(const std::string& title) { return std::string(long_rule) + title + "\n" + long_rule; }

std::string result_lines(const RunSettings& s, const std::map<std::string, std::string>& files,
                         const std::string& other_name) {
    std::string text;
    for (const auto& entry : files) text += '\t' + result_path(s.output_dir, entry.first, other_name, "") + '\n';
    return text;
}

}  // namespace

void say(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool all_said() { return std::fflush(stderr) == 0 && std::ferror(stderr) == 0; }

std::string list_of(const FileManager& set) {
    std::string list;
    for (const auto& path : set.paths()) {
        if (!list.empty()) list += ", ";
        list += base_name(path);
    }
    return list;
}

std::string log_header(const RunSettings& s, const std::string& b_name, uint64_t b_reads) {
    const float gigabytes = static_cast<float>(std::ldexp(1.0, s.k - 1)) * std::ldexp(1.0f, -30);
    char parameters[256];
    std::snprintf(parameters, sizeof parameters,
                  "Parameters: t=%d -- k=%d (using %.5g Gb), Max kmers in BDS=%" PRIu64 " \n", s.min_hits, s.k,
                  static_cast<double>(gigabytes), s.max_kmers_in_bds);
    return "Quillon " + version + "\n" + "Two reads are similar if they share at least " +
           std::to_string(s.min_hits) + " k-mers of " + std::to_string(s.k) + " nucleotides\n" + parameters +
           "Total number of reads in " + b_name + ": " + std::to_string(b_reads) + "\n";
}

std::string filter_title() { return '\n' + ruled("filter reads"); }

std::string filter_a_start() { return "Filter reads from A : "; }

std::string filter_a_done(uint64_t kept) { return std::to_string(kept) + " valid reads\nFilter reads from B : "; }

std::string filter_b_done(uint64_t kept, uint64_t ticks) {
    return std::to_string(kept) + " valid reads\nFilter time: " + seconds_text(ticks) + " s\n";
}

std::string pass_one_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding reads from {" + list_b + "} present in raw {" + list_a + "}");
}

std::string pass_two_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding reads from {" + list_a + "} present in [reads from {" + list_b + "} present in raw {" +
                 list_a + "}]");
}

std::string pass_three_header(const std::string& list_a, const std::string& list_b) {
    return ruled("finding [reads from {" + list_b + "} present in raw {" + list_a + "}] present in [reads from {" +
                 list_a + "} present in [reads from {" + list_b + "} present in raw {" + list_a + "}]]");
}

std::string computation_done(const std::string& list_a, const std::string& list_b) {
    return std::string("\n") + short_rule + "COMPUTATION DONE FOR {" + list_a + "} VS {" + list_b +
           "}\nWriting result files (may be long)\n";
}

std::string ending(const Ending& e) {
    return "Results are in\n" + result_lines(e.settings, e.settings.files_a, e.name_b) + "and\n" +
           result_lines(e.settings, e.settings.files_b, e.name_a) + "\nLog file is in\n\t" + e.log_path + "\n" +
           short_rule + "Total time: " + seconds_text(e.ticks) + " s\n" + "Similarity score between {" + e.list_b +
           "} and {" + e.list_a + "}: " + e.score_text + "%\n\n";
}

}  // namespace report

void PairReport::say(const std::string& text) {
    if (turn_)
        report::say(text);
    else
        kept_ += text;
}

void PairReport::take_turn() {
    if (turn_) return;
    turn_ = true;
    report::say(kept_);
    kept_.clear();
    kept_.shrink_to_fit();
}
