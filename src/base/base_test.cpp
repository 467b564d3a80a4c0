/*
 * Checks the helpers declared in base.h against tables of inputs and expected results: time text,
 * path names, strict number parsing, opening input files and counting usable cores. A test walks
 * its table in one loop and streams the input or the case name into the failure message, so a
 * failing row can be found without a debugger. The number and quota tests work on plain strings,
 * while the file and cgroup tests build small trees in a temporary folder. The last test alone
 * asks the running system, so it checks bounds instead of an exact value.
 */
#include "base.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The rows sit on the edges of six significant digits: 1234567 ticks are 1.234567 s and round to
// 1.23457, one tick is small enough for exponent form, and 1234567890123 ticks are large enough
// for it. 16777217 is 2^24 + 1, the first whole number single precision cannot hold, yet the
// printed digits do not show the loss.
TEST(SecondsText, StreamDefaultNotation) {
    struct Case {
        uint64_t ticks;
        const char* text;
    } const cases[] = {
        {0, "0"},           {1500000, "1.5"},           {1, "1e-06"},      {10000, "0.01"},
        {1234567, "1.23457"}, {123456789, "123.457"},   {16777217, "16.7772"}, {3000000000ULL, "3000"},
        {1234567890123, "1.23457e+06"},
    };
    for (const Case& c : cases) EXPECT_EQ(seconds_text(c.ticks), c.text) << c.ticks;
}

// The slash belongs to neither part, except that a file of the root keeps "/" as its folder. A
// trailing slash leaves an empty base name, so "dir/" splits into "" and "dir".
TEST(Paths, NamesFoldersAndTheResultRule) {
    struct Case {
        const char* path;
        const char* base;
        const char* folder;
    } const cases[] = {
        {"a/b/c.fq", "c.fq", "a/b"}, {"c.fq", "c.fq", "."}, {"/c.fq", "c.fq", "/"},
        {"dir/", "", "dir"},         {"./x.fa", "x.fa", "."}, {"/a/b.fa.gz", "b.fa.gz", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base_name(c.path), c.base) << c.path;
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
    }
    // The input's folder never reaches the result: only its base name.
    EXPECT_EQ(result_path("out", "in/a.fq", "b1.fq-b2.fa", ".bv"), "out/a.fq_in_b1.fq-b2.fa.bv");
    // The input keeps its own extension and the result's is added after the other name, so
    // ".fa.gz" appears twice here.
    EXPECT_EQ(result_path("/o", "a.fa.gz", "b.fq", ".fa.gz"), "/o/a.fa.gz_in_b.fq.fa.gz");
    // An empty folder still gets the joining slash, which makes the result a name in the root and
    // not in the current folder.
    EXPECT_EQ(result_path("", "x/a.fq", "b", ""), "/a.fq_in_b");
}

TEST(WholeNumber, TheWholeTextWithinItsRange) {
    struct Case {
        const char* text;
        int64_t min, max;
        // nullopt marks a text that must be refused, which keeps a refusal distinct from a valid 0
        // such as the one "-0" gives.
        std::optional<int64_t> value;
    } const cases[] = {
        {"21", 4, 64, 21},
        {"007", 1, 1024, 7},
        {"4", 4, 64, 4},
        {"64", 4, 64, 64},
        {"3", 4, 64, std::nullopt},
        {"65", 4, 64, std::nullopt},
        {"0", 0, 2147483647, 0},
        {"2147483647", 0, 2147483647, 2147483647},
        {"2147483648", 0, 2147483647, std::nullopt},
        {"99999999999", 0, 2147483647, std::nullopt},
        {"99999999999999999999999", 0, 2147483647, std::nullopt},
        {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, std::nullopt},
        {"18446744073709551616", INT64_MIN, INT64_MAX, std::nullopt},
        {"-1", -1, 10, -1},
        {"-1", 0, 10, std::nullopt},
        {"-2", -1, 10, std::nullopt},
        {"-0", 0, 10, 0},
        {"", 0, 10, std::nullopt},
        {"-", 0, 10, std::nullopt},
        {"21x", 0, 100, std::nullopt},
        {"x21", 0, 100, std::nullopt},
        {" 21", 0, 100, std::nullopt},
        {"21 ", 0, 100, std::nullopt},
        {"+21", 0, 100, std::nullopt},
        {"1e6", 0, 10000000, std::nullopt},
        {"1,5", 0, 100, std::nullopt},
        {"2.0", 0, 100, std::nullopt},
        {"abc", 0, 100, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
    };
    // The extremes guard against wrapping: 18446744073709551616 is 2^64 and would come out as 0 in
    // 64-bit arithmetic. The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that
    // reads the digits as a positive int64_t and then negates would lose that row.
    for (const Case& c : cases)
        EXPECT_EQ(whole_number(c.text, c.min, c.max), c.value) << "'" << c.text << "' in " << c.min << ".." << c.max;
}

// Several refused rows, among them "inf", "nan", "0x1p3", " 1" and "+1", are forms strtod accepts,
// so replacing the parser by a bare strtod call would fail here. "1e999" is well formed but not
// finite as a double.
TEST(DecimalNumber, DigitsPointAndExponentOnly) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } const cases[] = {
        {"0", 0.0},       {"0.1", 0.1},     {"1.", 1.0},         {".5", 0.5},       {"1.25", 1.25},
        {"-0.5", -0.5},   {"1e-3", 1e-3},   {"2.5E+1", 25.0},    {"1e3", 1000.0},   {"1,5", std::nullopt},
        {"", std::nullopt}, {".", std::nullopt}, {"-", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
        {"e3", std::nullopt}, {"1.2.3", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"+1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x1p3", std::nullopt},
        {"1e999", std::nullopt}, {"1.5x", std::nullopt},
    };
    // The doubles are compared exactly, without a tolerance, so "0.1" has to give the same double
    // as the literal 0.1.
    for (const Case& c : cases) EXPECT_EQ(decimal_number(c.text), c.value) << "'" << c.text << "'";
}

TEST(OpenRegularFile, AcceptsOnlyRegularFiles) {
    TempDir dir;
    // Three bytes of header line and five of sequence line make the size of 8 expected below, for
    // the file and for the link to it.
    write_plain(dir.file("reads.fa"), ">r\nACGT\n");
    write_plain(dir.file("empty"), "");
    std::filesystem::create_directory(dir.file("folder"));
    // A plain read-only open of a FIFO waits for a writer, and none comes here, so a regression
    // would show as a hanging test and not as a failed check.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("reads.fa"), dir.file("link"));
    struct Case {
        const char* name;
        RegularFile::Status status;
        uint64_t size;
    } const cases[] = {
        {"reads.fa", RegularFile::opened, 8},
        {"empty", RegularFile::opened, 0},
        {"link", RegularFile::opened, 8},  // the file the link names
        {"missing", RegularFile::cannot_open, 0},
        {"folder", RegularFile::not_regular, 0},
        {"fifo", RegularFile::not_regular, 0},  // refused at once, with no writer
    };
    for (const Case& c : cases) {
        const RegularFile file = open_regular_file(dir.file(c.name));
        EXPECT_EQ(file.status, c.status) << c.name;
        EXPECT_EQ(file.size, c.size) << c.name;
        // A refused path must leave fd at -1, so there is nothing to read or close and the
        // remaining checks are skipped.
        if (c.status != RegularFile::opened) {
            EXPECT_EQ(file.fd, -1) << c.name;
            continue;
        }
        // An assertion that stops the test, since the calls below need a valid descriptor.
        ASSERT_GE(file.fd, 0) << c.name;
        // Blocking from now on, and not inherited by a program run later.
        EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
        EXPECT_NE(::fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
        // Larger than the biggest file in the table, so a single read returns the whole content. A
        // count equal to the size also shows that the descriptor still stands at the start of the
        // file.
        char bytes[16];
        EXPECT_EQ(::read(file.fd, bytes, sizeof bytes), static_cast<ssize_t>(c.size)) << c.name;
        ::close(file.fd);
    }
}

// Quotas round up to whole cores: 150000 / 100000 is 1 with a remainder, hence 2, and 1000 /
// 100000 still gives 1. A result of 0 means no limit, which is also the answer for a zero quota or
// period.
TEST(CpuLimit, QuotaTextsOfBothVersions) {
    struct V2 {
        const char* cpu_max;
        unsigned cores;
    } const v2[] = {
        {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1},
        {"100000 100000", 1}, {"1000 100000\n", 1},  {"1600000 100000\n", 16}, {"", 0},
        {"200000\n", 0},      {"-1 100000\n", 0},    {"0 100000\n", 0},       {"200000 0\n", 0},
        {"2e5 100000\n", 0},  {"99999999999999999999 1\n", 0},  // does not fit: no limit understood
        {"18446744073709551615 1\n", UINT_MAX},
    };
    // 18446744073709551615 is the largest count that still parses; over a period of 1 it exceeds
    // unsigned and is cut to UINT_MAX instead of wrapping.
    for (const V2& c : v2) EXPECT_EQ(cpu_limit_v2(c.cpu_max), c.cores) << '"' << c.cpu_max << '"';

    // In v1 the quota and the period come from two files, so either text can be empty on its own.
    // The quota -1 is refused for its sign and so reads as no limit.
    struct V1 {
        const char* quota;
        const char* period;
        unsigned cores;
    } const v1[] = {
        {"-1\n", "100000\n", 0}, {"200000\n", "100000\n", 2}, {"250000\n", "100000\n", 3},
        {"50000\n", "100000\n", 1}, {"", "", 0},               {"200000\n", "", 0},
        {"300000\n", "0\n", 0},
    };
    for (const V1& c : v1)
        EXPECT_EQ(cpu_limit_v1(c.quota, c.period), c.cores) << '"' << c.quota << "\" \"" << c.period << '"';
}

// A cgroup tree as the kernel shows it: files relative to the root, and the
// text of /proc/self/cgroup of the process in it.
struct CgroupCase {
    const char* name;
    // Pairs of path and content; a path left out stands for a file that does not exist, which
    // counts as no quota.
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    // The expected limit, 0 when no quota applies.
    unsigned cores;
};

// For "0::/a/b" the walk reads a/b/cpu.max ("max", no limit), then a/cpu.max (300000 / 100000 =
// 3), then the missing file at the root, and ends with 3. Where two quotas apply the smaller wins,
// whether it is the inner or the outer one. Controller names are matched whole, so "cpuacct" does
// not count as "cpu".
TEST(CpuLimit, CgroupTrees) {
    const CgroupCase cases[] = {
        {"v2 root", {{"cpu.max", "200000 100000\n"}}, "0::/\n", 2},
        {"v2 no quota", {{"cpu.max", "max 100000\n"}}, "0::/\n", 0},
        {"v2 no file", {}, "0::/\n", 0},
        {"v2 quota of an ancestor",
         {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, "0::/a/b\n", 3},
        {"v2 tighter inner quota",
         {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "400000 100000\n"}}, "0::/a/b\n", 1},
        {"v2 path of another namespace", {{"cpu.max", "200000 100000\n"}}, "0::/docker/1f2e\n", 2},
        {"v1 joined controllers",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         "5:memory:/\n4:cpu,cpuacct:/\n0::/\n", 2},
        {"v1 cpu mount",
         {{"cpu/job/cpu.cfs_quota_us", "150000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "2:cpu:/job\n", 2},
        {"v1 unlimited",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, "1:cpu:/\n", 0},
        {"v1 cpuacct is not cpu",
         {{"cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/cpu.cfs_period_us", "100000\n"}},
         "2:cpuacct:/\n", 0},
        {"v1 other controller",
         {{"memory/cpu.cfs_quota_us", "100000\n"}, {"memory/cpu.cfs_period_us", "100000\n"}},
         "4:memory:/\n", 0},
        {"hybrid, the cpu controller on v1",
         {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         "1:cpu:/\n0::/\n", 4},
        {"hybrid, a unified quota",
         {{"unified/cpu.max", "100000 100000\n"}}, "1:cpu:/\n0::/\n", 1},
        {"both, the tighter wins",
         {{"cpu.max", "300000 100000\n"}, {"cpu/cpu.cfs_quota_us", "200000\n"},
          {"cpu/cpu.cfs_period_us", "100000\n"}},
         "1:cpu:/\n0::/\n", 2},
        {"no cgroup text", {{"cpu.max", "200000 100000\n"}}, "", 0},
        {"line without fields", {{"cpu.max", "200000 100000\n"}}, "garbage\n", 0},
        {"last line without a line feed", {{"cpu.max", "200000 100000\n"}}, "0::/", 2},
    };
    for (const CgroupCase& c : cases) {
        // A new root for each case, so that quota files of one tree cannot tighten the limit of
        // the next.
        TempDir root;
        for (const auto& [path, text] : c.files) write_plain(root.file(path), text);
        EXPECT_EQ(cgroup_cpu_limit(root.path(), c.self), c.cores) << c.name;
    }
}

// A limit can lower the count but not raise it: 2 within 8 stays 2. An affinity of 0 is taken as 1
// before the limit is applied, so 0 within 3 gives 1.
TEST(AvailableCores, AffinityWithinTheLimit) {
    struct Case {
        unsigned affinity, limit, cores;
    } const cases[] = {
        {15, 0, 15}, {15, 2, 2}, {2, 8, 2}, {4, 4, 4}, {0, 0, 1}, {0, 3, 1}, {1, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cores_within(c.affinity, c.limit), c.cores) << c.affinity << " within " << c.limit;

    cpu_set_t set;
    CPU_ZERO(&set);
    // If this failed the set would stay empty, and its count of 0 would make the upper bound below
    // meaningless.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The machine running the test may have a cgroup quota of its own, so the exact number is
    // unknown; it must lie between 1 and the size of the affinity mask.
    const unsigned cores = available_cores();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
