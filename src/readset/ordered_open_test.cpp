// Opening a run's files a few at once: the files handed back, and the
// failures, are those of addFile one file after another, in list order.
#include "file_manager.h"

#include "base.h"
#include "boolean_vector.h"
#include "gz.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string fastq_text(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t r = 0; r < n; ++r) {
        std::string seq(20 + rng() % 60, 'A');
        for (char& c : seq) c = "ACGT"[rng() % 4];
        s += "@r\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n" + (r % 5 == 0 ? "\n" : "");
    }
    return s;
}

std::string fasta_text(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t r = 0; r < n; ++r) {
        std::string seq(10 + rng() % 90, 'C');
        for (char& c : seq) c = "ACGT"[rng() % 4];
        s += ">r" + std::to_string(r) + "\n" + seq + "\n";
    }
    return s;
}

// What addFile makes of an input: its reads streamed, or its failure.
struct Outcome {
    std::string failure;
    uint64_t records = 0;
    std::vector<std::string> reads;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{failure '" << o.failure << "', " << o.records << " records, " << o.reads.size() << " reads}";
}

Outcome streamed(FileManager& set) {
    Outcome o;
    o.records = set.file(set.nb_files() - 1).get_nb_reads();
    for (;;) {
        const std::string& read = set.get_next_read();
        if (read.empty() || o.reads.size() > 100000) break;
        o.reads.push_back(read);
    }
    return o;
}

// The reference: addFile on a set of its own, its failure caught.
Outcome by_add_file(const InputFile& input) {
    FileManager set;
    try {
        const FailuresReturned returned;
        if (input.bv_path.empty())
            set.addFile(input.path);
        else
            set.addFile(input.path, input.bv_path);
    } catch (const FatalError& failure) {
        return {failure.message, 0, {}};
    }
    return streamed(set);
}

Outcome by_opening(OpenedFile&& opened, const InputFile& input) {
    EXPECT_EQ(opened.path, input.path);
    if (opened.file == nullptr) return {opened.failure, 0, {}};
    EXPECT_TRUE(opened.failure.empty());
    FileManager set;
    set.add_opened(std::move(opened));
    return streamed(set);
}

// Plain and compressed files of both kinds, restricted or not, among
// inputs that fail at different points: refused by the probe, damaged
// within, a vector file of the wrong size.
std::vector<InputFile> mixed_inputs(const TempDir& dir) {
    std::mt19937_64 rng(41);
    write_gz(dir.file("a.fq.gz"), fastq_text(rng, 3000));
    write_gz(dir.file("b.fa.gz"), fasta_text(rng, 2000));
    write_plain(dir.file("c.fq"), fastq_text(rng, 500));
    write_plain(dir.file("d.fa"), fasta_text(rng, 300));
    write_gz(dir.file("e.fq.gz"), fastq_text(rng, 7));
    const std::string packed = gzip_bytes(fastq_text(rng, 2000), dir.file("scratch"));
    write_plain(dir.file("cut.fq.gz"), packed.substr(0, packed.size() / 2));
    BooleanVector some;
    some.init_all_true(7);
    some.clear_bit(2);
    some.print(dir.file("e.bv"));
    some.print(dir.file("wrong.bv"));
    return {
        {dir.file("a.fq.gz"), ""},       {dir.file("missing.fq"), ""}, {dir.file("b.fa.gz"), ""},
        {dir.file("cut.fq.gz"), ""},     {dir.file("c.fq"), ""},       {dir.file("e.fq.gz"), dir.file("e.bv")},
        {dir.file("d.fa"), dir.file("wrong.bv")}, {dir.file("d.fa"), ""},
    };
}

TEST(OrderedOpen, HandsBackWhatAddFileMakesInListOrder) {
    TempDir dir;
    const std::vector<InputFile> inputs = mixed_inputs(dir);
    std::vector<Outcome> expected;
    for (const InputFile& input : inputs) expected.push_back(by_add_file(input));
    // The fixture holds each outcome: files that open and failures of the
    // probe, of the inflating and of the vector file.
    ASSERT_EQ(expected[0].records, 3000u);
    ASSERT_EQ(expected[1].failure, inputs[1].path + ": No such file or directory\n");
    ASSERT_NE(expected[3].failure, "");
    ASSERT_EQ(expected[5].reads.size(), 6u);
    ASSERT_NE(expected[6].failure, "");
    for (unsigned parallel : {0u, 1u, 2u, 3u, 8u}) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(parallel) + " at once, " + std::to_string(threads) + " threads each");
            OrderedOpen opening(inputs, parallel, threads, NameDigest::skip);
            for (size_t i = 0; i < inputs.size(); ++i)
                EXPECT_EQ(by_opening(opening.take(), inputs[i]), expected[i]) << inputs[i].path;
        }
    }
}

TEST(OrderedOpen, FilesNotTakenAreClosedWithTheOpening) {
    TempDir dir;
    std::mt19937_64 rng(42);
    std::vector<InputFile> inputs;
    for (int i = 0; i < 12; ++i) {
        std::string name = "f";
        name += std::to_string(i);  // appended: GCC 12 warns falsely on literal + to_string
        name += ".fq.gz";
        inputs.push_back({dir.file(name), ""});
        write_gz(inputs.back().path, fastq_text(rng, 200));
    }
    for (size_t taken : {size_t{0}, size_t{1}, size_t{5}}) {
        OrderedOpen opening(inputs, 4, 2, NameDigest::skip);
        for (size_t i = 0; i < taken; ++i) EXPECT_NE(opening.take().file, nullptr);
    }
}

TEST(OrderedOpen, ACompressedFileIsInflatedOnceToOpen) {
    // Opened by a worker or by take itself, the file is counted once: what
    // a pass reads later is inflated again, once.
    TempDir dir;
    std::mt19937_64 rng(44);
    const std::string content = fastq_text(rng, 3000);
    write_gz(dir.file("a.fq.gz"), content);
    for (unsigned parallel : {0u, 2u}) {
        SCOPED_TRACE(std::to_string(parallel) + " at once");
        const uint64_t before = bytes_inflated();
        FileManager set;
        {
            OrderedOpen opening({{dir.file("a.fq.gz"), ""}}, parallel, 3, NameDigest::skip);
            set.add_opened(opening.take());
        }
        const uint64_t opened = bytes_inflated();
        EXPECT_EQ(opened - before, content.size());
        EXPECT_EQ(streamed(set).reads.size(), 3000u);
        EXPECT_EQ(bytes_inflated() - opened, content.size());
    }
}

TEST(OrderedOpenDeathTest, AFailureEndsTheProcessWhenItsFileIsAdded) {
    // The files after a failed one may be open already; what the process
    // writes is the failure of the first in list order, as it is added.
    TempDir dir;
    std::mt19937_64 rng(43);
    write_gz(dir.file("good.fq.gz"), fastq_text(rng, 500));
    const std::string missing = dir.file("missing.fq.gz");
    const std::vector<InputFile> inputs = {
        {dir.file("good.fq.gz"), ""}, {missing, ""}, {dir.file("absent.fa"), ""}, {dir.file("good.fq.gz"), ""}};
    for (unsigned parallel : {0u, 4u}) {
        EXPECT_EXIT(
            {
                OrderedOpen opening(inputs, parallel, 2, NameDigest::skip);
                FileManager set;
                for (size_t i = 0; i < inputs.size(); ++i) {
                    set.add_opened(opening.take());
                    std::fprintf(stderr, "added %zu\n", i);
                }
            },
            ::testing::ExitedWithCode(1),
            ::testing::Matcher<const std::string&>("added 0\n" + missing + ": No such file or directory\n"));
    }
}

}  // namespace
