// Set A against the many sets B of a --b-sets file.
//
// Each pair gives what the run of its own (-b, -o, -l, --summary from its
// line) gives: its vector files, read files, log, summary and report. Set A
// is built and filtered once; every set B is built and filtered up front;
// pass 1 indexes each batch of A once and searches every set B against it.
// Then, pair after pair, with one bitmap for all: A is given back its valid
// reads of after the filter, passes 2 and 3 run, and the pair's results and
// report are written, complete before the next pair starts.
//
// The report of a pair is the text its own run prints after its command
// line, preceded by the "file B: " lines its -b would print: what comes
// before the pair's turn (the warnings of adding its files, the filter, pass
// 1) is kept and printed at its turn. A set B that cannot be built or
// filtered fails its pair only: the pairs before it are complete, and at its
// turn the run prints what its own run would have and ends with status 1.
#include "driver.h"

#include "base.h"
#include "filter.h"
#include "result_writers.h"
#include "run_steps.h"
#include "seqfile.h"

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace run_steps;

namespace {

struct Pair {
    const BSet* line = nullptr;
    RunSettings settings;  // those of the pair's own run
    std::unique_ptr<FileManager> b;
    std::string head;     // the pair's report before its log is opened
    std::string body;     // from the filter to the end of pass 1
    std::string failure;  // the message its own run would end with; empty: none
    bool failed_in_filter = false;  // that run would have written its log header first
    uint64_t b_reads = 0;           // valid reads of B before the filter, for the log
    std::string log_path;
    uint64_t valid_b = 0;
    uint64_t filter_ticks = 0;  // of B
    RunSummary summary;
};

// Runs step; a failure (die) is kept as the pair's and ends nothing.
template <class Step>
bool kept_failure(Pair& pair, Step&& step) {
    try {
        const FailuresReturned returned;
        step();
        return true;
    } catch (const FatalError& failure) {
        pair.failure = failure.message;
        return false;
    }
}

RunSettings pair_settings(const RunSettings& s, const BSet& line) {
    RunSettings p = s;
    p.b_sets.clear();
    p.b_sets_path.clear();
    p.files_b = line.files;
    p.output_dir = line.output_dir.empty() ? folder_of_smallest_path(s.files_a) : line.output_dir;
    p.log_dir = line.log_dir.empty() ? std::string(".") : line.log_dir;
    p.summary_path = line.summary_path;
    return p;
}

// Adds the files of B, the pair's warnings kept in its report.
void build_b(Pair& pair, const RunSettings& s) {
    pair.b = make_set(s.max_reads);
    FileManager& b = *pair.b;
    b.mates = s.mates;
    b.kept_warnings = &pair.head;
    const bool built = kept_failure(pair, [&] { add_files(b, pair.line->files); });
    b.kept_warnings = nullptr;
    if (!built) pair.b.reset();
}

// The checks a run makes once both sets are added, in its order: a set
// without a file, then the mates of A and of B.
void check_sets(Pair& pair, const FileManager& a) {
    if (!pair.failure.empty()) return;
    const bool checked = kept_failure(pair, [&] {
        if (a.files.empty()) die("No usable file in read set A\n");
        if (pair.b->files.empty()) die("No usable file in read set B\n");
        a.check_mates("A");
        pair.b->check_mates("B");
    });
    if (!checked) pair.b.reset();
}

// The pairs up to the first that fails: the run ends there.
void drop_after_failure(std::vector<Pair>& pairs) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].failure.empty()) continue;
        pairs.resize(i + 1);
        return;
    }
}

// The filter of A, done once; printed in every pair's report.
struct FilterA {
    uint64_t kept = 0;   // the count its line prints
    uint64_t ticks = 0;
    uint64_t valid = 0;  // valid reads after it
};

std::string filter_header() {
    return std::string("\n") + long_rule + "filter reads\n" + long_rule + "Filter reads from A : ";
}

void filter_b(Pair& pair, const RunSettings& s, const FilterA& fa, unsigned threads) {
    FileManager& b = *pair.b;
    pair.body = filter_header() + std::to_string(fa.kept) + " valid reads\nFilter reads from B : ";
    const clock_t t0 = clock();
    uint64_t kept = 0;
    const bool filtered = kept_failure(pair, [&] {
        kept = filter_with_workers(b, s.min_length, s.max_n, s.min_shannon, threads - 1);
    });
    if (!filtered) {
        pair.failed_in_filter = true;
        pair.b.reset();
        return;
    }
    if (s.mates != MateRule::none) kept = nb_valid_reads_of(b);
    pair.filter_ticks = static_cast<uint64_t>(clock() - t0);
    pair.valid_b = nb_valid_reads_of(b);
    pair.body += std::to_string(kept) + " valid reads\nFilter time: " + seconds_text(fa.ticks + pair.filter_ticks) +
                 " s\n";
    record_filter(pair.summary.set_b, b);
}

// Pass 1 of every pair that has a set B: each batch of A indexed once.
void pass_one(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs, PresenceBitmap& bitmap,
              Progress& progress, unsigned threads) {
    std::vector<ReadStream*> queried;
    uint64_t searched = 0;
    for (Pair& p : pairs) {
        if (!p.b) continue;
        queried.push_back(p.b.get());
        searched += streamed_by_a_pass(*p.b, s);
    }
    if (queried.empty()) return;
    progress.stage("pass 1", {"indexing", streamed_by_a_pass(a, s)}, {"searching", searched});
    set_memory_use("comparison pass 1");
    const std::vector<PassReport> reports =
        compare_sets(a, queried, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, threads - 1);
    size_t next = 0;
    const std::string list_a = list_of(a);
    for (Pair& p : pairs) {
        if (!p.b) continue;
        const PassReport& report = reports[next++];
        p.body += pass_one_header(list_a, list_of(*p.b)) + report_text(report);
        p.summary.passes[0] = report.counts;
        p.b->apply_bv_on_files();
        p.b->rewind();
    }
    a.rewind();
}

std::FILE* open_log(const Pair& pair) {
    std::FILE* log = std::fopen(pair.log_path.c_str(), "w");
    if (log == nullptr) say("Cannot open file " + pair.log_path + " for writing\n");
    write_log_header(log, pair.settings, pair.summary.set_b.name, pair.b_reads);
    return log;
}

// A pair whose set B could not be built or filtered: what its own run
// would print, its log if that run had written it, and the end.
[[noreturn]] void fail_pair(const Pair& pair) {
    say(pair.head);
    if (pair.failed_in_filter) {
        std::FILE* log = open_log(pair);
        if (log != nullptr) std::fclose(log);
        say(pair.body);
    }
    die(pair.failure);
}

// A's files given back the valid reads they had after the filter.
void restore(FileManager& a, const std::vector<BooleanVector>& after_filter) {
    for (size_t i = 0; i < a.files.size(); ++i) a.files[i]->apply_bv(after_filter[i]);
    a.rewind();
}

struct Run {
    FileManager& a;
    const FilterA& filter_a;
    PresenceBitmap& bitmap;
    Progress& progress;
    clock_t start;
    std::chrono::steady_clock::time_point wall_start;
};

void run_pair(Run& run, Pair& pair, bool last) {
    if (!pair.failure.empty()) fail_pair(pair);
    const RunSettings& ps = pair.settings;
    FileManager& a = run.a;
    FileManager& b = *pair.b;
    say(pair.head);
    std::FILE* log = open_log(pair);
    say(pair.body);
    run.progress.watch(b, "B");
    // B's read files hold its reads of pass 1, final since then.
    ResultWriters writers(ps, pair.summary.threads, a, b);
    writers.start_early(b);
    Sets sets{a, b, list_of(a), list_of(b), run.progress, &writers};
    const auto [count_pass2, count_pass3] = passes_two_and_three(ps, sets, pair.summary, run.bitmap);
    if (log != nullptr) std::fclose(log);

    say("\n-------------------------------------------\nCOMPUTATION DONE FOR {" + sets.list_a + "} VS {" +
        sets.list_b + "}\nWriting result files (may be long)\n");
    write_read_files(ps, sets, pair.summary, run.progress);
    if (last) run.progress.finish();
    const uint64_t valid = run.filter_a.valid + pair.valid_b;
    const double score = static_cast<double>(count_pass2 + count_pass3) * 100.0 / static_cast<double>(valid);
    report_results(ps, sets, pair.summary, pair.log_path, score, run.start, run.wall_start);
}

// Every pair's log path and the start of its summary; then every result
// path checked before anything is written.
void prepare_pairs(const RunSettings& s, const FileManager& a, std::vector<Pair>& pairs) {
    std::vector<RunSettings> settings;
    std::vector<const FileManager*> sets_b;
    std::vector<std::string> log_paths;
    for (Pair& p : pairs) {
        p.summary.threads = available_cores();
        start_set_summary(p.summary.set_a, a, s.files_a);
        if (p.b) {
            p.b_reads = nb_valid_reads_of(*p.b);
            start_set_summary(p.summary.set_b, *p.b, p.settings.files_b);
            p.log_path = p.settings.log_dir + "/" + a.name + "_VS_" + p.b->name + ".log";
        }
        settings.push_back(p.settings);
        sets_b.push_back(p.b.get());
        log_paths.push_back(p.log_path);
    }
    check_b_sets_result_paths(s, a, settings, sets_b, log_paths);
}

// Both sets of every pair added and checked; the run ends here when set A
// is at fault, as the first pair's run would.
std::unique_ptr<FileManager> build_sets(const RunSettings& s, std::vector<Pair>& pairs) {
    set_memory_use("reading the input files");
    set_reading_threads(s.threads);
    std::vector<std::string> paths;
    for (const auto& entry : s.files_a) paths.push_back(entry.first);
    for (const BSet& line : s.b_sets)
        for (const auto& entry : line.files) paths.push_back(entry.first);
    const CountAhead ahead(paths, std::min(reading_threads(), 4u));

    std::unique_ptr<FileManager> a = make_set(s.max_reads);
    a->mates = s.mates;
    std::string a_warnings;
    a->kept_warnings = &a_warnings;
    Pair& first = pairs.front();
    if (!kept_failure(first, [&] { add_files(*a, s.files_a); })) die(first.head + a_warnings + first.failure);
    a->kept_warnings = nullptr;
    for (Pair& p : pairs) {
        p.head += a_warnings;
        build_b(p, s);
        check_sets(p, *a);
        if (!p.failure.empty()) break;  // the run ends at this pair
    }
    drop_after_failure(pairs);
    return a;
}

// The filter of A and of every set B; the run ends at A's failure, as the
// first pair's would (after that pair's log header).
FilterA filter_sets(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs, unsigned threads) {
    set_memory_use("the read filter");
    FilterA fa;
    if (!pairs.front().failure.empty()) return fa;
    const clock_t t0 = clock();
    Pair& first = pairs.front();
    if (!kept_failure(first, [&] { fa.kept = filter_with_workers(a, s.min_length, s.max_n, s.min_shannon, threads - 1); })) {
        first.failed_in_filter = true;
        first.body = filter_header();
        fail_pair(first);
    }
    fa.ticks = static_cast<uint64_t>(clock() - t0);
    if (s.mates != MateRule::none) fa.kept = nb_valid_reads_of(a);
    fa.valid = nb_valid_reads_of(a);
    for (Pair& p : pairs) {
        if (!p.b) break;
        record_filter(p.summary.set_a, a);
        filter_b(p, s, fa, threads);
    }
    drop_after_failure(pairs);
    return fa;
}

// Every set B stays open from its building to the end of its pair, so
// the run holds a descriptor for every input file at once, and some more
// for the log, the results and the workers. The soft limit is raised to
// what that needs when the hard limit allows; otherwise the run is refused
// before anything is opened (it would fail later on a file, a log or a
// result it cannot open).
constexpr rlim_t kSpareDescriptors = 64;

void check_open_files(const RunSettings& s) {
    rlim_t files = s.files_a.size();
    for (const BSet& line : s.b_sets) files += line.files.size();
    const rlim_t needed = files + kSpareDescriptors;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return;
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    if (limit.rlim_cur >= needed) return;
    die("Error, --b-sets " + s.b_sets_path + " and -a give " + std::to_string(files) +
        " input files, open together until their pairs, but a process may open only " +
        std::to_string(limit.rlim_cur) + " files (ulimit -n): split the list\n");
}

}  // namespace

int run_b_sets(RunSettings& s, clock_t start) {
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<Pair> pairs(s.b_sets.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        pairs[i].line = &s.b_sets[i];
        pairs[i].settings = pair_settings(s, s.b_sets[i]);
        for (const std::string& path : s.b_sets[i].paths) pairs[i].head += "file B: " + path + "\n";
        check_summary_path(pairs[i].settings);
    }
    check_open_files(s);
    // Counting the files, the filter, the passes and the writing alike.
    if (s.threads != 0) limit_threads(s.threads);
    const unsigned threads = s.threads != 0 ? s.threads : available_cores();
    std::unique_ptr<FileManager> set_a = build_sets(s, pairs);
    FileManager& a = *set_a;
    prepare_pairs(s, a, pairs);

    Progress progress(s.progress);
    progress.watch(a, "A");
    for (Pair& p : pairs)
        if (p.b) progress.watch(*p.b, "B");
    const FilterA filter_a = filter_sets(s, a, pairs, threads);
    std::vector<BooleanVector> a_after_filter;
    for (const auto& file : a.files) a_after_filter.push_back(file->get_bv());

    // One bitmap for every pass of every pair: cleared, never mapped again.
    PresenceBitmap bitmap;
    pass_one(s, a, pairs, bitmap, progress, threads);
    Run run{a, filter_a, bitmap, progress, start, wall_start};
    for (size_t i = 0; i < pairs.size(); ++i) {
        restore(a, a_after_filter);
        run_pair(run, pairs[i], i + 1 == pairs.size());
        pairs[i].b.reset();  // its files closed, its vectors freed
    }
    bitmap.release();
    return 0;
}
