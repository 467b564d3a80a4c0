// Counting ahead must give each compressed file the count its constructor
// would find, leave every failure to the constructor, in its turn, and
// never serve a count of a file that has changed since.
#include "count_ahead.h"
#include "read_kinds.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

std::string fastq_text(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t r = 0; r < n; ++r) {
        std::string seq(60 + rng() % 100, 'A');
        for (char& c : seq) c = "ACGT"[rng() % 4];
        s += "@r\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n" + (r % 5 == 0 ? "\n" : "");
    }
    return s;
}

std::string fasta_text(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t r = 0; r < n; ++r) s += ">r\n" + fastq_text(rng, 1).substr(3, 50) + "\n";
    return s;
}

std::unique_ptr<ReadFile> open_gz(const std::string& path, bool fastq) {
    if (fastq) return std::make_unique<GzFastqFile>(path);
    return std::make_unique<GzFastaFile>(path);
}

TEST(CountAhead, GivesTheCountsOfTheConstructors) {
    TempDir dir;
    std::mt19937_64 rng(31);
    struct File {
        std::string name;
        bool fastq;
        std::string content;
    };
    std::vector<File> files = {
        {"a.fq.gz", true, fastq_text(rng, 3000)}, {"b.fa.gz", false, fasta_text(rng, 2000)},
        {"c.fq.gz", true, ""},                    {"d.fq.gz", true, fastq_text(rng, 7)},
        {"e.fa.gz", false, fasta_text(rng, 1)},
    };
    std::vector<std::string> paths;
    for (const File& f : files) {
        write_gz(dir.file(f.name), f.content);
        paths.push_back(dir.file(f.name));
    }
    paths.push_back(dir.file("missing.fq.gz"));
    write_plain(dir.file("plain.fq"), files[0].content);
    paths.push_back(dir.file("plain.fq"));
    std::vector<uint64_t> expected;
    for (const File& f : files) expected.push_back(open_gz(dir.file(f.name), f.fastq)->get_nb_reads());
    for (unsigned parallel : {2u, 3u, 8u}) {
        const CountAhead ahead(paths, parallel);
        for (size_t i = 0; i < files.size(); ++i) {
            auto file = open_gz(dir.file(files[i].name), files[i].fastq);
            EXPECT_EQ(file->get_nb_reads(), expected[i]) << files[i].name << ", " << parallel;
            // The reads come out as without the count ahead.
            uint64_t reads = 0;
            while (!file->get_next_read().empty()) ++reads;
            EXPECT_EQ(reads, file->nb_valid_reads());
        }
    }
}

// A compressed file is inflated once to be opened, whether it was counted
// ahead or by its constructor, and once more by a pass over its reads: a
// count ahead that the constructor cannot take (an index that is never
// complete without the fast inflaters) would inflate it twice at open.
TEST(CountAhead, OpeningInflatesAFileOnce) {
    TempDir dir;
    std::mt19937_64 rng(34);
    struct Case {
        bool fastq;
        bool ahead;
    };
    const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        const std::string path = dir.file(c.fastq ? "a.fq.gz" : "a.fa.gz");
        const std::string content = c.fastq ? fastq_text(rng, 3000) : fasta_text(rng, 4000);
        write_gz(path, content);
        const std::string label = std::string(c.fastq ? "FASTQ" : "FASTA") + (c.ahead ? ", counted ahead" : "");
        std::unique_ptr<ReadFile> file;
        const uint64_t before = bytes_inflated();
        {
            std::unique_ptr<CountAhead> ahead;
            if (c.ahead) ahead = std::make_unique<CountAhead>(std::vector<std::string>{path}, 2);
            file = open_gz(path, c.fastq);
        }
        const uint64_t opened = bytes_inflated();
        EXPECT_EQ(opened - before, content.size()) << label;
        uint64_t reads = 0;
        while (!file->get_next_read().empty()) ++reads;
        EXPECT_EQ(reads, c.fastq ? 3000u : 4000u) << label;
        EXPECT_EQ(bytes_inflated() - opened, content.size()) << label;
    }
}

TEST(CountAhead, AChangedFileIsCountedAgain) {
    TempDir dir;
    std::mt19937_64 rng(32);
    const std::string path = dir.file("a.fq.gz");
    write_gz(path, fastq_text(rng, 100));
    const CountAhead ahead({path}, 2);
    GzFastqFile first(path);  // waits for the count ahead of the old content
    EXPECT_EQ(first.get_nb_reads(), 100u);
    const CountAhead again({path}, 2);
    write_gz(path, fastq_text(rng, 37) + std::string(5000, '\n'));
    GzFastqFile second(path);
    EXPECT_EQ(second.get_nb_reads(), 37u);
}

TEST(CountAheadDeathTest, FailuresComeFromTheConstructorInTurn) {
    TempDir dir;
    std::mt19937_64 rng(33);
    const std::string good = dir.file("good.fq.gz");
    const std::string bad = dir.file("bad.fq.gz");
    write_gz(good, fastq_text(rng, 500));
    const std::string packed = gzip_bytes(fastq_text(rng, 500), dir.file("scratch"));
    write_plain(bad, packed.substr(0, packed.size() / 2));
    EXPECT_EXIT(
        {
            const CountAhead ahead({bad, good}, 2);
            GzFastqFile later(good);  // counted ahead, after the damaged one
            std::fprintf(stderr, "good first\n");
            GzFastqFile damaged(bad);
        },
        ::testing::ExitedWithCode(1), "^good first\nError: damaged or truncated compressed file " + bad + "\n$");
}

}  // namespace
