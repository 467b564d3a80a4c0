/*
 * Checks the read filter against fixed tables, a plain computation of the index and its own
 * single-threaded run. Most filter tests write reads to a temporary FASTA file, open it in a
 * FileManager, run the filter, then compare the count returned, the valid sets and the reads
 * streamed back. This relies on the filter leaving the set rewound, and valid_reads rewinds it
 * again for the next step. Cases that must end the process run in a child, where the exit status
 * and the message are compared.
 */
#include "filter.h"

#include "boolean_vector.h"
#include "base.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file under /tmp holding the given bytes, deleted with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content, const char* suffix = "") {
        // mkstemps replaces the six X in place, so it needs a writable buffer ending with a zero
        // byte, and the length of the suffix to find them.
        std::string templ = std::string("/tmp/filter_test_XXXXXX") + suffix;
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemps(buf.data(), static_cast<int>(std::string(suffix).size()));
        if (fd < 0) std::abort();
        path_ = buf.data();
        // A short write counts as a failure too, so that no test runs on a truncated file.
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    // A copy would delete the file while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Each read takes one header line and one sequence line, so its index in the vector is its record
// index in the file.
std::string fasta_of(const std::vector<std::string>& reads) {
    std::string text;
    for (size_t i = 0; i < reads.size(); ++i) text += ">r" + std::to_string(i) + "\n" + reads[i] + "\n";
    return text;
}

// The reads the set streams from its current valid sets.
std::vector<std::string> valid_reads(FileManager& set) {
    std::vector<std::string> out;
    // An empty read is the end of the stream. The set must be rewound on entry, or the reads
    // already passed would be missing from the result.
    for (std::string* r = &set.get_next_read(); !r->empty(); r = &set.get_next_read()) out.push_back(*r);
    set.rewind();
    return out;
}

std::string repeat(const std::string& unit, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

float round_to_float(double x) { return static_cast<float>(x); }

// Symbols of equal share give log2 of their number: 1 for two, 2 for four, about 2.32 for all
// five. The comparison is exact, so the ACGTN rows also fix how the last bit is rounded.
TEST(ShannonIndex, KnownCompositions) {
    struct Case {
        std::string read;
        float expected;
    } cases[] = {
        {"AAAA", 0.0f},
        {"aaaa", 0.0f},
        {"NNNNnnnn", 0.0f},
        {"ACGT", 2.0f},
        {"acgt", 2.0f},
        {"AACC", 1.0f},
        {"ACGTN", round_to_float(std::log2(5.0))},
        {"aCgTn", round_to_float(std::log2(5.0))},
    };
    for (auto& c : cases) {
        // shannon_index takes a reference that is not const, so it is given a copy, which is then
        // compared with the original.
        std::string copy = c.read;
        EXPECT_EQ(shannon_index(copy), c.expected) << c.read;
        EXPECT_EQ(copy, c.read) << "the read must not change";
    }
}

TEST(ShannonIndex, CloseToDoubleEntropyOnRandomReads) {
    srand(7);
    const char letters[] = "ACGTNacgtn";
    for (int trial = 0; trial < 200; ++trial) {
        // The length is at least 1, which keeps the divisions by read.size() below defined.
        std::string read(static_cast<size_t>(1 + rand() % 300), 'A');
        for (auto& c : read) c = letters[rand() % 10];
        double counts[5] = {};
        for (char c : read) counts[std::string("ACGTN").find(static_cast<char>(toupper(c)))] += 1;
        double h = 0;
        // A symbol that does not occur is left out: its logarithm would be minus infinity, and
        // zero times that is not a number.
        for (double n : counts)
            if (n > 0) h -= n / read.size() * std::log2(n / read.size());
        EXPECT_NEAR(shannon_index(read), h, 1e-5) << read;
    }
}

// NnAnN holds two N and two n, hence 4. Other bytes that are not bases, such as M or a dash, are
// not counted and end nothing here, unlike in shannon_index.
TEST(NumberOfN, CountsBothCases) {
    EXPECT_EQ(number_of_N(""), 0);
    EXPECT_EQ(number_of_N("ACGT"), 0);
    EXPECT_EQ(number_of_N("NnAnN"), 4);
    EXPECT_EQ(number_of_N("M.-R"), 0);
}

TEST(ShannonIndexDeath, UnknownByteEndsTheProcessWithTheByteShown) {
    const std::string must = ". Must be A, C, G, T or N.\n";
    // The read with a zero byte is built with its length, 5, because a plain literal would end at
    // that byte and leave only AC.
    struct Case {
        std::string read;
        std::string message;
    } cases[] = {
        {"ACGRT", "Error in Shannon index. Unknown char 'R'" + must},
        {"ACGrT", "Error in Shannon index. Unknown char 'r'" + must},
        {"AC.GT", "Error in Shannon index. Unknown char '.'" + must},
        {"AC\x01GT", "Error in Shannon index. Unknown char '\\x01'" + must},
        {"AC\xc3GT", "Error in Shannon index. Unknown char '\\xc3'" + must},
        {std::string("AC\0GT", 5), "Error in Shannon index. Unknown char '\\0'" + must},
        {"ACGT\r", "Error in Shannon index. Unknown char '\\r'. Must be A, C, G, T or N: the file has Windows line "
                   "ends (CR LF); convert it first, with dos2unix for example.\n"},
    };
    for (auto& c : cases) {
        // A Matcher made from a string asks for the whole of standard error to be equal to it. A
        // plain pattern would be searched as a regular expression, where each dot matches other
        // characters too.
        EXPECT_EXIT(shannon_index(c.read), ::testing::ExitedWithCode(1),
                    ::testing::Matcher<const std::string&>(c.message))
            << c.read;
    }
}

// One row of the table: the reads in file order, the three limits, and the reads expected to
// survive, in the same order. A max_n of 2147483647, the largest int, turns the N test off, as no
// count can exceed it.
struct FilterCase {
    const char* what;
    std::vector<std::string> reads;
    int min_length;
    int max_n;
    float min_shannon;
    std::vector<std::string> kept;
};

// The rows show that a value equal to its limit passes, and that the tests run in their order.
// ACGR has 4 bytes against a minimum of 5, so it fails on length before the index meets its R;
// NNNR fails on 3 N against 2 in the same way. A min_length of -1 widens to 2^64 - 1, which no
// read reaches.
TEST(Filter, ThresholdTable) {
    const std::string mixed = repeat("ACGT", 16);  // 64 bytes, index 2
    const FilterCase cases[] = {
        {"exact min_length passes, one byte fewer fails",
         {"ACGTACGT", "ACGTACG", "ACGTACGTA"}, 8, 2147483647, 0.0f, {"ACGTACGT", "ACGTACGTA"}},
        {"exactly max_n N in mixed case passes, one more fails",
         {"ACGTnNACGT", "ACnGTnNACGT", "ACGTACGTAC"}, 1, 2, 0.0f, {"ACGTnNACGT", "ACGTACGTAC"}},
        {"a one-letter read has index 0 and passes only a threshold of 0",
         {"AAAAAAAA", "ACGTACGT"}, 1, 2147483647, 0.0f, {"AAAAAAAA", "ACGTACGT"}},
        {"a positive threshold drops the one-letter read",
         {"AAAAAAAA", "ACGTACGT"}, 1, 2147483647, 0.001f, {"ACGTACGT"}},
        {"the index equal to the threshold passes, the next float above fails",
         {"ACGT"}, 1, 2147483647, 2.0f, {"ACGT"}},
        {"threshold just above 2", {"ACGT"}, 1, 2147483647, std::nextafter(2.0f, 3.0f), {}},
        {"an N-only read of 64 bytes is kept with the default thresholds",
         {repeat("Nn", 32), mixed}, 64, 2147483647, 0.0f, {repeat("Nn", 32), mixed}},
        {"a negative min_length keeps nothing", {mixed, "ACGT"}, -1, 2147483647, 0.0f, {}},
        {"an unknown byte in a too-short read fails quietly",
         {"ACGR", "AC.T", "ACG\r", mixed}, 5, 2147483647, 0.0f, {mixed}},
        {"an unknown byte in a read with too many N fails quietly",
         {"NNNR", mixed}, 1, 2, 0.0f, {mixed}},
    };
    for (const auto& c : cases) {
        TempFile fa(fasta_of(c.reads));
        FileManager set;
        set.addFile(fa.path());
        const uint64_t kept = filter(set, c.min_length, c.max_n, c.min_shannon);
        // The count returned and the count of the file could agree on the wrong reads; streaming
        // them back shows which ones were kept.
        EXPECT_EQ(kept, c.kept.size()) << c.what;
        EXPECT_EQ(set.file(0).nb_valid_reads(), c.kept.size()) << c.what;
        EXPECT_EQ(valid_reads(set), c.kept) << c.what;
        EXPECT_EQ(set.marks(0).nb_set_bits(), 0u) << c.what << ": marks cleared after the filter";
    }
}

TEST(Filter, SpansFilesAndLeavesTheSetRewound) {
    TempFile a(fasta_of({"ACGTACGT", "AC", "GGGGCCCC"}));
    TempFile b(fasta_of({"T", "TTTTAAAA"}));
    FileManager set;
    set.addFile(a.path());
    set.addFile(b.path());
    // AC and T are shorter than 4. The other three pass 0.5, with an index of 2 for ACGTACGT and 1
    // for each of the two-letter reads.
    EXPECT_EQ(filter(set, 4, 2147483647, 0.5f), 3u);
    EXPECT_EQ(set.file(0).nb_valid_reads(), 2u);
    EXPECT_EQ(set.file(1).nb_valid_reads(), 1u);
    EXPECT_EQ(valid_reads(set), (std::vector<std::string>{"ACGTACGT", "GGGGCCCC", "TTTTAAAA"}));
    // A second filter sees only the survivors and can only narrow them.
    EXPECT_EQ(filter(set, 1, 2147483647, 1.5f), 1u);
    // GGGGCCCC and TTTTAAAA, with an index of 1, fall below 1.5, which leaves the second file
    // without a valid read.
    EXPECT_EQ(valid_reads(set), std::vector<std::string>{"ACGTACGT"});
    EXPECT_EQ(set.file(1).nb_valid_reads(), 0u);
}

// A min_length of 0 fails no read, so the first set keeps nothing because its two records have no
// sequence. The second has no file at all, and the filter must return before it asks for a read.
TEST(Filter, EmptyFileAndEmptySetKeepNothing) {
    TempFile empty_records(">r0\n>r1\n");
    FileManager set;
    set.addFile(empty_records.path());
    EXPECT_EQ(filter(set, 0, 2147483647, 0.0f), 0u);
    EXPECT_EQ(set.file(0).nb_valid_reads(), 0u);

    FileManager no_file;
    EXPECT_EQ(filter(no_file, 0, 2147483647, 0.0f), 0u);
}

TEST(Filter, ReadsAlreadyInvalidAreNeverTested) {
    // Reads 1 and 3 hold an R, which would end the process if tested.
    TempFile fa(fasta_of({"ACGTACGT", "ACGTRCGT", "CCCCGGGG", "RRRRRRRR"}));
    BooleanVector valid;
    valid.init_all_true(4);
    valid.clear_bit(1);
    valid.clear_bit(3);
    // Made empty to reserve a name ending in .bv; print then writes the vector at that path.
    TempFile bv("", ".bv");
    valid.print(bv.path());

    FileManager set;
    set.addFile(fa.path(), bv.path());
    EXPECT_EQ(filter(set, 1, 2147483647, 0.0f), 2u);
    EXPECT_EQ(valid_reads(set), (std::vector<std::string>{"ACGTACGT", "CCCCGGGG"}));
}

// The third record of each file holds an R, which would end the process if it were tested. The cap
// of 2 applies to each file and not to the set, so 2 + 2 = 4 reads are kept.
TEST(Filter, ReadsBeyondTheCapAreNeverTested) {
    TempFile a(fasta_of({"ACGTACGT", "AAAA", "ACGTRRRR"}));
    TempFile b(fasta_of({"CCCC", "GGGGTTTT", "R"}));
    FileManagerMax set(2);
    set.addFile(a.path());
    set.addFile(b.path());
    EXPECT_EQ(filter(set, 1, 2147483647, 0.0f), 4u);
    EXPECT_EQ(set.file(0).nb_valid_reads(), 2u);
    EXPECT_EQ(set.file(1).nb_valid_reads(), 2u);
    EXPECT_EQ(valid_reads(set), (std::vector<std::string>{"ACGTACGT", "AAAA", "CCCC", "GGGGTTTT"}));
}

// The message names the file and the record of the read.
TEST(FilterDeath, UnknownByteInATestedReadEndsTheRun) {
    struct Case {
        std::string read;
        std::string byte;
    } cases[] = {
        {"ACGTRACGT", "R"},
        {"ACGT.ACGT", "."},
    };
    for (auto& c : cases) {
        TempFile fa(fasta_of({"ACGTACGT", c.read}));
        // The statement runs in a child process, so its exit does not end the test. The bad read
        // has index 1 in the file, and the message counts records from 1, hence record 2.
        EXPECT_EXIT(
            {
                FileManager set;
                set.addFile(fa.path());
                filter(set, 1, 2147483647, 0.0f);
            },
            ::testing::ExitedWithCode(1),
            ::testing::Matcher<const std::string&>("Error in Shannon index. Unknown char '" + c.byte + "' in " +
                                                   fa.path() + ", record 2. Must be A, C, G, T or N.\n"));
    }
    // A carriage return kept at the end of a CRLF line is a byte like any
    // other; the message says where it comes from.
    TempFile crlf(">r0\r\nACGTACGT\r\n");
    EXPECT_EXIT(
        {
            FileManager set;
            set.addFile(crlf.path());
            filter(set, 1, 2147483647, 0.0f);
        },
        ::testing::ExitedWithCode(1),
        ::testing::Matcher<const std::string&>("Error in Shannon index. Unknown char '\\r' in " + crlf.path() +
                                               ", record 1. Must be A, C, G, T or N: the file has Windows line ends "
                                               "(CR LF); convert it first, with dos2unix for example.\n"));
}

}  // namespace

// The index computed the plain way: five single-precision counters, each
// term rounded back to single precision in the order A, C, G, T, N.
float shannon_reference(const std::string& read) {
    // Counting in floats is exact here, as the reads of the test stay far below 2^24, where adding
    // one to a float stops changing it.
    float counts[5] = {0, 0, 0, 0, 0};
    for (const char c : read) {
        switch (std::toupper(static_cast<unsigned char>(c))) {
            case 'A': counts[0] += 1; break;
            case 'C': counts[1] += 1; break;
            case 'G': counts[2] += 1; break;
            case 'T': counts[3] += 1; break;
            // Takes N, but would take any other byte as well, so the reference holds only for
            // reads made of the five letters.
            default: counts[4] += 1; break;
        }
    }
    const float length = static_cast<float>(read.size());
    float h = 0;
    for (const float count : counts) {
        const float p = count / length;
        // The product comes first, then the division, then the sum in double precision, as in the
        // filter. Another order could change the last bit, which the test compares.
        if (p != 0) h = static_cast<float>(static_cast<double>(p) * std::log(static_cast<double>(p)) / 0.6931471805599453 + static_cast<double>(h));
    }
    return std::fabs(h);
}

TEST(ShannonIndex, BitForBitTheReferenceOnRandomReads) {
    // Terms are kept for lengths up to 65536, in storage that lasts from one trial to the next. A
    // term left over from another length would therefore show as a difference, and the reads of
    // 70000 bytes and more, one trial in 100, take the path that keeps nothing.
    std::mt19937_64 rng(31);
    for (int trial = 0; trial < 20000; ++trial) {
        // Lengths that repeat (the kept terms) and that change, skewed
        // compositions, and a few long reads.
        const size_t length = trial % 100 == 99 ? 70000 + rng() % 1000 : trial % 3 == 0 ? 150 : 1 + rng() % 400;
        const char* alphabet = trial % 4 == 0 ? "AAAAAAACGTn" : "ACGTNacgtn";
        const size_t letters = std::strlen(alphabet);
        std::string read(length, 'A');
        for (char& c : read) c = alphabet[rng() % letters];
        const float expected = shannon_reference(read);
        const float got = shannon_index(read);
        // Comparing the bytes also tells 0 from -0, which == would call equal.
        ASSERT_EQ(std::memcmp(&expected, &got, sizeof(float)), 0) << expected << " " << got << " " << read;
    }
}

namespace {

// Reads of a random mix: lengths around the threshold, N-rich reads, one-
// letter runs (index 0) and two-letter reads (index at most 1).
std::vector<std::string> mixed_reads(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> reads;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = 40 + rng() % 60;
        // The first divisor that fits decides: read 35 is all A although 5 divides it too, read 10
        // is about two thirds N, read 9 holds only A and C, and read 1 draws from all ten letters.
        const char* alphabet = i % 7 == 0 ? "A" : i % 5 == 0 ? "ACNNNN" : i % 3 == 0 ? "AC" : "ACGTacgtNn";
        const size_t letters = std::strlen(alphabet);
        std::string read(length, 'A');
        for (char& c : read) c = alphabet[rng() % letters];
        reads.push_back(read);
    }
    return reads;
}

// Holds a bit for each record beside the count, so that two runs keeping equally many but
// different reads do not compare equal.
struct FilterResult {
    uint64_t kept;
    std::vector<std::vector<bool>> valid;  // per file, per record
};

// The filter runs first, in the initializer, as the vectors are replaced by it. The loop covers
// all records and not just the valid ones, so a dropped read shows as false at its own index.
FilterResult filtered(FileManager& set, unsigned workers, int min_length, int max_n, float min_shannon) {
    FilterResult r{filter_with_workers(set, min_length, max_n, min_shannon, workers), {}};
    for (size_t f = 0; f < set.nb_files(); ++f) {
        const ReadFile& file = set.file(f);
        std::vector<bool> bits;
        for (uint64_t i = 0; i < file.get_nb_reads(); ++i) bits.push_back(file.get_bv().test_bit(i));
        r.valid.push_back(bits);
    }
    return r;
}

TEST(FilterWorkers, EveryWorkerCountGivesTheSerialMarks) {
    // Several chunks per file (a chunk holds at most 2048 reads), a file
    // restricted by a vector file, and a capped set.
    TempFile a(fasta_of(mixed_reads(5000, 1)));
    // With three reads this file cannot fill a chunk. In the uncapped run the third chunk holds
    // the last 904 reads of the first file, these 3 and the first 1141 valid reads of the next, so
    // chunks that cross files are covered.
    TempFile b(fasta_of(mixed_reads(3, 2)));
    TempFile c(fasta_of(mixed_reads(4500, 3)));
    BooleanVector restriction;
    restriction.init_all_true(4500);
    // Clears every third record from 0 on, 1500 in all, which leaves 3000 valid.
    for (uint64_t i = 0; i < 4500; i += 3) restriction.clear_bit(i);
    TempFile bv("", ".bv");
    restriction.print(bv.path());

    struct Case {
        const char* what;
        uint64_t max_reads;  // 0: no cap
        int min_length, max_n;
        float min_shannon;
    } cases[] = {
        {"defaults but a length threshold", 0, 64, 2147483647, 0.0f},
        {"all three tests", 0, 50, 3, 1.2f},
        {"capped at 3000 reads a file", 3000, 50, 3, 1.2f},
    };
    for (const Case& t : cases) {
        std::vector<FilterResult> results;
        // Each worker count gets a new set, since filtering narrows the one it is given. The count
        // 0 comes first because its results serve as the reference.
        for (unsigned workers : {0u, 1u, 2u, 7u}) {
            std::unique_ptr<FileManager> set =
                t.max_reads ? std::make_unique<FileManagerMax>(t.max_reads) : std::make_unique<FileManager>();
            set->addFile(a.path());
            set->addFile(b.path());
            set->addFile(c.path(), bv.path());
            results.push_back(filtered(*set, workers, t.min_length, t.max_n, t.min_shannon));
            // Run again on the survivors: the second filter only narrows.
            results.push_back(filtered(*set, workers, t.min_length + 20, t.max_n, t.min_shannon + 0.3f));
        }
        // If nothing were kept, the comparisons below would hold without showing anything.
        ASSERT_GT(results[0].kept, 0u) << t.what;
        ASSERT_LT(results[0].kept, 9503u) << t.what;
        // Results alternate between the first filter (even) and the second (odd), so i % 2 picks
        // the run without workers of the same kind. The loop starts at 2 because 0 and 1 are those
        // references.
        for (size_t i = 2; i < results.size(); ++i) {
            EXPECT_EQ(results[i].kept, results[i % 2].kept) << t.what << " run " << i;
            EXPECT_EQ(results[i].valid, results[i % 2].valid) << t.what << " run " << i;
        }
    }
}

// A file of reads that ends the process, as a format error would, when the
// stream reaches the record at fail_at.
class FailingFile final : public ReadFile {
public:
    // Fills the fields of the base class directly, with every read valid, as there is no file to
    // open. The count is taken from reads_ because the parameter has been moved from by then.
    FailingFile(std::vector<std::string> reads, uint64_t fail_at) : reads_(std::move(reads)), fail_at_(fail_at) {
        fname = "failing";
        nb_reads = reads_.size();
        bv.init_all_true(nb_reads);
        nb_valid = nb_reads;
    }
    std::string& get_next_read() override {
        // The first call after construction or a rewind stays on record 0, and later calls step
        // forward first, so read_pos is the record being returned.
        if (first_read) first_read = false;
        else ++read_pos;
        seq.clear();
        // Fails before the record is handed over, so only the reads before fail_at_ reach the
        // filter. Past the last read seq stays empty, which ends the stream.
        if (read_pos == fail_at_) die("Error in Fasta format !!\n");
        if (read_pos < nb_reads) seq = reads_[read_pos];
        return seq;
    }
    const std::string& get_data() const override { return data; }
    void flush_next_read() override {}
    void tag_current_read() override {}
    void untag_current_read() override {}
    void rewind() override {
        read_pos = 0;
        first_read = true;
    }
    void save_bv(const std::string&) override {}
    void save_bv() override {}
    void save(const std::string&, const std::string&, const SaveSettings&) override {}
    std::string save_path(const std::string& folder, const std::string&) const override { return folder; }
    void tag(const uint64_t&) override {}
    void untag(const uint64_t&) override {}
    void set_bv_comment(const std::string&) override {}

private:
    std::vector<std::string> reads_;
    uint64_t fail_at_;
};

// Reads of 80 bytes fill a chunk by count, at 2048. A failure at record 6000 therefore comes while
// the third chunk holds records 4096 to 5999, and the R at 5999 is found only because that
// unfinished chunk is still judged after the stream has failed. An R at 6001 or 9000 lies behind
// the failure and is never streamed.
TEST(FilterWorkersDeath, TheEarlierOfTwoFailuresIsReported) {
    struct Case {
        const char* what;
        size_t unknown_at;  // the read holding an 'R'
        uint64_t fail_at;   // the record that ends the stream
        // A regular expression here: ^ allows no output before the message, and $ none after it.
        const char* pattern;
    } cases[] = {
        {"unknown byte in the chunk before the format error", 100, 6000, "^Error in Shannon index. Unknown char 'R'"},
        {"unknown byte just before the format error", 5999, 6000, "^Error in Shannon index. Unknown char 'R'"},
        {"format error before the unknown byte", 6001, 6000, "^Error in Fasta format !!\n$"},
        {"format error long before the unknown byte", 9000, 10, "^Error in Fasta format !!\n$"},
    };
    for (const Case& c : cases) {
        // These reads pass all three limits used below, so the one R is the only thing that the
        // filter can stop on.
        std::vector<std::string> reads(10000, repeat("ACGT", 20));
        reads[c.unknown_at][7] = 'R';
        // With 0 the calling thread judges every chunk itself; with more, chunks may be finished
        // out of order, and the failure reported must still be the same.
        for (unsigned workers : {0u, 1u, 2u, 7u}) {
            EXPECT_EXIT(
                {
                    FileManager set;
                    set.add_opened("failing", std::make_unique<FailingFile>(reads, c.fail_at));
                    filter_with_workers(set, 1, 2147483647, 0.0f, workers);
                },
                ::testing::ExitedWithCode(1), c.pattern)
                << c.what << ", " << workers << " workers";
        }
    }
}

}  // namespace
