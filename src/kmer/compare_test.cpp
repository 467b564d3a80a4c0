#include "kmer.h"

#include "base.h"
#include "file_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// A FASTA file of the given sequences, one line each, in dir.
std::string write_fasta(const TempDir& dir, const std::string& name, const std::vector<std::string>& reads) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < reads.size(); ++i) out << ">r" << i << "\n" << reads[i] << "\n";
    return path;
}

// Counts the query phases: compare rewinds the queried set once per batch.
class CountingSet : public FileManager {
public:
    int rewinds = 0;
    void rewind() override {
        ++rewinds;
        FileManager::rewind();
    }
};

// The set's marks, file by file, as strings of 0 and 1.
std::vector<std::string> marks(const FileManager& set) {
    std::vector<std::string> out;
    for (size_t f = 0; f < set.nb_files(); ++f) {
        const BooleanVector& v = set.marks(f);
        std::string bits;
        for (uint64_t i = 0; i < v.size; ++i) bits += v.test_bit(i) ? '1' : '0';
        out.push_back(bits);
    }
    return out;
}

struct CompareRun {
    uint64_t result;
    std::string err;  // standard error with every time replaced by T
};

// Every "time: <number> s" of text with the number replaced by T.
std::string mask_times(const std::string& text) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find("time: ", from)) != std::string::npos;) {
        const size_t number = at + 6, unit = text.find(" s\n", number);
        if (unit == std::string::npos || unit == number ||
            text.find_first_not_of("0123456789.e+-", number) != unit)
            break;
        out.append(text, from, number - from).append("T");
        from = unit;
    }
    return out.append(text, from, std::string::npos);
}

// compare as a run calls it on this machine: a fresh bitmap, and a worker
// thread per further core.
uint64_t compare_here(ReadStream& indexed, ReadStream& queried, int k, int min_hits, uint64_t max_kmers) {
    const unsigned cores = available_cores();
    PresenceBitmap bitmap;
    return compare(indexed, queried, bitmap, k, min_hits, max_kmers, cores > 1 ? cores - 1 : 0);
}

CompareRun run_compare(FileManager& indexed, FileManager& queried, int k, int min_hits, uint64_t max_kmers) {
    testing::internal::CaptureStderr();
    const uint64_t result = compare_here(indexed, queried, k, min_hits, max_kmers);
    const std::string err = testing::internal::GetCapturedStderr();
    return {result, mask_times(err)};
}

std::string stats(uint64_t indexed, uint64_t searched, uint64_t shared) {
    std::string out = "[";
    out += std::to_string(indexed);
    out += " reads indexed, ";
    out += std::to_string(searched);
    out += " reads searched, ";
    out += std::to_string(shared);
    out += " reads shared]\nIndex time: T s\nQuery time: T s\nTotal time: T s\n";
    return out;
}

TEST(Compare, WorkedExampleK3) {
    struct Case {
        std::vector<std::string> indexed, queried;
        std::string marked;
    } const cases[] = {
        {{"ACGAC"}, {"ACGACG", "ACGA", "GTCGTNACG"}, "100"},
        {{"ACGACG"}, {"CGTCGT", "ACGA"}, "10"},
        {{"acgacg"}, {"cgtcgt", "ACGNACG", "ACNGACG"}, "110"},  // case alike; N between hits, N in one
    };
    for (const Case& c : cases) {
        TempDir dir;
        FileManager indexed, queried;
        indexed.addFile(write_fasta(dir, "i.fa", c.indexed));
        queried.addFile(write_fasta(dir, "q.fa", c.queried));
        const CompareRun run = run_compare(indexed, queried, 3, 2, 1000);
        const uint64_t shared = static_cast<uint64_t>(std::count(c.marked.begin(), c.marked.end(), '1'));
        EXPECT_EQ(run.result, shared);
        EXPECT_EQ(run.err, stats(c.indexed.size(), c.queried.size(), shared));
        EXPECT_EQ(marks(queried), std::vector<std::string>{c.marked});
    }
}

// Reads held in memory, one file of them, a mark per read: compare needs no
// files. Marks set on entry stay, are not searched again and not counted.
class MemoryReads : public ReadStream {
public:
    explicit MemoryReads(std::vector<std::string> reads, std::string marks = "")
        : reads_(std::move(reads)), marks_(marks.empty() ? std::string(reads_.size(), '0') : marks) {}

    std::string& get_next_read() override {
        if (next_ >= reads_.size()) {
            end_.clear();
            return end_;
        }
        current_ = reads_[next_++];
        return current_;
    }
    void rewind() override { next_ = 0; }
    ReadPosition position() const override { return {0, next_ - 1}; }
    bool marked(ReadPosition at) const override { return marks_[at.read] == '1'; }
    void mark(ReadPosition at) override { marks_[at.read] = '1'; }
    const std::string& marks() const { return marks_; }

private:
    std::vector<std::string> reads_;
    std::string marks_;
    std::string current_, end_;
    uint64_t next_ = 0;
};

TEST(Compare, ReadsInMemory) {
    struct Case {
        std::vector<std::string> indexed, queried;
        std::string marks_on_entry, marked;
        uint64_t max_kmers, shared;
    } const cases[] = {
        {{"ACGAC"}, {"ACGACG", "ACGA", "GTCGTNACG"}, "", "100", 1000, 1},
        {{"acgacg"}, {"cgtcgt", "ACGNACG", "ACNGACG"}, "", "110", 1000, 2},
        {{"ACGAC"}, {"ACGACG", "ACGA", "GTCGTNACG"}, "011", "111", 1000, 1},
        // One read per batch: ACG from the first, GAC from the second.
        {{"ACGTT", "TTGAC"}, {"ACGAC", "ACGACG"}, "", "01", 1, 1},
    };
    PresenceBitmap bitmap;
    for (const Case& c : cases) {
        for (unsigned workers : {0u, 2u}) {
            SCOPED_TRACE(c.marked + " " + std::to_string(workers));
            MemoryReads indexed(c.indexed), queried(c.queried, c.marks_on_entry);
            PassCounts counts;
            testing::internal::CaptureStderr();
            const uint64_t result = compare(indexed, queried, bitmap, 3, 2, c.max_kmers, workers, &counts);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, c.shared);
            EXPECT_EQ(queried.marks(), c.marked);
            EXPECT_EQ(counts.indexed, c.indexed.size());
            EXPECT_EQ(counts.searched, c.queried.size());
            EXPECT_EQ(counts.shared, c.shared);
        }
    }
}

// Three indexed reads of 10 windows each (k = 3, 12 bases); the queried set
// spans two files so that marks must land in the right vector.
TEST(Compare, BatchesCutAtTheLimitBeforeARead) {
    const std::vector<std::string> indexed_reads = {"AAAAAAAAAAAA", "CCCCCCCCCCCC", "GGGGGGGGGGGG"};
    struct Case {
        uint64_t max_kmers;
        int batches;
        std::string max_lines;
    } const cases[] = {
        {15, 2, ""},             // 20 inserted, then 10
        {19, 2, ""},             // passes 19 by one read
        {20, 2, "Max\n"},        // exactly 20, then 10
        {21, 1, ""},             // all 30 in one batch
        {30, 1, "Max\n"},
        {10, 3, "Max\nMax\nMax\n"},
        {1000000, 1, ""},
        {0, 1, ""},              // no limit: all 30 in one batch
    };
    for (const Case& c : cases) {
        TempDir dir;
        FileManager indexed;
        CountingSet queried;
        indexed.addFile(write_fasta(dir, "i.fa", indexed_reads));
        // TTT tests present once G is in (planes of AAA, CCC, GGG cover it);
        // TTTT has room for one hit only.
        queried.addFile(write_fasta(dir, "q1.fa", {"TTTTTTTT", "AAAAAA"}));
        queried.addFile(write_fasta(dir, "q2.fa", {"GGGGGG", "TTTT", "CCCAAACCC"}));
        const CompareRun run = run_compare(indexed, queried, 3, 2, c.max_kmers);
        EXPECT_EQ(queried.rewinds, c.batches) << c.max_kmers;
        EXPECT_EQ(run.err, c.max_lines + stats(3, 5, 4)) << c.max_kmers;
        EXPECT_EQ(run.result, 4u);
        EXPECT_EQ(marks(queried), (std::vector<std::string>{"11", "101"})) << c.max_kmers;
    }
}

TEST(Compare, HitsCountPerBatchAndMarksOnce) {
    // k = 7, one read of 16 bases (10 windows) per batch with the limit 10,
    // so every batch ends on "Max".
    const std::string r1 = "ACGTTGCATGCAGTCA", r2 = "TTGACCGATAGGCCAT", r3 = "GGCATTACCAGTTACG";
    struct Case {
        const char* name;
        std::vector<std::string> indexed;
        std::string query;
        int min_hits;
        uint64_t shared;
    } const cases[] = {
        {"one hit in each batch", {r1, r2}, r1.substr(0, 7) + r2.substr(0, 7), 2, 0},
        {"both hits in the second", {r1, r2}, r2.substr(0, 7) + "A" + r2.substr(7, 7), 2, 1},
        {"found in two batches", {r1, r3, r1}, r1, 2, 1},
        {"one hit each batch, min 1", {r1, r2}, r1.substr(0, 7) + r2.substr(0, 7), 1, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FileManager indexed, queried;
        indexed.addFile(write_fasta(dir, "i.fa", c.indexed));
        queried.addFile(write_fasta(dir, "q.fa", {c.query, "NNNNNNNNNNNNNN"}));
        const CompareRun run = run_compare(indexed, queried, 7, c.min_hits, 10);
        EXPECT_EQ(run.result, c.shared) << c.name;
        std::string max_lines;
        for (size_t i = 0; i < c.indexed.size(); ++i) max_lines += "Max\n";
        EXPECT_EQ(run.err, max_lines + stats(c.indexed.size(), 2, c.shared)) << c.name;
        EXPECT_EQ(marks(queried), std::vector<std::string>{c.shared ? "10" : "00"}) << c.name;
    }
}

TEST(Compare, MarksOnEntryStayAndAreNotCounted) {
    TempDir dir;
    FileManager indexed, queried;
    indexed.addFile(write_fasta(dir, "i.fa", {"ACGAC"}));
    queried.addFile(write_fasta(dir, "q.fa", {"ACGACG", "TTTTTT", "ACGACG", "GGGG"}));
    queried.mark({0, 0});  // would be found
    queried.mark({0, 1});  // would not
    const CompareRun run = run_compare(indexed, queried, 3, 2, 1000);
    EXPECT_EQ(run.result, 1u);
    EXPECT_EQ(run.err, stats(1, 4, 1));
    EXPECT_EQ(marks(queried), std::vector<std::string>{"1110"});
}

TEST(Compare, NothingToIndex) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> indexed;
        std::string err;
        int rewinds;
    } const cases[] = {
        {"no valid read", {"ACGTACGT", "ACGTACGT"}, stats(0, 0, 0), 0},
        {"all shorter than k", {"ACGT", "ACGTNACGT", "A"}, stats(3, 2, 0), 1},
    };
    for (const Case& c : cases) {
        FileManager indexed;
        CountingSet queried;
        indexed.addFile(write_fasta(dir, "i.fa", c.indexed));
        if (c.rewinds == 0) {
            indexed.keep_marked();  // zero marks: no read stays valid
        }
        queried.addFile(write_fasta(dir, "q.fa", {"ACGTACGT", "ACGTACGTACGT"}));
        testing::internal::CaptureStderr();
        const uint64_t result = compare_here(indexed, queried, 5, 1, 4);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0u) << c.name;
        EXPECT_EQ(queried.rewinds, c.rewinds) << c.name;
        EXPECT_EQ(marks(queried), std::vector<std::string>{"00"}) << c.name;
        if (c.rewinds == 0)
            EXPECT_EQ(err, "[0 reads indexed, 0 reads searched, 0 reads shared]\n"
                           "Index time: 0 s\nQuery time: 0 s\nTotal time: 0 s\n");
        else
            EXPECT_EQ(mask_times(err), c.err);
    }
}

// Reference: cut the batches, index each into a fresh bitmap, and OR the
// per-batch results (per-read index and query are checked against a string
// model in kmer_test). Returns the marks as a string of 0 and 1; max_lines
// gets a "Max\n" per batch that stops exactly at the limit.
struct Reference {
    std::string marks;
    uint64_t shared = 0;
    int batches = 0;
    std::string max_lines;
};

Reference reference_compare(const std::vector<std::string>& indexed_reads,
                            const std::vector<std::string>& queried_reads, int k, int min_hits,
                            uint64_t max_kmers) {
    const KmerShape shape(k);
    std::vector<bool> found(queried_reads.size(), false);
    Reference ref;
    for (size_t next = 0; next < indexed_reads.size();) {
        PresenceBitmap bitmap;
        EXPECT_TRUE(bitmap.allocate(k));
        uint64_t inserted = 0;
        {
            StreamingIndexer<false> indexer(bitmap, shape);
            for (; next < indexed_reads.size() && inserted < max_kmers; ++next) {
                inserted += count_windows(indexed_reads[next], k);
                indexer.add(indexed_reads[next]);
            }
        }  // every window inserted
        if (inserted == max_kmers) ref.max_lines += "Max\n";
        ++ref.batches;
        for (size_t q = 0; q < queried_reads.size(); ++q)
            if (query_read(bitmap, shape, queried_reads[q], min_hits)) found[q] = true;
    }
    for (bool m : found) ref.marks += m ? '1' : '0';
    ref.shared = static_cast<uint64_t>(std::count(found.begin(), found.end(), true));
    return ref;
}

// The same result as the reference: batches cut from the window counts, a
// read marked when one batch alone gives it min_hits on one strand.
TEST(Compare, MatchesPerBatchReferenceOnRandomSets) {
    std::mt19937_64 rng(4242);
    const int k = 9;
    for (int trial = 0; trial < 10; ++trial) {
        auto random_read = [&](size_t n) {
            std::string r(n, 'A');
            for (char& ch : r) ch = "ACGTacgN"[rng() % 8];
            return r;
        };
        std::vector<std::string> indexed_reads, queried_reads;
        for (int i = 0; i < 30; ++i) indexed_reads.push_back(random_read(1 + rng() % 60));
        for (int i = 0; i < 50; ++i) {
            std::string r = random_read(rng() % 30);
            const std::string& src = indexed_reads[rng() % indexed_reads.size()];
            r += src.substr(rng() % src.size()) + random_read(rng() % 20);
            queried_reads.push_back(r.empty() ? "A" : r);
        }
        const uint64_t max_kmers = 20 + rng() % 100;
        const int min_hits = 1 + static_cast<int>(rng() % 3);

        const Reference ref = reference_compare(indexed_reads, queried_reads, k, min_hits, max_kmers);
        const std::string& expected_marks = ref.marks;
        const uint64_t shared = ref.shared;
        const int batches = ref.batches;
        const std::string& max_lines = ref.max_lines;

        TempDir dir;
        FileManager indexed;
        CountingSet queried;
        indexed.addFile(write_fasta(dir, "i.fa", indexed_reads));
        queried.addFile(write_fasta(dir, "q.fa", queried_reads));
        const CompareRun run = run_compare(indexed, queried, k, min_hits, max_kmers);
        EXPECT_EQ(run.result, shared);
        EXPECT_EQ(queried.rewinds, batches);
        EXPECT_EQ(run.err, max_lines + stats(indexed_reads.size(), queried_reads.size(), shared));
        EXPECT_EQ(marks(queried), std::vector<std::string>{expected_marks});
    }
}

// The work is shared by worker threads in chunks of reads; marks, counts and
// messages must be those of one thread whatever their number. The sets are
// large enough for many chunks per phase and several batches.
TEST(Compare, SameResultWithAnyNumberOfWorkers) {
    std::mt19937_64 rng(777);
    const int k = 11;
    auto random_read = [&](size_t n) {
        std::string r(n, 'A');
        for (char& ch : r) ch = "ACGTacgtN"[rng() % 9];
        return r;
    };
    std::vector<std::string> indexed_reads, queried_reads;
    for (int i = 0; i < 5000; ++i) indexed_reads.push_back(random_read(20 + rng() % 120));
    for (int i = 0; i < 9000; ++i) {
        const std::string& src = indexed_reads[rng() % indexed_reads.size()];
        std::string r = i % 3 == 0 ? random_read(40 + rng() % 100) : random_read(rng() % 10) + src + random_read(rng() % 10);
        queried_reads.push_back(r);
    }
    const uint64_t max_kmers = 150000;  // three batches
    const int min_hits = 2;

    const Reference ref = reference_compare(indexed_reads, queried_reads, k, min_hits, max_kmers);
    const std::string& expected_marks = ref.marks;
    const std::string& max_lines = ref.max_lines;
    const uint64_t shared = ref.shared;
    ASSERT_GT(shared, 1000u);
    ASSERT_LT(shared, queried_reads.size());

    TempDir dir;
    const std::string indexed_path = write_fasta(dir, "i.fa", indexed_reads);
    const std::string queried_path = write_fasta(dir, "q.fa", queried_reads);
    PresenceBitmap bitmap;  // one for every run, as in a run of the program: compare clears it
    for (unsigned workers : {0u, 1u, 2u, 7u}) {
        SCOPED_TRACE(workers);
        FileManager indexed, queried;
        indexed.addFile(indexed_path);
        queried.addFile(queried_path);
        testing::internal::CaptureStderr();
        const uint64_t result = compare(indexed, queried, bitmap, k, min_hits, max_kmers, workers);
        const std::string err = mask_times(testing::internal::GetCapturedStderr());
        EXPECT_EQ(result, shared);
        EXPECT_EQ(err, max_lines + stats(indexed_reads.size(), queried_reads.size(), shared));
        EXPECT_EQ(marks(queried), std::vector<std::string>{expected_marks});
    }
    // The same with batches that are not sparse (their queries on the bitmap
    // alone), and with every batch sparse.
    for (const uint64_t sparse_windows : {uint64_t{0}, UINT64_MAX}) {
        for (unsigned workers : {0u, 7u}) {
            SCOPED_TRACE(std::to_string(sparse_windows) + " " + std::to_string(workers));
            FileManager indexed, queried;
            indexed.addFile(indexed_path);
            queried.addFile(queried_path);
            const std::vector<PassReport> reports =
                compare_sets(indexed, {&queried}, bitmap, k, min_hits, max_kmers, workers, sparse_windows);
            EXPECT_EQ(mask_times(report_text(reports[0])),
                      max_lines + stats(indexed_reads.size(), queried_reads.size(), shared));
            EXPECT_EQ(marks(queried), std::vector<std::string>{expected_marks});
        }
    }
    // The same with a large batch's windows sorted by region of the bitmap
    // (regions of 16 bytes): rounds of one run, of several, cut by the rows,
    // and runs too large for the arena, inserted straight into the bitmap.
    // The batches are not sparse, so the whole bitmap is cleared between them.
    const RegionPlan plans[] = {
        {0, 4, 0, 512},        // an arena of an eighth of the bitmap: no run fits
        {0, 4, 700000, 512},   // a run a round
        {0, 4, 3000000, 512},  // a round a batch
        {0, 4, 3000000, 2},    // rounds of two runs
    };
    for (const RegionPlan& plan : plans) {
        for (unsigned workers : {0u, 1u, 7u}) {
            SCOPED_TRACE(std::to_string(plan.arena_entries) + " " + std::to_string(plan.most_runs) + " " +
                         std::to_string(workers));
            FileManager indexed, queried;
            indexed.addFile(indexed_path);
            queried.addFile(queried_path);
            const std::vector<PassReport> reports =
                compare_sets(indexed, {&queried}, bitmap, k, min_hits, max_kmers, workers, 0, plan);
            EXPECT_EQ(mask_times(report_text(reports[0])),
                      max_lines + stats(indexed_reads.size(), queried_reads.size(), shared));
            EXPECT_EQ(marks(queried), std::vector<std::string>{expected_marks});
        }
    }
}

// The figures of a full index: the same with any number of workers (the
// bitmap is probed once a batch is whole), the lengths those of the queried
// set as the first batch saw it, and the chance combined over the batches:
// the share of the queried reads, reversed, found in one batch or another.
TEST(Compare, FillFiguresOfEveryBatch) {
    std::mt19937_64 rng(41);
    auto random_read = [&](size_t n) {
        std::string r(n, 'A');
        for (char& ch : r) ch = "ACGT"[rng() % 4];
        return r;
    };
    std::vector<std::string> indexed_reads, queried_reads;
    for (int i = 0; i < 400; ++i) indexed_reads.push_back(random_read(100));
    for (int i = 0; i < 301; ++i) queried_reads.push_back(random_read(i % 3 == 0 ? 20 : 120));
    const int k = 12, min_hits = 2;
    const uint64_t max_kmers = 8900;  // 2^12 values a plane: each batch about 88% full, 4 batches
    PresenceBitmap bitmap;
    PassReport first;
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        MemoryReads indexed(indexed_reads), queried(queried_reads);
        const PassReport r = compare_quietly(indexed, queried, bitmap, k, min_hits, max_kmers, workers);
        EXPECT_EQ(r.batches, 4u);
        EXPECT_EQ(r.queried_reads, 301u);
        EXPECT_EQ(r.median_length, 120u);
        EXPECT_EQ(r.too_short, 101u);  // the 20-base reads: 2 k-mers of 12 need 24
        EXPECT_GT(r.index_fill, 0.8);
        EXPECT_LE(r.index_fill, 1.0);
        // Every 120-base read reversed is found (9 chances of a present
        // window), none of the 20-base ones (they hold no 2 k-mers of 12).
        EXPECT_DOUBLE_EQ(r.false_match, 200.0 / 301);
        if (workers == 0) {
            first = r;
        } else {
            EXPECT_EQ(r.index_fill, first.index_fill);
            EXPECT_EQ(r.false_match, first.false_match);
        }
    }
    // One small batch into the same bitmap size: little chance.
    MemoryReads indexed({indexed_reads[0]}), queried(queried_reads);
    const PassReport sparse = compare_quietly(indexed, queried, bitmap, k, min_hits, max_kmers, 0);
    EXPECT_EQ(sparse.batches, 1u);
    EXPECT_LT(sparse.index_fill, 0.05);
    EXPECT_LT(sparse.false_match, 0.001);
}

// Tandem repeats are no chance: reversed, a read of a repeat whose unit
// reads the same backwards (AC..., AAC...) holds its own k-mers, so two sets
// that share such reads would measure them as chance matches. The probes
// leave them out: of a set of them none is probed, of a set mixed with
// random reads only the random ones are; the repeats are found all the same.
TEST(Compare, ChanceProbesLeaveOutTandemRepeats) {
    std::mt19937_64 rng(43);
    const std::string units[] = {"AC", "AG", "CT", "ACA", "AGGA", "CTTC", "T"};
    std::vector<std::string> repeats, randoms;
    for (int i = 0; i < 300; ++i) {
        const std::string& unit = units[static_cast<size_t>(i) % std::size(units)];
        std::string r;
        while (r.size() < 150 + unit.size()) r += unit;
        repeats.push_back(r.substr(rng() % unit.size(), 150));
        std::string random(150, 'A');
        for (char& ch : random) ch = "ACGT"[rng() % 4];
        randoms.push_back(random);
    }
    std::vector<std::string> mixed;
    for (size_t i = 0; i < repeats.size(); ++i) {
        mixed.push_back(repeats[i]);
        mixed.push_back(randoms[i]);
    }
    struct Case {
        const char* name;
        const std::vector<std::string>* queried;
        uint64_t found;
    };
    const Case cases[] = {{"repeats", &repeats, 300}, {"repeats and random reads", &mixed, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresenceBitmap bitmap;
        MemoryReads indexed(repeats), queried(*c.queried);
        const PassReport r = compare_quietly(indexed, queried, bitmap, 21, 2, 0, 0);
        EXPECT_EQ(r.counts.shared, c.found);
        EXPECT_EQ(r.false_match, 0);
    }
    EXPECT_TRUE(tandem_repeat(repeats[0]));
    EXPECT_FALSE(tandem_repeat(randoms[0]));
}

// One index for several queried sets: each set gets the marks, the counts
// and the "Max" lines of a compare with it alone, over several batches, with
// any number of workers; marks set on entry stay and are not counted, and
// compare_sets writes nothing.
TEST(Compare, SeveralQueriedSetsEachAsAlone) {
    std::mt19937_64 rng(9090);
    const int k = 9;
    auto random_read = [&](size_t n) {
        std::string r(n, 'A');
        for (char& ch : r) ch = "ACGTacgN"[rng() % 8];
        return r;
    };
    std::vector<std::string> indexed_reads;
    for (int i = 0; i < 400; ++i) indexed_reads.push_back(random_read(1 + rng() % 60));
    // Set 0 draws on the indexed reads, set 1 too but with marks on entry,
    // set 2 shares nothing, set 3 is empty.
    std::vector<std::vector<std::string>> queried_reads(4);
    for (int set = 0; set < 3; ++set) {
        for (int i = 0; i < 300; ++i) {
            std::string r = random_read(rng() % 30);
            if (set != 2) {
                const std::string& src = indexed_reads[rng() % indexed_reads.size()];
                r += src.substr(rng() % src.size());
            }
            queried_reads[set].push_back(r + random_read(1 + rng() % 20));
        }
    }
    std::string entry_marks(300, '0');
    for (size_t i = 0; i < entry_marks.size(); i += 7) entry_marks[i] = '1';
    const uint64_t max_kmers = 40 + rng() % 60;  // hundreds of batches
    const int min_hits = 2;

    PresenceBitmap bitmap;
    std::vector<std::string> alone_marks;
    std::vector<std::string> alone_text;
    for (size_t set = 0; set < queried_reads.size(); ++set) {
        MemoryReads indexed(indexed_reads), queried(queried_reads[set], set == 1 ? entry_marks : "");
        const PassReport report = compare_quietly(indexed, queried, bitmap, k, min_hits, max_kmers, 0);
        alone_marks.push_back(queried.marks());
        alone_text.push_back(mask_times(report_text(report)));
    }
    ASSERT_NE(alone_text[0].find("Max\n"), std::string::npos);
    ASSERT_NE(alone_marks[0].find('1'), std::string::npos);
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        MemoryReads indexed(indexed_reads);
        std::vector<MemoryReads> queried;
        for (size_t set = 0; set < queried_reads.size(); ++set)
            queried.emplace_back(queried_reads[set], set == 1 ? entry_marks : "");
        std::vector<ReadStream*> sets;
        for (MemoryReads& q : queried) sets.push_back(&q);
        testing::internal::CaptureStderr();
        const std::vector<PassReport> reports = compare_sets(indexed, sets, bitmap, k, min_hits, max_kmers, workers);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(reports.size(), sets.size());
        for (size_t set = 0; set < sets.size(); ++set) {
            EXPECT_EQ(queried[set].marks(), alone_marks[set]) << set;
            EXPECT_EQ(mask_times(report_text(reports[set])), alone_text[set]) << set;
            EXPECT_EQ(reports[set].index_ticks, reports[0].index_ticks);
        }
    }
}

// A sparse batch answers its queries through a filter and erases its own
// windows from the bitmap afterwards, so that the next allocation need not
// clear it; a batch that is not sparse leaves its bits for that clearing.
// Every order of the two on one bitmap (of the mapped size, k = 23) gives
// the marks of a fresh bitmap per call, and the windows of a call never
// find reads in the next one.
TEST(Compare, SparseAndFullBatchesShareOneBitmap) {
    std::mt19937_64 rng(2323);
    const int k = 23;
    auto random_read = [&](size_t n) {
        std::string r(n, 'A');
        for (char& ch : r) ch = "ACGTN"[rng() % 5 == 0 ? rng() % 5 : rng() % 4];
        return r;
    };
    std::vector<std::vector<std::string>> indexed(3), queried(3);
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < 400; ++i) indexed[s].push_back(random_read(60 + rng() % 120));
        // Reads of this set's index, and of the set indexed just before.
        for (int i = 0; i < 300; ++i) queried[s].push_back(indexed[s][rng() % 400] + random_read(rng() % 30));
        if (s > 0)
            for (int i = 0; i < 300; ++i) queried[s].push_back(indexed[s - 1][rng() % 400]);
    }
    const uint64_t max_kmers = 20000;  // two or three batches per call
    const uint64_t never = 0, always = UINT64_MAX;
    const uint64_t orders[][3] = {{always, always, always}, {never, always, never}, {always, never, always},
                                  {never, never, never}};
    for (const auto& order : orders) {
        PresenceBitmap bitmap;
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(std::to_string(s) + (order[s] == always ? " sparse" : " full"));
            const Reference ref = reference_compare(indexed[s], queried[s], k, 2, max_kmers);
            for (unsigned workers : {0u, 3u}) {
                MemoryReads index_reads(indexed[s]), query_reads(queried[s]);
                const std::vector<PassReport> reports =
                    compare_sets(index_reads, {&query_reads}, bitmap, k, 2, max_kmers, workers, order[s]);
                EXPECT_EQ(query_reads.marks(), ref.marks);
                EXPECT_EQ(reports[0].counts.shared, ref.shared);
            }
            if (order[s] == always) {
                EXPECT_TRUE(std::all_of(bitmap.data(), bitmap.data() + bitmap.size(), [](uint8_t b) { return b == 0; }))
                    << "a sparse batch erases what it inserted";
            }
        }
    }
}

TEST(CompareDeathTest, RefusedParameters) {
    TempDir dir;
    FileManager indexed, queried;
    indexed.addFile(write_fasta(dir, "i.fa", {"ACGTACGT"}));
    queried.addFile(write_fasta(dir, "q.fa", {"ACGTACGT"}));
    const std::string memory =
        "^Index memory allocation impossible, try with a lower k value or with more RAM memory\n$";
    for (int k : {64, 65, 63, 1000}) {
        EXPECT_EXIT(compare_here(indexed, queried, k, 2, 100), testing::ExitedWithCode(1), memory) << k;
    }
    for (int k : {0, -1, -2147483647 - 1}) {
        EXPECT_EXIT(compare_here(indexed, queried, k, 2, 100), testing::ExitedWithCode(1),
                    "^k-mer size must be at least 1 \\(k = -?[0-9]+\\), exit\n$")
            << k;
    }
}

TEST(CompareDeathTest, AllocationFailsBeforeAnyReadIsTaken) {
    TempDir dir;
    FileManager indexed, queried;
    indexed.addFile(write_fasta(dir, "i.fa", {"ACGT"}));
    indexed.keep_marked();  // an indexed set without reads still fails
    queried.addFile(write_fasta(dir, "q.fa", {"ACGT"}));
    EXPECT_EXIT(compare_here(indexed, queried, 64, 2, 100), testing::ExitedWithCode(1),
                "^Index memory allocation impossible, try with a lower k value or with more RAM memory\n$");
}

}  // namespace

// The inputs of a prediction, the reads taken as sampled whole.
ChanceInputs chance_inputs(const std::vector<std::string>& a, const std::vector<std::string>& b, uint64_t reads_a,
                           uint64_t reads_b, int k, int min_hits, uint64_t batch, unsigned threads = 1) {
    ChanceInputs in;
    in.sample_a = a;
    in.sample_b = b;
    in.reads_a = reads_a;
    in.reads_b = reads_b;
    in.k = k;
    in.min_hits = min_hits;
    in.batch_kmers = batch;
    in.threads = threads;
    return in;
}

// Chance matches predicted from the composition of the sets against what
// the three passes find on random sets that share nothing (every read found
// is a chance match): random reads of 150 bases whose C and G make up `gc`,
// the passes as the run chains them (pass 2 indexes the reads of B found in
// pass 1, pass 3 searches those in the reads of A found in pass 2). The
// prediction follows the composition: a GC-rich set at the same sizes is
// found far more often, and predicted so.
TEST(ChancePrediction, FollowsWhatThePassesFind) {
    struct Case {
        double gc;
        int k;
        uint64_t batch;
    };
    const Case cases[] = {{0.5, 15, 3000}, {0.5, 15, 4500}, {0.6, 16, 6000}, {0.7, 17, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gc " << c.gc << ", k " << c.k << ", batch " << c.batch);
        std::mt19937_64 rng(static_cast<uint64_t>(c.gc * 100) + static_cast<uint64_t>(c.batch));
        std::discrete_distribution<int> base({1 - c.gc, c.gc, c.gc, 1 - c.gc});
        auto reads = [&](size_t n) {
            std::vector<std::string> out(n, std::string(150, 'A'));
            for (std::string& r : out)
                for (char& ch : r) ch = "ACGT"[base(rng)];
            return out;
        };
        const std::vector<std::string> a = reads(2000), b = reads(2000);
        PresenceBitmap bitmap;
        MemoryReads a1(a), b1(b);
        const uint64_t found1 = compare_quietly(a1, b1, bitmap, c.k, 2, c.batch, 0).counts.shared;
        std::vector<std::string> b_kept, a_kept;
        for (size_t i = 0; i < b.size(); ++i)
            if (b1.marks()[i] == '1') b_kept.push_back(b[i]);
        MemoryReads b2(b_kept), a2(a);
        const uint64_t found2 = compare_quietly(b2, a2, bitmap, c.k, 2, c.batch, 0).counts.shared;
        for (size_t i = 0; i < a.size(); ++i)
            if (a2.marks()[i] == '1') a_kept.push_back(a[i]);
        MemoryReads a3(a_kept), b3(b_kept);
        const uint64_t found3 = compare_quietly(a3, b3, bitmap, c.k, 2, c.batch, 0).counts.shared;
        const double score = static_cast<double>(found2 + found3) * 100 / 4000;

        const ChancePrediction p = predict_chance(chance_inputs(a, b, a.size(), b.size(), c.k, 2, c.batch));
        const double share1 = static_cast<double>(found1) / 2000;
        EXPECT_GT(share1, 0.05);  // enough found for the ratios to mean something
        EXPECT_GT(score, 0.5);
        EXPECT_NEAR(p.pass_share[0] / share1, 1, 0.2) << p.pass_share[0] << " for " << share1;
        EXPECT_NEAR(p.pass_share[1] * 2000 / static_cast<double>(found2), 1, 0.35);
        EXPECT_NEAR(p.score / score, 1, 0.4) << p.score << " for " << score;
    }
}

// The edges: nothing sampled or nothing counted predicts no chance; reads
// too short for t k-mers are never found; a larger k and a smaller batch
// each predict less.
TEST(ChancePrediction, Edges) {
    std::mt19937_64 rng(5);
    std::vector<std::string> a(500, std::string(150, 'A')), b = a;
    for (auto* set : {&a, &b})
        for (std::string& r : *set)
            for (char& ch : r) ch = "ACGT"[rng() % 4];
    const ChancePrediction base = predict_chance(chance_inputs(a, b, 1000000, 1000000, 21, 2, 244140));
    EXPECT_GT(base.score, 50);
    EXPECT_LE(base.score, 100);
    // The same figures, to the last bit, whatever the threads.
    for (unsigned threads : {2u, 5u}) {
        const ChancePrediction shared =
            predict_chance(chance_inputs(a, b, 1000000, 1000000, 21, 2, 244140, threads));
        EXPECT_EQ(shared.score, base.score);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(shared.pass_share[i], base.pass_share[i]);
    }
    // A read that is mostly a short tandem repeat is left out: its matches
    // are true ones.
    std::vector<std::string> repeats = b;
    for (size_t i = 0; i < repeats.size(); i += 2) {
        repeats[i].clear();
        while (repeats[i].size() < 150) repeats[i] += "ACG";
    }
    // Long reads cut in the sample stand for their whole length: their
    // index as large, each found about as often as the whole read.
    std::vector<std::string> long_a(40, std::string(3000, 'A')), long_b = long_a, cut_a, cut_b;
    for (auto* set : {&long_a, &long_b})
        for (std::string& r : *set)
            for (char& ch : r) ch = "ACGT"[rng() % 4];
    for (const std::string& r : long_a) cut_a.push_back(r.substr(0, 1000));
    for (const std::string& r : long_b) cut_b.push_back(r.substr(0, 1000));
    const std::vector<uint64_t> lengths(40, 3000);
    const double whole = predict_chance(chance_inputs(long_a, long_b, 400, 400, 21, 2, 244140)).pass_share[0];
    ChanceInputs cut_in = chance_inputs(cut_a, cut_b, 400, 400, 21, 2, 244140);
    cut_in.lengths_a = cut_in.lengths_b = lengths;
    const double cut = predict_chance(cut_in).pass_share[0];
    const double cut_alone = predict_chance(chance_inputs(cut_a, cut_b, 400, 400, 21, 2, 244140)).pass_share[0];
    EXPECT_GT(whole, 0.05);
    EXPECT_NEAR(cut / whole, 1, 0.15) << cut << " for " << whole;
    EXPECT_LT(cut_alone, whole / 2);
    const ChancePrediction fewer = predict_chance(chance_inputs(a, repeats, 1000000, 1000000, 21, 2, 244140));
    EXPECT_NEAR(fewer.pass_share[0], base.pass_share[0], 0.1 * base.pass_share[0]);
    EXPECT_LT(fewer.score, base.score);
    EXPECT_EQ(predict_chance(chance_inputs({}, b, 1000000, 1000000, 21, 2, 244140)).score, 0);
    EXPECT_EQ(predict_chance(chance_inputs(a, b, 1000000, 0, 21, 2, 244140)).score, 0);
    EXPECT_EQ(predict_chance(chance_inputs(a, b, 1000000, 1000000, 21, 8, 244140)).score, 0);  // 8 x 21 > 150
    EXPECT_LT(predict_chance(chance_inputs(a, b, 1000000, 1000000, 25, 2, 244140)).score, base.score / 10);
    EXPECT_LT(predict_chance(chance_inputs(a, b, 1000000, 1000000, 21, 2, 122070)).score, base.score);
    // A read with N: no window spans it, in the model as in the scan.
    std::vector<std::string> with_n = b;
    for (std::string& r : with_n) r[75] = 'N';
    EXPECT_LT(predict_chance(chance_inputs(a, with_n, 1000000, 1000000, 21, 2, 244140)).pass_share[0],
              base.pass_share[0]);
}
