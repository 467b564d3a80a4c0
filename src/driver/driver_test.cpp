#include "driver.h"

#include "result_writers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

RunSettings parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"morvane"};
    for (auto& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(BatchLimit, FollowsKAndSaturates) {
    struct Case {
        int32_t k;
        uint64_t expected;
    } cases[] = {
        {4, 1},  // 10^9 / 2^29 = 1.86, truncated
        {5, 3},
        {21, 244140},
        {25, 3906250},
        {27, 15625000},
        {31, 250000000},
        {32, 500000000},
        {33, 1000000000},
        {40, 128000000000},
        {97, 18446744073709551615u},  // 10^9 * 2^64 does not fit
        {2147483647, 18446744073709551615u},
    };
    for (const auto& c : cases) EXPECT_EQ(max_kmers_for_k(c.k), c.expected) << "k=" << c.k;
    // Just below 2^64 still converts: 10^9 * 2^30 ~ 1.07e18.
    EXPECT_EQ(max_kmers_for_k(63), 1073741824000000000u);
}

TEST(Format, ScoreSixDigitsAndNan) {
    EXPECT_EQ(format_score(25.0), "25");
    EXPECT_EQ(format_score(100.0 / 3.0), "33.3333");
    EXPECT_EQ(format_score(0.0), "0");
    const double zero = 0.0;
    EXPECT_EQ(format_score(zero / zero), "nan");
    EXPECT_EQ(format_score(-std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(CommandLine, DefaultsWithOnlyTheTwoSets) {
    const RunSettings s = parse({"-a", "x.fa", "-b", "y.fq"});
    EXPECT_EQ(s.files_a, (std::map<std::string, std::string>{{"x.fa", ""}}));
    EXPECT_EQ(s.files_b, (std::map<std::string, std::string>{{"y.fq", ""}}));
    EXPECT_EQ(s.log_dir, "");
    EXPECT_EQ(s.output_dir, "");
    EXPECT_EQ(s.k, 32);
    EXPECT_EQ(s.min_hits, 2);
    EXPECT_EQ(s.max_reads, 0u);
    EXPECT_EQ(s.min_length, 64);
    EXPECT_EQ(s.max_n, 2147483647);
    EXPECT_EQ(s.min_shannon, 0.0f);
    EXPECT_EQ(s.max_kmers_in_bds, 500000000u);
}

TEST(CommandLine, ValuesAndConversions) {
    const RunSettings s = parse({"-z", "-a", "b.fa", "-a", "a.fa,sub.bv", "-a", "c.fa,", "-a", "d.fa,x,y.bv",
                                 "-b", "-a", "-l", "logs", "-o", "-z", "-k", "21", "-t", "03", "-m", "-1", "-r",
                                 "0", "-n", "0", "-e", "0.1", "-k", "25"});
    EXPECT_EQ(s.files_a, (std::map<std::string, std::string>{
                             {"a.fa", "sub.bv"}, {"b.fa", ""}, {"c.fa", ""}, {"d.fa", "x,y.bv"}}));
    EXPECT_EQ(s.files_b, (std::map<std::string, std::string>{{"-a", ""}}));
    EXPECT_EQ(s.log_dir, "logs");
    EXPECT_EQ(s.output_dir, "-z");
    EXPECT_EQ(s.k, 25);
    EXPECT_EQ(s.max_kmers_in_bds, 3906250u);
    EXPECT_EQ(s.min_hits, 3);
    EXPECT_EQ(s.max_reads, 18446744073709551615u);
    EXPECT_EQ(s.min_length, 0);
    EXPECT_EQ(s.max_n, 0);
    EXPECT_EQ(s.min_shannon, 0.1f);
}

TEST(CommandLine, LongOptionsAndTheirDefaults) {
    struct Case {
        std::vector<std::string> extra;
        unsigned threads;
        std::string summary;
        bool write_reads;
        MateRule mates;
        bool progress;
    } cases[] = {
        {{}, 0, "", true, MateRule::none, true},
        {{"--threads", "8"}, 8, "", true, MateRule::none, true},
        {{"--threads=3", "--threads", "1024"}, 1024, "", true, MateRule::none, true},
        {{"--threads", "007"}, 7, "", true, MateRule::none, true},
        {{"--summary", "-a"}, 0, "-a", true, MateRule::none, true},
        {{"--summary=s=1.json"}, 0, "s=1.json", true, MateRule::none, true},
        {{"--no-reads", "--mates", "both"}, 0, "", false, MateRule::both, true},
        {{"--mates=either", "--no-progress"}, 0, "", true, MateRule::either, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-a", "x.fa", "-b", "y.fq"};
        args.insert(args.begin() + 2, c.extra.begin(), c.extra.end());
        const RunSettings s = parse(args);
        EXPECT_EQ(s.threads, c.threads);
        EXPECT_EQ(s.summary_path, c.summary);
        EXPECT_EQ(s.write_reads, c.write_reads);
        EXPECT_EQ(s.mates, c.mates);
        EXPECT_EQ(s.progress, c.progress);
        EXPECT_EQ(s.files_a.size(), 1u);
        EXPECT_EQ(s.k, 32);
        EXPECT_EQ(s.min_hits, 2);  // -t and --threads are apart
    }
}

TEST(CommandLine, LastEntryForAPathWins) {
    const RunSettings s = parse({"-a", "x.fa,one.bv", "-a", "x.fa", "-b", "Z.fa,z.bv", "-b", "a.fa"});
    EXPECT_EQ(s.files_a, (std::map<std::string, std::string>{{"x.fa", ""}}));
    EXPECT_EQ(s.files_b.begin()->first, "Z.fa");  // upper case sorts first
}

TEST(CommandLineDeath, RefusalsAndEarlyEnds) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* pattern;
    } cases[] = {
        {{}, 1, "^No file specified with -a\n\nMorvane, version 2.0\n"},
        {{"-a", "x.fa"}, 1, "^file A: x.fa\nNo file specified with -b\n"},
        {{"-a", "x.fa", "-t"}, 1, "Error, flag -t needs an argument\n\nMorvane"},
        {{"-k", "3", "-h"}, 1, "^Error, -k takes a whole number from 4 to 64, not '3'\n$"},
        {{"-k", "abc"}, 1, "^Error, -k takes a whole number from 4 to 64, not 'abc'\n$"},
        {{"-k", "25", "-h"}, 0, "^k-mer size \\(-k\\) = 25\n\nMorvane, version 2.0\nUsage"},
        {{"-v", "-x"}, 0, "^\nmorvane version 2.0\n$"},
        {{"-a", "x.fa", "reads.fa", "-h"}, 1, "^file A: x.fa\nUnknown option reads.fa\n\nMorvane"},
        {{"--threads", "0"}, 1, "^Error, --threads takes a whole number from 1 to 1024, not '0'\n$"},
        {{"--threads", "12345678901234567890"}, 1, "not '12345678901234567890'\n$"},
        {{"--mates", ""}, 1, "^Error, --mates takes either or both, not ''\n$"},
        {{"--threads"}, 1, "^Error, flag --threads needs an argument\n\nMorvane"},
        {{"--version", "-x"}, 0, "^$"},
        {{"--help"}, 0, "^$"},
        {{"--helpme"}, 1, "^Unknown option --helpme\n\nMorvane"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.status), c.pattern);
    }
}

// Read files begun during the passes: written in file order at the writing
// step, and nothing at all left by a run that ends before it (an exception
// unwinding the run), whatever had been written by then.
// Every numeric option takes its number whole, within its range; the values
// atoi and atof used to take in part are refused naming the option.
TEST(CommandLineDeath, NumbersWithJunkAreRefused) {
    struct Case {
        const char* option;
        const char* value;
        const char* range;
    } const cases[] = {
        {"-m", "1e6", "a whole number from 0 to 2147483647"},
        {"-m", "99999999999", "a whole number from 0 to 2147483647"},
        {"-m", "-2", "a whole number from 0 to 2147483647"},
        {"-r", "1e3", "a whole number from 0 to 2147483647"},
        {"-r", "-1", "a whole number from 0 to 2147483647"},
        {"-n", "-1", "a whole number from 0 to 2147483647"},
        {"-n", "", "a whole number from 0 to 2147483647"},
        {"-k", "21x", "a whole number from 4 to 64"},
        {"-k", "65", "a whole number from 4 to 64"},
        {"-k", " 21", "a whole number from 4 to 64"},
        {"-t", "abc", "a whole number from 1 to 2147483647"},
        {"-t", "-1", "a whole number from 1 to 2147483647"},
        {"-t", "0", "a whole number from 1 to 2147483647"},
        {"-t", "+2", "a whole number from 1 to 2147483647"},
        {"-e", "1,5", "a decimal number of at least 0"},
        {"-e", "-0.5", "a decimal number of at least 0"},
        {"-e", "nan", "a decimal number of at least 0"},
        {"-e", "1e39", "a decimal number of at least 0"},
        {"--threads", "-1", "a whole number from 1 to 1024"},
    };
    for (const Case& c : cases) {
        const std::string message = std::string("Error, ") + c.option + " takes " + c.range + ", not '" + c.value + "'\n";
        std::string pattern;
        for (const char ch : message) {
            if (std::strchr("+.[]()*?^$\\|{}", ch) != nullptr) pattern += '\\';
            pattern += ch;
        }
        EXPECT_EXIT(parse({"-a", "x.fa", c.option, c.value, "-b", "y.fa"}), ::testing::ExitedWithCode(1),
                    "^file A: x\\.fa\n" + pattern + "$")
            << c.option << " " << c.value;
    }
}

TEST(CommandLine, NumbersAtTheEndsOfTheirRanges) {
    struct Case {
        std::vector<std::string> args;
        int32_t k, min_hits, min_length, max_n;
        uint64_t max_reads;
        float min_shannon;
    } const cases[] = {
        {{"-k", "4", "-t", "1", "-r", "0", "-n", "0", "-m", "0", "-e", "0"}, 4, 1, 0, 0, 0, 0.0f},
        {{"-k", "64", "-t", "2147483647", "-r", "2147483647", "-n", "2147483647", "-m", "2147483647", "-e", "1e-3"},
         64, 2147483647, 2147483647, 2147483647, 2147483647, 1e-3f},
        {{"-k", "021", "-m", "-1", "-e", "1.5"}, 21, 2, 64, 2147483647, UINT64_MAX, 1.5f},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-a", "x.fa", "-b", "y.fa"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunSettings s = parse(args);
        EXPECT_EQ(s.k, c.k);
        EXPECT_EQ(s.min_hits, c.min_hits);
        EXPECT_EQ(s.min_length, c.min_length);
        EXPECT_EQ(s.max_n, c.max_n);
        EXPECT_EQ(s.max_reads, c.max_reads);
        EXPECT_EQ(s.min_shannon, c.min_shannon);
    }
}

TEST(ResultWriters, NothingAppearsBeforeTheWritingStep) {
    for (bool write_all : {false, true}) {
        SCOPED_TRACE(write_all ? "written" : "ended before the writing step");
        TempDir dir;
        std::string reads;
        for (int i = 0; i < 20000; ++i)
            reads += "@r" + std::to_string(i) + "\n" + std::string(100, "ACGT"[i % 4]) + "\n+\n" + std::string(100, 'I') + "\n";
        write_gz(dir.file("a.fq.gz"), reads);
        write_gz(dir.file("b.fq.gz"), reads);
        std::filesystem::create_directory(dir.file("out"));
        FileManager a, b;
        a.addFile(dir.file("a.fq.gz"));
        b.addFile(dir.file("b.fq.gz"));
        RunSettings s;
        s.output_dir = dir.file("out");
        {
            ResultWriters writers(s, 4, a, b);
            writers.start_early(b);
            writers.start_early(a);
            if (write_all) writers.write_all([](uint64_t, uint64_t) {});
        }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("out"))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        if (!write_all) {
            EXPECT_EQ(names, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a.fq.gz_in_b.fq.gz.fq.gz", "b.fq.gz_in_a.fq.gz.fq.gz"}));
        for (const auto& n : names) EXPECT_EQ(read_gz(dir.file("out/" + n)), reads) << n;
    }
}

}  // namespace
