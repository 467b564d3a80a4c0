#include "driver.h"

#include "kmer.h"
#include "base.h"
#include "file_manager.h"
#include "filter.h"
#include "seqfile.h"
#include "progress.h"
#include "result_writers.h"
#include "summary.h"
#include "run_steps.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#include <cmath>
#include <cstdio>
#include <memory>

namespace run_steps {

const char* const long_rule = "------------------------------------------------------------------\n";

void say(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The set's files as base names joined by ", ".
std::string list_of(const FileManager& set) {
    std::string list;
    for (const auto& path : set.paths) {
        if (!list.empty()) list += ", ";
        list += base_name(path);
    }
    return list;
}

uint64_t nb_valid_reads_of(const FileManager& set) {
    uint64_t total = 0;
    for (const auto& file : set.files) total += file->nb_valid_reads();
    return total;
}

std::unique_ptr<FileManager> make_set(uint64_t max_reads) {
    if (max_reads != 0) return std::make_unique<FileManagerMax>(max_reads);
    return std::make_unique<FileManager>();
}

void add_files(FileManager& set, const std::map<std::string, std::string>& files) {
    for (const auto& [path, bvpath] : files) {
        if (bvpath.empty())
            set.addFile(path);
        else
            set.addFile(path, bvpath);
    }
}

std::string folder_of_smallest_path(const std::map<std::string, std::string>& files) {
    const std::string& smallest = files.begin()->first;
    const size_t slash = smallest.rfind('/');
    return slash == std::string::npos ? std::string(".") : smallest.substr(0, slash);
}

void write_log_header(std::FILE* log, const RunSettings& s, const std::string& b_name, uint64_t b_reads) {
    if (log == nullptr) return;
    const float gigabytes = static_cast<float>(std::ldexp(1.0, s.k - 1)) * std::ldexp(1.0f, -30);
    std::fprintf(log, "Quillon %s\n", version.c_str());
    std::fprintf(log, "Two reads are similar if they share at least %d k-mers of %d nucleotides\n", s.min_hits, s.k);
    std::fprintf(log, "Parameters: t=%d -- k=%d (using %.5g Gb), Max kmers in BDS=%" PRIu64 " \n", s.min_hits, s.k,
                 static_cast<double>(gigabytes), s.max_kmers_in_bds);
    std::fprintf(log, "Total number of reads in %s: %" PRIu64 "\n", b_name.c_str(), b_reads);
    // A fatal error in a later stage ends the process without flushing
    // streams; the header must be on disk by then.
    std::fflush(log);
}

void print_result_lines(const RunSettings& s, const std::map<std::string, std::string>& files,
                        const std::string& other_name) {
    for (const auto& entry : files) say("\t" + s.output_dir + "/" + base_name(entry.first) + "_in_" + other_name + "\n");
}

void start_set_summary(SetSummary& out, const FileManager& set, const std::map<std::string, std::string>& files) {
    out.name = set.name;
    for (size_t i = 0; i < set.files.size(); ++i) {
        FileSummary f;
        f.path = set.paths[i];
        const std::string& bvpath = files.at(set.paths[i]);
        if (!bvpath.empty()) f.restriction = bvpath;
        f.reads = set.files[i]->get_nb_reads();
        out.files.push_back(std::move(f));
    }
}

void record_filter(SetSummary& out, const FileManager& set) {
    for (size_t i = 0; i < set.files.size(); ++i) out.files[i].valid_after_filter = set.files[i]->nb_valid_reads();
    out.valid_after_filter = nb_valid_reads_of(set);
}

// The marks just written to the set's vector files; returns their total.
uint64_t record_kept(SetSummary& out, const FileManager& set) {
    out.kept = 0;
    for (size_t i = 0; i < set.files.size(); ++i) {
        out.files[i].kept = set.vectors[i].nb_set_bits();
        out.kept += out.files[i].kept;
    }
    return out.kept;
}

void record_written(SetSummary& out, const FileManager& set) {
    for (size_t i = 0; i < set.files.size(); ++i) out.files[i].written = set.files[i]->nb_valid_reads();
}

// The reads one stream of the set yields: its valid reads, at most
// max_reads of each file.
uint64_t streamed_by_a_pass(const FileManager& set, const RunSettings& s) {
    uint64_t total = 0;
    for (const auto& file : set.files)
        total += s.max_reads == 0 ? file->nb_valid_reads() : std::min(file->nb_valid_reads(), s.max_reads);
    return total;
}

std::string pass_one_header(const std::string& list_a, const std::string& list_b) {
    return std::string(long_rule) + "finding reads from {" + list_b + "} present in raw {" + list_a + "}\n" +
           long_rule;
}

std::string pass_two_header(const std::string& list_a, const std::string& list_b) {
    return std::string(long_rule) + "finding reads from {" + list_a + "} present in [reads from {" + list_b +
           "} present in raw {" + list_a + "}]\n" + long_rule;
}

std::string pass_three_header(const std::string& list_a, const std::string& list_b) {
    return std::string(long_rule) + "finding [reads from {" + list_b + "} present in raw {" + list_a +
           "}] present in [reads from {" + list_a + "} present in [reads from {" + list_b + "} present in raw {" +
           list_a + "}]]\n" + long_rule;
}

// Draws the stage of a pass: indexed is indexed, the other set searched.
void pass_stage(const RunSettings& s, Sets& sets, const char* label, const FileManager& indexed) {
    const bool a_indexed = &indexed == &sets.a;
    sets.progress.stage(label, {a_indexed ? "indexing" : "searching", streamed_by_a_pass(sets.a, s)},
                        {a_indexed ? "searching" : "indexing", streamed_by_a_pass(sets.b, s)}, !a_indexed);
}

// The filter of both sets; returns the valid reads of A and of B after it.
// Under a mate rule the counts printed are those after pairing.
std::pair<uint64_t, uint64_t> filter_sets(const RunSettings& s, Sets& sets) {
    say(std::string("\n") + long_rule + "filter reads\n" + long_rule);
    sets.progress.stage("filter", {"filtering", streamed_by_a_pass(sets.a, s)},
                        {"filtering", streamed_by_a_pass(sets.b, s)});
    const clock_t filter_start = clock();
    say("Filter reads from A : ");
    const unsigned threads = s.threads != 0 ? s.threads : available_cores();
    uint64_t kept = filter_with_workers(sets.a, s.min_length, s.max_n, s.min_shannon, threads - 1);
    if (s.mates != MateRule::none) kept = nb_valid_reads_of(sets.a);
    say(std::to_string(kept) + " valid reads\nFilter reads from B : ");
    kept = filter_with_workers(sets.b, s.min_length, s.max_n, s.min_shannon, threads - 1);
    if (s.mates != MateRule::none) kept = nb_valid_reads_of(sets.b);
    say(std::to_string(kept) + " valid reads\n");
    say("Filter time: " + seconds_text(static_cast<uint64_t>(clock() - filter_start)) + " s\n");
    return {nb_valid_reads_of(sets.a), nb_valid_reads_of(sets.b)};
}

// Passes 2 and 3 on the sets as pass 1 left them; returns the counts of
// passes 2 and 3 that the score adds up. Under a mate rule they are the
// reads kept after pairing.
std::pair<uint64_t, uint64_t> passes_two_and_three(const RunSettings& s, Sets& sets, RunSummary& summary,
                                                   PresenceBitmap& bitmap) {
    FileManager& a = sets.a;
    FileManager& b = sets.b;
    const unsigned workers = summary.threads - 1;
    PassCounts* counts = summary.passes;

    // Pass 2: A searched in what is left of B; A's marks are its result.
    say(pass_two_header(sets.list_a, sets.list_b));
    pass_stage(s, sets, "pass 2", b);
    set_memory_use("comparison pass 2");
    uint64_t count_pass2 = compare(b, a, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, workers, &counts[1]);
    // A's read files hold these marks: begun before any result appears.
    if (sets.writers != nullptr) {
        a.combine_mates();
        sets.writers->start_early(a, true);
    }
    set_memory_use("writing the vector files");
    a.save_bv(s.output_dir, b.name);
    const uint64_t kept_a = record_kept(summary.set_a, a);
    a.apply_bv_on_files();
    a.rewind();
    b.rewind();

    // Pass 3: what is left of B searched in what is left of A. Only the
    // vectors record it; B's files keep the reads of pass 1.
    say(pass_three_header(sets.list_a, sets.list_b));
    pass_stage(s, sets, "pass 3", a);
    set_memory_use("comparison pass 3");
    uint64_t count_pass3 = compare(a, b, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, workers, &counts[2]);
    set_memory_use("writing the vector files");
    b.save_bv(s.output_dir, a.name);
    const uint64_t kept_b = record_kept(summary.set_b, b);

    if (s.mates != MateRule::none) {
        count_pass2 = kept_a;
        count_pass3 = kept_b;
    }
    return {count_pass2, count_pass3};
}

// The three passes; returns the counts of passes 2 and 3.
std::pair<uint64_t, uint64_t> run_passes(const RunSettings& s, Sets& sets, RunSummary& summary) {
    FileManager& a = sets.a;
    FileManager& b = sets.b;
    // The index memory of the three passes, kept from one batch and pass to
    // the next (cleared by compare) and given back once they are over.
    PresenceBitmap bitmap;

    // Pass 1: B searched in A; B keeps the reads found.
    say(pass_one_header(sets.list_a, sets.list_b));
    pass_stage(s, sets, "pass 1", a);
    set_memory_use("comparison pass 1");
    compare(a, b, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, summary.threads - 1, &summary.passes[0]);
    b.apply_bv_on_files();
    if (sets.writers != nullptr) sets.writers->start_early(b);  // B's read files hold these reads
    a.rewind();
    b.rewind();

    const auto counts = passes_two_and_three(s, sets, summary, bitmap);
    bitmap.release();  // the passes are over: give the index memory back
    return counts;
}

void write_read_files(const RunSettings& s, Sets& sets, RunSummary& summary, Progress& progress) {
    if (!s.write_reads) return;
    record_written(summary.set_a, sets.a);
    record_written(summary.set_b, sets.b);
    set_memory_use("writing the read files");
    // Writers made here have begun nothing during the passes.
    std::unique_ptr<ResultWriters> own;
    if (sets.writers == nullptr) own = std::make_unique<ResultWriters>(s, summary.threads, sets.a, sets.b);
    ResultWriters& writers = sets.writers != nullptr ? *sets.writers : *own;
    writers.write_all([&](uint64_t done, uint64_t total) { progress.work("writing result files", done, total); });
}

// The files of both sets added, and the sets checked.
void add_sets(const RunSettings& s, FileManager& a, FileManager& b) {
    a.mates = b.mates = s.mates;
    set_memory_use("reading the input files");
    set_reading_threads(s.threads);
    {
        // The compressed files are counted a few at once while they are
        // opened one after another.
        std::vector<std::string> paths;
        for (const auto* files : {&s.files_a, &s.files_b})
            for (const auto& entry : *files) paths.push_back(entry.first);
        const CountAhead ahead(paths, std::min(reading_threads(), 4u));
        add_files(a, s.files_a);
        add_files(b, s.files_b);
    }

    // addFile with a vector file skips a file it cannot open or recognise;
    // a set left with no file at all has nothing to compare.
    if (a.files.empty()) die("No usable file in read set A\n");
    if (b.files.empty()) die("No usable file in read set B\n");
    a.check_mates("A");
    b.check_mates("B");
}

// The end of the report (result files, log, times, score) and the summary
// file when one is asked for.
void report_results(const RunSettings& s, const Sets& sets, RunSummary& summary, const std::string& log_path,
                    double score, clock_t start, std::chrono::steady_clock::time_point wall_start) {
    say("Results are in\n");
    print_result_lines(s, s.files_a, sets.b.name);
    say("and\n");
    print_result_lines(s, s.files_b, sets.a.name);
    say("\nLog file is in\n\t" + log_path + "\n");
    const uint64_t ticks = static_cast<uint64_t>(clock() - start);
    say("-------------------------------------------\nTotal time: " + seconds_text(ticks) + " s\n");

    const std::string score_text = format_score(score);
    say("Similarity score between {" + sets.list_b + "} and {" + sets.list_a + "}: " + score_text + "%\n\n");

    if (!s.summary_path.empty()) {
        RunSummary& r = summary;
        r.score_text = score_text;
        r.output_dir = s.output_dir;
        r.log_path = log_path;
        r.cpu_seconds = static_cast<double>(ticks) / CLOCKS_PER_SEC;
        r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        set_memory_use("the summary");
        write_file_atomically(s.summary_path, summary_json(s, r));
    }
}

}  // namespace run_steps

using namespace run_steps;

int run(RunSettings& s, clock_t start) {
    if (!s.b_sets.empty()) return run_b_sets(s, start);
    const auto wall_start = std::chrono::steady_clock::now();
    check_summary_path(s);
    // Counting the files, the filter, the passes and the writing alike.
    if (s.threads != 0) limit_threads(s.threads);
    std::unique_ptr<FileManager> set_a = make_set(s.max_reads);
    std::unique_ptr<FileManager> set_b = make_set(s.max_reads);
    FileManager& a = *set_a;
    FileManager& b = *set_b;
    add_sets(s, a, b);

    RunSummary summary;
    summary.threads = available_cores();
    start_set_summary(summary.set_a, a, s.files_a);
    start_set_summary(summary.set_b, b, s.files_b);

    if (s.log_dir.empty()) s.log_dir.push_back('.');  // not = ".": a false -Wrestrict of GCC 12
    const std::string log_path = s.log_dir + "/" + a.name + "_VS_" + b.name + ".log";
    if (s.output_dir.empty()) s.output_dir = folder_of_smallest_path(s.files_a);
    // Before the log is created and before the filter reads anything: no
    // result may replace an input or another result, and each must be
    // writable.
    check_result_paths(s, a, b, log_path);

    std::FILE* log = std::fopen(log_path.c_str(), "w");
    if (log == nullptr) say("Cannot open file " + log_path + " for writing\n");

    write_log_header(log, s, b.name, nb_valid_reads_of(b));

    Progress progress(s.progress);
    progress.watch(a, "A");
    progress.watch(b, "B");
    ResultWriters writers(s, summary.threads, a, b);
    Sets sets{a, b, list_of(a), list_of(b), progress, &writers};
    set_memory_use("the read filter");
    const auto [valid_a, valid_b] = filter_sets(s, sets);
    record_filter(summary.set_a, a);
    record_filter(summary.set_b, b);

    const auto [count_pass2, count_pass3] = run_passes(s, sets, summary);

    if (log != nullptr) std::fclose(log);

    say("\n-------------------------------------------\nCOMPUTATION DONE FOR {" + sets.list_a + "} VS {" +
        sets.list_b + "}\nWriting result files (may be long)\n");
    write_read_files(s, sets, summary, progress);
    progress.finish();

    const double score = static_cast<double>(count_pass2 + count_pass3) * 100.0 / static_cast<double>(valid_a + valid_b);
    report_results(s, sets, summary, log_path, score, start, wall_start);
    return 0;
}

