// The run: set A against a list of sets B, one pair per set B. A run with
// -b is a list of one pair; --b-sets gives one pair per line of its file.
//
// Each pair gives what a run of its own (its -b, -o, -l, --summary) gives:
// its vector files, read files, log, summary and report. Set A is built and
// filtered once; every set B is built and filtered up front; pass 1 indexes
// each batch of A once and searches every set B against it. Then, pair
// after pair, with one bitmap for all: A is given back its valid reads of
// after the filter, passes 2 and 3 run, and the pair's results and report
// are written, complete before the next pair starts. A pair's results (its
// vector files, read files, log, summary, and with the last pair the table
// of scores) are written under temporary names and appear together at the
// end of the pair (ResultBatch): a run that fails or is stopped before
// leaves the earlier results of the pair as they were. The table of scores
// spans the pairs: once the first of several pairs has new results, an
// earlier table is removed with them.
//
// The first pair's report is written as the run goes; a later pair keeps
// its text (the filter, pass 1) for its turn (see report.h). A set B that cannot be built or filtered fails its
// pair only: the pairs before it are complete, and at its turn the run
// writes what its own run would have and ends with status 1.
#include "driver.h"

#include "base.h"
#include "chance_check.h"
#include "file_manager.h"
#include "filter.h"
#include "kmer.h"
#include "progress.h"
#include "report.h"
#include "result_writers.h"
#include "scores.h"
#include "seqfile.h"
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using report::list_of;

namespace {

// Input files opened at once: each compressed one is inflated whole by one
// thread to be counted, so a few at once shorten the opening of a run of
// several (see bench/RESULTS.md).
constexpr unsigned kFilesOpenedAtOnce = 4;

struct Pair {
    BSet line;             // its set B, folders and summary as given
    RunSettings settings;  // those of the pair's own run
    PairReport report;
    std::unique_ptr<FileManager> b;
    std::string failure;  // the message its own run would end with; empty: none
    std::string log_path;
    uint64_t b_reads = 0;  // valid reads of B before the filter, for the log
    uint64_t valid_b = 0;
    // With --depth: the depth both sets are sampled to (0: none), and that
    // of A alone (0: all of A's valid reads, as the filter left them).
    uint64_t depth = 0;
    uint64_t a_depth = 0;
    uint64_t valid_a = 0;  // A's valid reads in this pair's passes
    RunSummary summary;
};

void start_set_summary(SetSummary& out, const FileManager& set, const std::map<std::string, std::string>& files) {
    out.name = set.name();
    for (size_t i = 0; i < set.nb_files(); ++i) {
        FileSummary f;
        f.path = set.paths()[i];
        const std::string& bvpath = files.at(f.path);
        if (!bvpath.empty()) f.restriction = bvpath;
        f.reads = set.file(i).get_nb_reads();
        out.files.push_back(std::move(f));
    }
}

void record_filter(SetSummary& out, const FileManager& set) {
    for (size_t i = 0; i < set.nb_files(); ++i) out.files[i].valid_after_filter = set.file(i).nb_valid_reads();
    out.valid_after_filter = set.nb_valid_reads();
}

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

// Without -o, the results go to the folder of the smallest path of set A,
// as that path writes it.
std::string folder_of_smallest_path(const std::map<std::string, std::string>& files) {
    const std::string& smallest = files.begin()->first;
    const size_t slash = smallest.rfind('/');
    return slash == std::string::npos ? std::string(".") : smallest.substr(0, slash);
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

// The pairs of the run: the one set B of -b (its "file B: " lines are
// written as the command line is read), or the lines of --b-sets.
std::vector<Pair> make_pairs(const RunSettings& s) {
    std::vector<BSet> lines = s.b_sets;
    if (lines.empty()) lines.push_back({0, s.output_dir, s.log_dir, s.summary_path, s.files_b, {}, s.name_b, {}});
    std::vector<Pair> pairs(lines.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        p.line = std::move(lines[i]);
        p.settings = pair_settings(s, p.line);
        p.report = PairReport(i == 0, !p.line.report_path.empty());
        for (const std::string& path : p.line.paths) p.report.say("file B: " + path + "\n");
        check_summary_path(p.settings);
        check_text_result_path(p.settings, p.line.report_path, "report");
    }
    return pairs;
}

std::unique_ptr<FileManager> make_set(const RunSettings& s, unsigned threads) {
    return std::make_unique<FileManager>(s.mates, s.max_reads.value_or(FileManager::kAllReads), threads);
}

// The files of a set in the order they are added: that of their paths.
void list_inputs(const std::map<std::string, std::string>& files, std::vector<InputFile>& list) {
    for (const auto& [path, bvpath] : files) list.push_back({path, bvpath});
}

// Adds the files to the set, as the opening hands them over in the order of
// list_inputs; a file that cannot be used ends the run. A name given
// (--name-a, --name-b, a list's ,name=) replaces the one the files make, so
// that it names the set in the result names of the other set, the log, the
// summary and the scores.
void add_files(FileManager& set, const std::map<std::string, std::string>& files, const std::string& given_name,
               OrderedOpen& opening) {
    for (size_t i = 0; i < files.size(); ++i) set.add_opened(opening.take());
    if (!given_name.empty()) set.give_name(given_name);
}

// Adds the files of B; then the checks a run makes once both sets are
// added, in its order: a set without a file, then the mates of A and of B.
void build_b(Pair& pair, const RunSettings& s, unsigned threads, const FileManager& a, OrderedOpen& opening) {
    pair.b = make_set(s, threads);
    FileManager& b = *pair.b;
    const bool built = kept_failure(pair, [&] { add_files(b, pair.line.files, pair.line.name, opening); });
    const bool checked = built && kept_failure(pair, [&] {
        if (a.nb_files() == 0) die("No usable file in read set A\n");
        if (b.nb_files() == 0) die("No usable file in read set B\n");
        a.check_mates("A");
        b.check_mates("B");
    });
    if (!checked) pair.b.reset();
}

// Both sets of every pair added and checked, up to the first pair that
// fails (the run ends at its turn); the run ends here when set A is at
// fault, as the first pair's run would.
// The compressed files take the verdicts of rule as they are counted.
std::unique_ptr<FileManager> build_sets(const RunSettings& s, unsigned threads, std::vector<Pair>& pairs,
                                        const ReadFilter& rule) {
    set_memory_use("reading the input files");
    // Every file of the run, opened a few at once (a compressed one is
    // inflated whole to be counted) and added in the order of the run.
    std::vector<InputFile> inputs;
    list_inputs(s.files_a, inputs);
    for (const Pair& p : pairs) list_inputs(p.line.files, inputs);
    std::unique_ptr<FileManager> a = make_set(s, threads);
    OrderedOpen opening(std::move(inputs), std::min(threads, kFilesOpenedAtOnce), threads, a->names_to_digest(),
                        &rule);

    Pair& first = pairs.front();
    if (!kept_failure(first, [&] { add_files(*a, s.files_a, s.name_a, opening); })) die(first.failure);
    for (size_t i = 0; i < pairs.size(); ++i) {
        build_b(pairs[i], s, threads, *a, opening);
        if (pairs[i].failure.empty()) continue;
        pairs.resize(i + 1);  // the run ends at this pair
        break;
    }
    return a;
}

// Every pair's log path and the start of its summary; then every result
// path checked and locked before anything is written.
void prepare_pairs(const RunSettings& s, unsigned threads, uint64_t bitmap_bytes, const FileManager& a,
                   std::vector<Pair>& pairs, RunLocks& locks) {
    std::vector<PairResults> results;
    for (Pair& p : pairs) {
        p.summary.threads = threads;
        p.summary.bitmap_bytes = bitmap_bytes;
        start_set_summary(p.summary.set_a, a, s.files_a);
        if (p.b) {
            p.b_reads = p.b->nb_valid_reads();
            start_set_summary(p.summary.set_b, *p.b, p.settings.files_b);
            p.log_path = p.settings.log_dir + "/" + a.name() + "_VS_" + p.b->name() + ".log";
        }
        results.push_back({&p.settings, p.b.get(), p.log_path, p.line.line, p.line.report_path});
    }
    check_result_paths(s, a, results);
    lock_other_results(s, results, locks);
}

// The log is a result like the others: it appears with the pair's vector
// and read files, so that a run that fails or is stopped before leaves the
// log of an earlier run as it was.
void write_log(const Pair& pair, ResultBatch& batch) {
    const std::string text = report::log_header(pair.settings, pair.summary.set_b.name, pair.b_reads);
    if (!write_result(pair.log_path, text, &batch))
        die("Error, cannot write log file " + pair.log_path + ": " + std::strerror(errno) + "\n");
}

[[noreturn]] void fail_pair(Pair& pair);

// The filter of A, done once; written in every pair's report.
struct FilterA {
    uint64_t kept = 0;  // the count its line writes
    uint64_t ticks = 0;
    uint64_t valid = 0;  // valid reads after it
};

// Under a mate rule the counts written are those after pairing.
uint64_t filter_set(FileManager& set, const RunSettings& s, const ReadFilter& rule, unsigned threads) {
    const uint64_t kept = filter_with_workers(set, rule, threads - 1);
    return s.mates != MateRule::none ? set.nb_valid_reads() : kept;
}

// 0 when some valid read of the set, as a pass streams them, is at least
// t * k bases long (at most one read streamed: the first long one ends the
// search); otherwise the number of valid reads, none of which can ever be
// found. A filter whose minimal length is t * k or more has settled it. The
// set is left rewound.
uint64_t none_findable(FileManager& set, const RunSettings& s) {
    const uint64_t needed = static_cast<uint64_t>(s.min_hits) * static_cast<uint64_t>(s.k);
    if (s.min_length >= 0 && static_cast<uint64_t>(s.min_length) >= needed) return 0;
    uint64_t reads = 0;
    for (const std::string* read = &set.get_next_read(); !read->empty(); read = &set.get_next_read()) {
        if (read->size() >= needed) {
            reads = 0;
            break;
        }
        ++reads;
    }
    set.rewind();
    return reads;
}

// Why a filtered set cannot be compared, empty when it can: it holds no
// valid read, or (unless anyway) none of them can ever be found. The run
// and --check alike refuse a set with it.
struct Refusal {
    const char* kind = nullptr;  // null, "no_valid_read" or "none_findable"
    std::string message;
};
Refusal filtered_set_refusal(FileManager& set, const RunSettings& s, const char* label, uint64_t before_filter,
                             bool anyway) {
    if (set.nb_valid_reads() == 0) return {"no_valid_read", report::no_valid_read(s, label, list_of(set), before_filter)};
    const uint64_t short_reads = anyway ? 0 : none_findable(set, s);
    if (short_reads == 0) return {};
    return {"none_findable", report::none_findable(s, label, list_of(set), short_reads)};
}

void filter_b(Pair& pair, const RunSettings& s, const ReadFilter& rule, const FilterA& fa, unsigned threads) {
    FileManager& b = *pair.b;
    const uint64_t before = streamed_by_a_pass(b, s);
    const clock_t t0 = clock();
    uint64_t kept = 0;
    if (!kept_failure(pair, [&] { kept = filter_set(b, s, rule, threads); })) {
        pair.b.reset();
        return;
    }
    const uint64_t ticks = static_cast<uint64_t>(clock() - t0);
    pair.valid_b = b.nb_valid_reads();
    pair.report.say(report::filter_b_done(kept, fa.ticks + ticks));
    record_filter(pair.summary.set_b, b);
    Refusal refusal;
    if (!kept_failure(pair, [&] { refusal = filtered_set_refusal(b, pair.settings, "B", before, s.run_anyway); })) {
        pair.b.reset();
        return;
    }
    if (refusal.kind != nullptr) {
        pair.failure = refusal.message;
        pair.b.reset();
    }
}

// The filter of A and of every set B; the run ends at A's failure, as the
// first pair's would.
FilterA filter_sets(const RunSettings& s, const ReadFilter& rule, FileManager& a, std::vector<Pair>& pairs,
                    Progress& progress, unsigned threads) {
    FilterA fa;
    if (!pairs.front().b) return fa;
    uint64_t b_total = 0;
    for (const Pair& p : pairs)
        if (p.b) b_total += streamed_by_a_pass(*p.b, s);
    set_memory_use("the read filter");
    pairs.front().report.say(report::filter_title());
    progress.stage("filter", {"filtering", streamed_by_a_pass(a, s)}, {"filtering", b_total});
    pairs.front().report.say(report::filter_a_start());
    const uint64_t before = streamed_by_a_pass(a, s);
    const clock_t t0 = clock();
    fa.kept = filter_set(a, s, rule, threads);
    fa.ticks = static_cast<uint64_t>(clock() - t0);
    fa.valid = a.nb_valid_reads();
    const Refusal a_refusal = filtered_set_refusal(a, s, "A", before, s.run_anyway);
    for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        if (!p.b) break;
        // As the first pair's run would, once its count is written.
        if (a_refusal.kind != nullptr) die(std::to_string(fa.kept) + " valid reads\n" + a_refusal.message);
        p.report.say((i == 0 ? std::string() : report::filter_title() + report::filter_a_start()) + report::filter_a_done(fa.kept));
        record_filter(p.summary.set_a, a);
        filter_b(p, s, rule, fa, threads);
        if (p.failure.empty()) continue;
        pairs.resize(i + 1);  // the run ends at this pair
        break;
    }
    return fa;
}

// --check's verdict on the sets as a run would filter them: the filter of A
// and then of each set B, in a run's order, silent; the first set a run
// would refuse after its filter (--run-anyway aside: --check says what a
// run without it would refuse, as it does of the chance matches).
Refusal refusal_of_filtered_sets(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs,
                                 const ReadFilter& rule, unsigned threads) {
    const uint64_t before_a = streamed_by_a_pass(a, s);
    filter_set(a, s, rule, threads);
    Refusal refusal = filtered_set_refusal(a, s, "A", before_a, false);
    for (size_t i = 0; i < pairs.size() && refusal.kind == nullptr; ++i) {
        Pair& p = pairs[i];
        if (!p.b) break;
        const uint64_t before_b = streamed_by_a_pass(*p.b, s);
        filter_set(*p.b, s, rule, threads);
        refusal = filtered_set_refusal(*p.b, p.settings, "B", before_b, false);
    }
    return refusal;
}

// --check: the prediction, then (unless it refuses) the filter and its
// refusals; the JSON object on standard output, its line (and a refusal's)
// on standard error, and the end of the process: status 1 when a run would
// be refused, else 0. A set B that cannot be used fails it as it fails the run.
[[noreturn]] void check_only(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs, const ChanceCheck& c,
                             const ReadFilter& rule) {
    for (Pair& p : pairs)
        if (!p.failure.empty()) fail_pair(p);
    Refusal refusal;
    if (c.refused)
        refusal = {"chance", chance_refusal(s, c)};
    else
        refusal = refusal_of_filtered_sets(s, a, pairs, rule, threads_of(s));
    const std::string json = chance_json(s, c, refusal.kind);
    std::fwrite(json.data(), 1, json.size(), stdout);
    if (std::fflush(stdout) != 0) die("Error, cannot write the prediction on standard output\n");
    // The line a run would print before the filter (the warning), or the
    // prediction when nothing is refused.
    if (c.over && !c.refused) report::say(chance_warning(s, c));
    if (refusal.kind != nullptr) die(refusal.message);
    if (!c.over) report::say(chance_under(s, c));
    std::exit(report::all_said() ? 0 : 1);
}

// The chance matches predicted for every pair whose set B was built.
ChanceCheck chance_of_pairs(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs, const ReadFilter& rule) {
    std::vector<FileManager*> sets_b;
    for (Pair& p : pairs) sets_b.push_back(p.b.get());
    return check_chance(s, a, sets_b, rule);
}

// A run over the refusal limit is refused before the filter (once its
// result paths are checked); one over the chance limit that runs (not
// refused, or with --run-anyway) is warned about in the first pair's report.
void check_chance_matches(const RunSettings& s, FileManager& a, std::vector<Pair>& pairs, const ReadFilter& rule) {
    const ChanceCheck c = chance_of_pairs(s, a, pairs, rule);
    if (!c.over) return;
    if (c.refused && !s.run_anyway) die(chance_refusal(s, c));
    pairs.front().report.say(chance_warning(s, c));
}

// The sample's counts, per file and for the set.
void record_sample(SetSummary& out, const FileManager& set) {
    for (size_t i = 0; i < set.nb_files(); ++i) out.files[i].sampled = set.file(i).nb_valid_reads();
    out.sampled = set.nb_valid_reads();
}

// The depths of each pair's sample (--depth N, or the smaller set's valid
// reads); a set B that holds more is sampled here. Set A is sampled, per
// depth, with its pass 1 (sampled_pass_one).
void sample_b_sets(const RunSettings& s, const FilterA& fa, std::vector<Pair>& pairs) {
    for (Pair& p : pairs) {
        p.valid_a = fa.valid;
        if (!p.b || !s.sampled()) continue;
        p.depth = s.depth_smaller ? std::min(fa.valid, p.valid_b) : s.depth;
        p.a_depth = p.depth < fa.valid ? p.depth : 0;
        set_memory_use("the sample");
        p.summary.depth = p.depth;
        p.valid_b = p.b->sample(p.depth, s.sample_seed());
        record_sample(p.summary.set_b, *p.b);
    }
}

// What the summary keeps of pass `index` (0 to 2).
void record_pass(RunSummary& summary, int index, const PassReport& pass) {
    summary.passes[index] = pass.counts;
    summary.index_fill[index] = pass.index_fill;
    summary.false_match[index] = pass.false_match;
}

// Pass 1 of a group of pairs that have a set B and search one set A: each
// batch of A indexed once. The report of `live` (the run's first pair, if
// in the group) is written as the run goes: its header before the work.
void pass_one(const RunSettings& s, FileManager& a, const std::vector<Pair*>& group, const Pair* live,
              PresenceBitmap& bitmap, Progress& progress, unsigned threads) {
    std::vector<ReadStream*> queried;
    uint64_t searched = 0;
    for (Pair* p : group) {
        queried.push_back(p->b.get());
        searched += streamed_by_a_pass(*p->b, s);
    }
    if (queried.empty()) return;
    const std::string list_a = list_of(a);
    if (group.front() == live) group.front()->report.say(report::pass_one_header(list_a, list_of(*live->b)));
    progress.stage("pass 1", {"indexing", streamed_by_a_pass(a, s)}, {"searching", searched});
    set_memory_use("comparison pass 1");
    const std::vector<PassReport> reports =
        compare_sets(a, queried, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, threads - 1);
    for (size_t i = 0; i < group.size(); ++i) {
        Pair& p = *group[i];
        const PassReport& pass = reports[i];
        const std::string list_b = list_of(*p.b);
        p.report.say((&p == live ? std::string() : report::pass_one_header(list_a, list_b)) + report_text(pass) +
                     report::pass_warnings(p.settings, {1, "B", list_b, list_a, true}, pass));
        record_pass(p.summary, 0, pass);
        p.b->keep_marked();  // B keeps the reads found
    }
    a.rewind();
}

// Set A as a pair's passes take it: its valid reads of after the filter,
// or their sample at the pair's depth.
void give_a_its_reads(const RunSettings& s, FileManager& a, const std::vector<BooleanVector>& after_filter,
                      const Pair& pair) {
    a.restore_valid_reads(after_filter);
    if (pair.a_depth != 0) a.sample(pair.a_depth, s.sample_seed());
}

// Pass 1 of every pair, once for each sample of A that the pairs take (one
// without --depth, or with --depth N): the pairs that take one sample
// share its batches. With --depth, each pair's report says, before its
// pass 1, what was sampled.
void sampled_pass_one(const RunSettings& s, FileManager& a, const std::vector<BooleanVector>& after_filter,
                      std::vector<Pair>& pairs, PresenceBitmap& bitmap, Progress& progress, unsigned threads) {
    const Pair* live = pairs.front().b ? &pairs.front() : nullptr;
    std::vector<bool> done(pairs.size(), false);
    for (size_t first = 0; first < pairs.size(); ++first) {
        if (done[first] || !pairs[first].b) continue;
        std::vector<Pair*> group;
        for (size_t i = first; i < pairs.size(); ++i) {
            if (done[i] || !pairs[i].b || pairs[i].a_depth != pairs[first].a_depth) continue;
            done[i] = true;
            group.push_back(&pairs[i]);
        }
        give_a_its_reads(s, a, after_filter, pairs[first]);
        for (Pair* p : group) {
            if (!s.sampled()) continue;
            p->valid_a = a.nb_valid_reads();
            record_sample(p->summary.set_a, a);
            p->report.say(report::depth_sample(s, p->depth, {p->summary.set_a.valid_after_filter, p->valid_a},
                                               {p->summary.set_b.valid_after_filter, p->valid_b}));
        }
        pass_one(s, a, group, live, bitmap, progress, threads);
    }
}

struct Sets {
    FileManager& a;
    FileManager& b;
    std::string list_a;
    std::string list_b;
    Progress& progress;
    ResultWriters& writers;  // the read files, from the passes on (see result_writers.h)
    PairReport& report;      // the pair's, whose turn it is
    ResultBatch& batch;      // the pair's results, which appear together
};

// The marks just written to the set's vector files; returns their total.
uint64_t record_kept(SetSummary& out, const std::vector<uint64_t>& marked) {
    out.kept = 0;
    for (size_t i = 0; i < marked.size(); ++i) {
        out.files[i].kept = marked[i];
        out.kept += marked[i];
    }
    return out.kept;
}

void record_written(SetSummary& out, const FileManager& set) {
    for (size_t i = 0; i < set.nb_files(); ++i) out.files[i].written = set.file(i).nb_valid_reads();
}

// Draws the stage of a pass: indexed is indexed, the other set searched.
void pass_stage(const RunSettings& s, Sets& sets, const char* label, const FileManager& indexed) {
    const bool a_indexed = &indexed == &sets.a;
    sets.progress.stage(label, {a_indexed ? "indexing" : "searching", streamed_by_a_pass(sets.a, s)},
                        {a_indexed ? "searching" : "indexing", streamed_by_a_pass(sets.b, s)}, !a_indexed);
}

// One compare of queried against indexed, its statistics and warnings
// written; returns the reads it marked.
uint64_t searched(const RunSettings& s, PresenceBitmap& bitmap, FileManager& indexed, FileManager& queried,
                  unsigned workers, const report::PassSides& sides, RunSummary& summary, PairReport& said) {
    const PassReport pass =
        compare_quietly(indexed, queried, bitmap, s.k, s.min_hits, s.max_kmers_in_bds, workers);
    said.say(report_text(pass) + report::pass_warnings(s, sides, pass));
    record_pass(summary, sides.pass - 1, pass);
    return pass.counts.shared;
}

// Passes 2 and 3 on the sets as pass 1 left them; returns the counts of
// passes 2 and 3 that the score adds up. Under a mate rule they are the
// reads kept after pairing.
std::pair<uint64_t, uint64_t> passes_two_and_three(const RunSettings& s, Sets& sets, RunSummary& summary,
                                                   PresenceBitmap& bitmap) {
    FileManager& a = sets.a;
    FileManager& b = sets.b;
    const unsigned workers = summary.threads - 1;

    // Pass 2: A searched in what is left of B; A's marks are its result.
    sets.report.say(report::pass_two_header(sets.list_a, sets.list_b));
    pass_stage(s, sets, "pass 2", b);
    set_memory_use("comparison pass 2");
    uint64_t count_pass2 = searched(s, bitmap, b, a, workers, {2, "A", sets.list_a, sets.list_b, true}, summary, sets.report);
    // A's read files hold these marks: begun before any result appears.
    const auto start_writers = [&](const FileManager& final_a) {
        sets.writers.start_early(final_a, true);
        set_memory_use("writing the vector files");
    };
    const uint64_t kept_a =
        record_kept(summary.set_a, a.end_pass({s.output_dir, b.name(), true, start_writers, &sets.batch}));
    b.rewind();

    // Pass 3: what is left of B searched in what is left of A. Only the
    // vectors record it; B's files keep the reads of pass 1.
    sets.report.say(report::pass_three_header(sets.list_a, sets.list_b));
    pass_stage(s, sets, "pass 3", a);
    set_memory_use("comparison pass 3");
    uint64_t count_pass3 = searched(s, bitmap, a, b, workers, {3, "B", sets.list_b, sets.list_a, false}, summary, sets.report);
    set_memory_use("writing the vector files");
    const uint64_t kept_b =
        record_kept(summary.set_b, b.end_pass({s.output_dir, a.name(), false, nullptr, &sets.batch}));

    if (s.mates != MateRule::none) {
        count_pass2 = kept_a;
        count_pass3 = kept_b;
    }
    return {count_pass2, count_pass3};
}

// The read files of both sets (nothing with --no-reads).
void write_read_files(const RunSettings& s, Sets& sets, RunSummary& summary) {
    if (!s.write_reads) return;
    record_written(summary.set_a, sets.a);
    record_written(summary.set_b, sets.b);
    set_memory_use("writing the read files");
    sets.writers.write_all(
        [&](uint64_t done, uint64_t total) { sets.progress.work("writing result files", done, total); }, sets.batch);
}

struct Run {
    const RunSettings& settings;  // of the whole run: its table of scores
    FileManager& a;
    const FilterA& filter_a;
    PresenceBitmap& bitmap;
    Progress& progress;
    clock_t start;
    std::chrono::steady_clock::time_point wall_start;
    std::vector<ScoreRow> scores;  // one line per pair done
};

// A text result that is replaced whole goes with the pair's other results;
// standard output, a device or a FIFO is written once they are in place.
bool with_the_results(const std::string& path) {
    return !path.empty() && !is_standard_output(path) && ResultFile::replaced_whole(path);
}

// The pair's summary, its times taken now.
std::string summary_text(const Run& run, Pair& pair, const std::string& score_text, uint64_t ticks) {
    const RunSettings& s = pair.settings;
    RunSummary& r = pair.summary;
    r.score_text = score_text;
    r.output_dir = s.output_dir;
    r.log_path = pair.log_path;
    r.cpu_seconds = static_cast<double>(ticks) / CLOCKS_PER_SEC;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.wall_start).count();
    set_memory_use("the summary");
    return summary_json(s, r);
}

// The pair's summary and, after the last pair, the table of scores: added
// to the batch, or written once it is committed (in_place). The first of
// several pairs removes an earlier table with its results: from then on it
// would give the counts of an earlier run beside this run's files.
void add_texts(Run& run, Pair& pair, bool first, bool last, const std::string& summary, ResultBatch& batch) {
    const std::string& summary_path = pair.settings.summary_path;
    if (with_the_results(summary_path)) write_file_atomically(summary_path, summary, &batch);
    const std::string& scores_path = run.settings.scores_path;
    if (!with_the_results(scores_path)) return;
    if (last) {
        set_memory_use("the scores");
        write_scores(scores_path, run.scores, &batch);
    } else if (first) {
        batch.remove(scores_path);
    }
}

// The pair's report, as standard error has it, in the file its line names.
void write_pair_report(const Pair& pair) {
    if (pair.line.report_path.empty()) return;
    set_memory_use("the report");
    write_text_result(pair.line.report_path, pair.report.recorded(), "report");
}

// A pair whose set B could not be built or filtered: what its own run
// would write, its report file ending with the failure, and the end. A
// report file that cannot be written is said after the failure.
[[noreturn]] void fail_pair(Pair& pair) {
    pair.report.take_turn();
    pair.report.add_to_record(pair.failure);
    try {
        const FailuresReturned returned;
        write_pair_report(pair);
    } catch (const FatalError& failure) {
        die(pair.failure + failure.message);
    }
    die(pair.failure);
}

void run_pair(Run& run, Pair& pair, bool first, bool last) {
    if (!pair.failure.empty()) fail_pair(pair);
    pair.report.take_turn();
    const RunSettings& ps = pair.settings;
    FileManager& a = run.a;
    FileManager& b = *pair.b;
    run.progress.watch(b, "B");
    ResultBatch batch;
    // B's read files hold its reads of pass 1, final since then.
    ResultWriters writers(ps, pair.summary.threads, a, b);
    writers.start_early(b);
    Sets sets{a, b, list_of(a), list_of(b), run.progress, writers, pair.report, batch};
    const auto [count_pass2, count_pass3] = passes_two_and_three(ps, sets, pair.summary, run.bitmap);

    sets.report.say(report::computation_done(sets.list_a, sets.list_b));
    write_read_files(ps, sets, pair.summary);
    write_log(pair, batch);
    if (last) run.progress.finish();
    const uint64_t valid = pair.valid_a + pair.valid_b;
    const double score = static_cast<double>(count_pass2 + count_pass3) * 100.0 / static_cast<double>(valid);
    const std::string score_text = format_score(score);
    run.scores.push_back({a.name(), b.name(), score_text, pair.valid_a, pair.summary.set_a.kept, pair.valid_b,
                          pair.summary.set_b.kept});
    const uint64_t ticks = static_cast<uint64_t>(clock() - run.start);
    const std::string summary = ps.summary_path.empty() ? std::string() : summary_text(run, pair, score_text, ticks);
    add_texts(run, pair, first, last, summary, batch);
    // The end of the report (result files, log, times, score): in the
    // pair's report file, which comes with its results, then said.
    const std::string ending = report::ending({ps, sets.a.name(), sets.b.name(), sets.list_a, sets.list_b,
                                               pair.log_path, ticks, score_text});
    const std::string& report_path = pair.line.report_path;
    if (with_the_results(report_path)) {
        set_memory_use("the report");
        write_text_result(report_path, pair.report.recorded() + ending, "report", &batch);
    }
    std::string failure;
    if (!batch.commit(failure)) die(failure);

    // Then what is written in place.
    pair.report.say(ending);
    if (!ps.summary_path.empty() && !with_the_results(ps.summary_path))
        write_file_atomically(ps.summary_path, summary);
    if (!report_path.empty() && !with_the_results(report_path)) write_pair_report(pair);
}

// Every set stays open from its building to the end of its pair (every
// set B of --b-sets too), so the run holds a descriptor for every input
// file at once, one for each lock it holds (lock_output_folders,
// lock_other_results), and some more for the log, the results and the
// workers. The soft limit is raised to what that needs when the hard limit
// allows; otherwise the run is refused before anything is opened (it would
// fail later on a file, a log or a result it cannot open).
constexpr rlim_t kSpareDescriptors = 64;

// The locks of the run, at most: one per output folder, and for each text
// result in another folder one of its own and one per such folder (folders
// told apart by their names here).
rlim_t locks_needed(const std::vector<Pair>& pairs) {
    std::set<std::string> outputs;
    for (const Pair& p : pairs) outputs.insert(p.settings.output_dir);
    std::set<std::string> others;
    rlim_t own = 0;
    for (const Pair& p : pairs) {
        std::vector<std::string> folders{p.settings.log_dir};
        for (const std::string* text : {&p.settings.summary_path, &p.line.report_path})
            if (!text->empty() && !is_standard_output(*text)) folders.push_back(folder_of(*text));
        for (const std::string& folder : folders) {
            if (outputs.count(folder) != 0) continue;
            others.insert(folder);
            ++own;
        }
    }
    return outputs.size() + others.size() + own + 2;  // the table of scores
}

void check_open_files(const RunSettings& s, const std::vector<Pair>& pairs) {
    rlim_t files = s.files_a.size() + s.files_b.size();
    for (const BSet& line : s.b_sets) files += line.files.size();
    const rlim_t needed = files + locks_needed(pairs) + kSpareDescriptors;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return;
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    if (limit.rlim_cur >= needed) return;
    if (s.b_sets_path.empty())
        die("Error, -a and -b give " + std::to_string(files) + " input files, open together, but a process may open "
            "only " + std::to_string(limit.rlim_cur) + " files (ulimit -n)\n");
    die("Error, --b-sets " + s.b_sets_path + " and -a give " + std::to_string(files) +
        " input files, open together until their pairs, but a process may open only " +
        std::to_string(limit.rlim_cur) + " files (ulimit -n): split the list\n");
}

}  // namespace

int run(RunSettings& s, clock_t start) {
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<Pair> pairs = make_pairs(s);
    check_open_files(s, pairs);
    // A second run into a folder is refused at once, before it reads its
    // inputs.
    // --check writes nothing and takes no lock.
    RunLocks locks;
    if (!s.check) {
        std::vector<const RunSettings*> settings;
        for (const Pair& p : pairs) settings.push_back(&p.settings);
        lock_output_folders(settings, locks);
    }
    // Counting the files, the filter, the passes and the writing alike.
    const unsigned threads = threads_of(s);
    // One bitmap for every pass of every pair: cleared, never mapped again.
    // Had before any input is read, so that a k too large for the memory is
    // refused at once, not after the counting and the filter.
    PresenceBitmap bitmap;
    if (!bitmap.allocate(s.k)) die(report::no_bitmap(s.k));
    // The filter's rule, given to the opening too: a compressed file judges
    // its reads while it is counted, and the filter then needs not read it.
    const ReadFilter rule(s.min_length, s.max_n, s.min_shannon);
    std::unique_ptr<FileManager> set_a = build_sets(s, threads, pairs, rule);
    FileManager& a = *set_a;
    // --check writes nothing and ends here: the result paths are the run's to check.
    if (s.check) check_only(s, a, pairs, chance_of_pairs(s, a, pairs, rule), rule);
    prepare_pairs(s, threads, bitmap.size(), a, pairs, locks);
    check_chance_matches(s, a, pairs, rule);

    Progress progress(s.progress);
    progress.watch(a, "A");
    for (Pair& p : pairs)
        if (p.b) progress.watch(*p.b, "B");
    const FilterA filter_a = filter_sets(s, rule, a, pairs, progress, threads);
    const std::vector<BooleanVector> a_after_filter = a.valid_reads();

    sample_b_sets(s, filter_a, pairs);
    sampled_pass_one(s, a, a_after_filter, pairs, bitmap, progress, threads);
    Run run{s, a, filter_a, bitmap, progress, start, wall_start, {}};
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].b) give_a_its_reads(s, a, a_after_filter, pairs[i]);
        run_pair(run, pairs[i], i == 0, i + 1 == pairs.size());
        pairs[i].b.reset();  // its files closed, its vectors freed
    }
    bitmap.release();
    // Once every pair is complete: a run that fails writes no table. One
    // replaced whole came with the last pair's results.
    if (!s.scores_path.empty() && !with_the_results(s.scores_path)) {
        set_memory_use("the scores");
        write_scores(s.scores_path, run.scores);
    }
    // Every result is written; a report that could not be (standard error
    // on a full disk) still fails the run.
    return report::all_said() ? 0 : 1;
}
