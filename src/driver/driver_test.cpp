/*
 * Tests the driver's command line parsing, the reading of set lists, the table of scores and the
 * staged writing of read files, using googletest. Most tests walk a local table of cases:
 * arguments or file text go in, and the resulting settings, text or refusal is compared with the
 * row. A refused input ends the process, so those cases run inside EXPECT_EXIT, which executes the
 * statement in a child process and matches its exit status and standard error; text on standard
 * output is not seen there. The tests share no state: those that touch the disk make a TempDir of
 * their own. The last test needs its calls in order: early start, writing step, end of the
 * writers, then commit.
 */
#include "driver.h"

#include "result_writers.h"
#include "scores.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

// Puts a program name at index 0, because parse_command_line starts reading at argv[1]. The
// pointers in argv refer to the strings of args, which is taken by value and so lives until the
// call has returned.
RunSettings parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"morvane"};
    for (auto& a : args) argv.push_back(a.c_str());
    // Unlike the argv of main, this array has no closing null pointer, so the parser has to stop
    // at argc.
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The options after one file of each set.
RunSettings parse_after_sets(const std::vector<std::string>& options) {
    // The sets come first, so a refusal tested through the options that follow is not mistaken for
    // a missing -a or -b.
    std::vector<std::string> args = {"-a", "x.fa", "-b", "y.fa"};
    args.insert(args.end(), options.begin(), options.end());
    return parse(args);
}

// The limit doubles with each step of k and equals 10^9 at k = 33. Below that it is a division
// with the rest dropped: k = 21 gives 10^9 / 2^12 = 244140.625, so 244140. The largest int32_t is
// in the table because its exponent is far beyond any shift a 64-bit type allows, so saturation
// has to be decided without shifting by it.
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

// The six digits are significant ones, not decimals: 100 / 3 gives 33.3333, and whole scores carry
// no trailing zeros.
TEST(Format, ScoreSixDigitsAndNan) {
    EXPECT_EQ(format_score(25.0), "25");
    EXPECT_EQ(format_score(100.0 / 3.0), "33.3333");
    EXPECT_EQ(format_score(0.0), "0");
    // The sign of a NaN made by 0 / 0 depends on the machine, and printf of some C libraries shows
    // a negative one as "-nan". This case and the negated one below hold the output to plain "nan"
    // either way.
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
    // An empty optional, not 0, stands for no limit, so code that uses it has to test for a value
    // first.
    EXPECT_EQ(s.max_reads, std::nullopt);
    EXPECT_EQ(s.min_length, 64);
    EXPECT_EQ(s.max_n, 2147483647);
    EXPECT_EQ(s.min_shannon, 0.0f);
    // This is what max_kmers_for_k(32) gives, 10^9 / 2, so the default limit has to move together
    // with the default k.
    EXPECT_EQ(s.max_kmers_in_bds, 500000000u);
}

// An option that takes a value takes the next argument whatever it looks like: here -b gets a file
// called "-a" and -o a folder called "-z". A file argument splits at its first comma only, so
// "d.fa,x,y.bv" is the path d.fa with the vector "x,y.bv", and "c.fa," has an empty vector, the
// same as no vector.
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
    // Belongs to the second -k, 25: 10^9 / 2^8 = 3906250. A limit left over from the first -k, 21,
    // would be 244140.
    EXPECT_EQ(s.max_kmers_in_bds, 3906250u);
    // "03" is read as decimal; leading zeros are accepted and do not switch to octal.
    EXPECT_EQ(s.min_hits, 3);
    EXPECT_EQ(s.max_reads, std::nullopt);  // -m -1: all reads, as no -m
    EXPECT_EQ(s.min_length, 0);
    EXPECT_EQ(s.max_n, 0);
    // Compared exactly, without a tolerance: the parsed text has to end up as the same float as
    // the literal 0.1f.
    EXPECT_EQ(s.min_shannon, 0.1f);
}

// Covers both ways of giving a value, as the next argument and after "=". The later of two equal
// options wins (3, then 1024), and only the first "=" separates, so "--summary=s=1.json" names the
// file "s=1.json".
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
        // The extra options go between the two sets, so the parser has to carry on correctly with
        // -b after them. With "--summary -a", reading "-a" as a flag would make it swallow "-b" as
        // a second file of set A.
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

TEST(CommandLine, RunAnywayPlanAndExtract) {
    EXPECT_FALSE(parse({"-a", "x.fa", "-b", "y.fq"}).run_anyway);
    EXPECT_TRUE(parse({"-a", "x.fa", "--run-anyway", "-b", "y.fq"}).run_anyway);
    EXPECT_FALSE(parse({"-a", "x.fa", "-b", "y.fq"}).check);
    EXPECT_TRUE(parse({"-a", "x.fa", "-b", "y.fq", "--check"}).check);
    EXPECT_EQ(parse({"-a", "x.fa", "-b", "y.fq"}).mode, RunSettings::Mode::run);
    // The plan needs no set, and takes the batch limit as a run does.
    const RunSettings plan = parse({"--plan", "-k", "25", "--threads", "3", "--batch-kmers", "7"});
    EXPECT_EQ(plan.mode, RunSettings::Mode::plan);
    EXPECT_EQ(plan.k, 25);
    EXPECT_EQ(plan.threads, 3u);
    // The explicit batch limit beats the one derived from -k, which would be 3906250 for k = 25.
    EXPECT_EQ(plan.max_kmers_in_bds, 7u);
    // --extract, before or after the files, needs no set B.
    const RunSettings extract = parse({"-a", "b.fq,v1.bv", "--extract", "-a", "a.fq,v2.bv"});
    EXPECT_EQ(extract.mode, RunSettings::Mode::extract);
    // The files on both sides of --extract join the same set, each keeping its own vector.
    EXPECT_EQ(extract.files_a, (std::map<std::string, std::string>{{"a.fq", "v2.bv"}, {"b.fq", "v1.bv"}}));
}

TEST(CommandLine, FilesOfASetInByteOrder) {
    const RunSettings s = parse({"-a", "x.fa,one.bv", "-b", "Z.fa,z.bv", "-b", "a.fa"});
    EXPECT_EQ(s.files_a, (std::map<std::string, std::string>{{"x.fa", "one.bv"}}));
    // Bytes are compared, not letters: 'Z' is 0x5A and 'a' is 0x61. A comparison that ignores case
    // would put a.fa first and change the order in which the reads are numbered through the set.
    EXPECT_EQ(s.files_b.begin()->first, "Z.fa");  // upper case sorts first
}

// Each "file A: " or "file B: " line is printed as its argument is read, before the check for a
// repeat, so the repeated path shows up once more ahead of the error. Giving the same vector both
// times does not make the repeat acceptable.
TEST(CommandLineDeath, AFileGivenTwiceToASetIsRefused) {
    // The second entry would replace the first, and its vector file with it.
    struct Case {
        std::vector<std::string> args;
        const char* pattern;
    } cases[] = {
        {{"-a", "x.fa,one.bv", "-a", "x.fa", "-b", "y.fa"},
         "^file A: x.fa\nfile A: x.fa\nError, input file x.fa is given twice for set A; give each file once\n$"},
        {{"-a", "x.fa", "-b", "y.fa", "-b", "y.fa"},
         "^file A: x.fa\nfile B: y.fa\nfile B: y.fa\nError, input file y.fa is given twice for set B; give each "
         "file once\n$"},
        {{"-a", "x.fa,v.bv", "-a", "x.fa,v.bv", "-b", "y.fa"}, "Error, input file x.fa is given twice for set A"},
    };
    for (const auto& c : cases) EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), c.pattern);
}

// Arguments take effect from left to right, and the first one that ends the process decides the
// status: "-k 3 -h" fails before -h is reached, while "-v -x" succeeds before -x is looked at. A
// -k of 65 or "abc" gets one line with the range; 0 and 3 are echoed first and then refused with
// the usage text. A pattern ending in "\n$" proves that no usage text follows, and "^$" that
// standard error stays empty.
TEST(CommandLineDeath, RefusalsAndEarlyEnds) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* pattern;
    } cases[] = {
        {{}, 1, "^No file specified with -a\n\nMorvane, version 2.1\n"},
        {{"-a", "x.fa"}, 1, "^file A: x.fa\nNo file specified with -b\n"},
        {{"-a", "x.fa", "-t"}, 1, "Error, flag -t needs an argument\n\nMorvane"},
        {{"-k", "3", "-h"}, 1, "^k-mer size \\(-k\\) = 3\nError, k-mer size \\(-k\\) must be at least 4\n\nMorvane"},
        {{"-k", "0"}, 1, "^k-mer size \\(-k\\) = 0\nError, k-mer size \\(-k\\) must be at least 4\n\nMorvane"},
        {{"-k", "abc"}, 1, "^Error, -k takes a whole number from 4 to 64, not 'abc'\n$"},
        {{"-k", "65"}, 1, "^Error, -k takes a whole number from 4 to 64, not '65'\n$"},
        // -h and -v print on standard output, as --help and --version.
        {{"-k", "25", "-h"}, 0, "^k-mer size \\(-k\\) = 25\n$"},
        {{"-v", "-x"}, 0, "^$"},
        {{"-a", "x.fa", "reads.fa", "-h"}, 1, "^file A: x.fa\nUnknown option reads.fa\n\nMorvane"},
        {{"--threads", "0"}, 1, "^Error, --threads takes a whole number from 1 to 1024, not '0'\n$"},
        {{"--threads", "12345678901234567890"}, 1, "not '12345678901234567890'\n$"},
        {{"--mates", ""}, 1, "^Error, --mates takes either or both, not ''\n$"},
        {{"--threads"}, 1, "^Error, flag --threads needs an argument\n\nMorvane"},
        {{"--version", "-x"}, 0, "^$"},
        {{"--help"}, 0, "^$"},
        {{"--helpme"}, 1, "^Unknown option --helpme\n\nMorvane"},
        {{"--check=x"}, 1, "^Unknown option --check=x\n\nMorvane"},
        {{"--check", "--plan"}, 1, "^Error, --check cannot be given with --plan or --extract\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.status), c.pattern);
    }
}

// The row with a zero byte passes the length 3 explicitly; built from the literal alone, the
// string would stop at that byte and be the valid name "a". The accented letter is two bytes in
// UTF-8, and neither is in the permitted range.
TEST(SetNames, TheRuleOfTheirBytes) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"P0123-stool-d14", true},
        {"a", true},
        {"A.b_c-9", true},
        {"a..", true},  // no slash: it stays within one file name
        {"..", false},  // a dot first would hide the log (.._VS_b.log)
        {".", false},
        {".hidden", false},
        {std::string(100, 'x'), true},
        {std::string(101, 'x'), false},
        {"", false},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"a,b", false},
        {"a=b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_set_name(c.name), c.valid) << c.name;
    // Replacement goes byte by byte, so the length is kept: the line feed becomes one '?', the
    // two-byte letter two.
    EXPECT_EQ(shown_name("a\nb\xc3\xa9"), "a?b??");
}

// A name may start with '-', so "--name-b -x" takes "-x" as its value. Only one of the table and
// the summary may go to standard output; the last two rows send one there and the other to a file.
TEST(CommandLine, NamesAndScores) {
    struct Case {
        std::vector<std::string> extra;
        std::string name_a, name_b, scores, summary;
    } cases[] = {
        {{}, "", "", "", ""},
        {{"--name-a", "S1", "--name-b=S2"}, "S1", "S2", "", ""},
        {{"--name-b", "-x", "--name-b", "last"}, "", "last", "", ""},
        {{"--scores", "-", "--summary", "s.json"}, "", "", "-", "s.json"},
        {{"--scores=out/t.tsv", "--summary", "-"}, "", "", "out/t.tsv", "-"},
    };
    for (const auto& c : cases) {
        const RunSettings s = parse_after_sets(c.extra);
        EXPECT_EQ(s.name_a, c.name_a);
        EXPECT_EQ(s.name_b, c.name_b);
        EXPECT_EQ(s.scores_path, c.scores);
        EXPECT_EQ(s.summary_path, c.summary);
    }
}

TEST(CommandLineDeath, NamesAndScoresRefused) {
    // A fragment of a regular expression shared by the rows below, which is why the dots and
    // parentheses of the message are escaped. It has to follow the wording of set_name_rule.
    const std::string rule = "takes 1 to 100 letters, digits, '\\.', '_' or '-' \\(no '\\.' first\\), not ";
    struct Case {
        std::vector<std::string> args;
        std::string pattern;
    } cases[] = {
        {{"--name-a", "a/b"}, "^Error, --name-a " + rule + "'a/b'\n$"},
        {{"--name-b="}, "^Error, --name-b " + rule + "''\n$"},
        {{"--name-b", std::string(101, 'n')}, "^Error, --name-b " + rule + "'n{101}'\n$"},
        {{"--name-a", "two\nlines"}, "^Error, --name-a " + rule + "'two\\?lines'\n$"},
        {{"--name-a"}, "^Error, flag --name-a needs an argument\n\nMorvane"},
        {{"--scores="}, "^Error, --scores needs a file name\n$"},
        {{"--name-b", ".b"}, "^Error, --name-b " + rule + "'\\.b'\n$"},
        {{"-a", "x.fa", "-b", "y.fa", "--summary", "-", "--scores=-"},
         "Error, --summary - and --scores - would both write on standard output\n$"},
        // /dev/stdout reaches the file standard output is open on.
        {{"-a", "x.fa", "-b", "y.fa", "--summary", "-", "--scores", "/dev/stdout"},
         "Error, --summary - and --scores /dev/stdout would both write on standard output\n$"},
        {{"-a", "x.fa", "-b", "y.fa", "--summary", "/dev/stdout", "--scores", "-"},
         "Error, --summary /dev/stdout and --scores - would both write on standard output\n$"},
        // A set named after its files holds their base names in the table.
        {{"-a", "d/t\tx.fa", "-b", "y.fa", "--scores", "s.tsv"},
         "\nError, input file d/t\\?x.fa: a tab in its name cannot stand in the --scores table; name its set "
         "with --name-a\n$"},
        {{"-a", "x.fa", "-b", "l\nx.fa", "--scores", "-", "--name-a", "A"},
         "\nError, input file l\\?x.fa: a line feed in its name cannot stand in the --scores table; name its set "
         "with --name-b\n$"},
        {{"-a", "x.fa", "-b", "c\rx.fa", "--scores", "-"},
         "\nError, input file c\\?x.fa: a carriage return in its name cannot stand in the --scores table; name its "
         "set with --name-b\n$"},
    };
    // Rows without -a and -b still get the message about the name or the scores file, which shows
    // that these values are checked before missing sets are. The rows about standard output and
    // about file names need complete sets, so "file A: " and "file B: " lines come first and their
    // patterns do not start with "^". Naming only one set does not excuse the other: with --name-a
    // given, a line feed in a file of set B is still refused.
    for (const auto& c : cases) EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), c.pattern);
}

// The name field may stand before or after the files and does not count as one of them.
TEST(BSets, ANameFieldAmongTheFiles) {
    TempDir dir;
    const std::string list = dir.file("list.tsv");
    write_plain(list, "o\tl\ts\t,name=S1\tb1.fq\tb2.fq,b2.bv\no\tl\t\tc.fa\t,name=C.2\no\tl\t\td.fa\n");
    const std::vector<BSet> sets = read_b_sets(list);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].name, "S1");
    // The paths keep the order of the line and drop the vector part; the map checked next pairs
    // each path with its vector.
    EXPECT_EQ(sets[0].paths, (std::vector<std::string>{"b1.fq", "b2.fq"}));
    EXPECT_EQ(sets[0].files, (std::map<std::string, std::string>{{"b1.fq", ""}, {"b2.fq", "b2.bv"}}));
    EXPECT_EQ(sets[1].name, "C.2");
    EXPECT_EQ(sets[1].paths, std::vector<std::string>{"c.fa"});
    EXPECT_EQ(sets[2].name, "");
    // A file whose name merely looks like the field is a file.
    write_plain(list, "o\tl\t\tname=x\n");
    // Without the leading comma the field is an ordinary path, even though it contains "name=".
    EXPECT_EQ(read_b_sets(list)[0].paths, std::vector<std::string>{"name=x"});
    EXPECT_EQ(read_b_sets(list)[0].name, "");
}

// The report and name fields may come in either order, and a space in the path is kept because
// only tabs separate fields.
TEST(BSets, AReportFieldAmongTheFiles) {
    TempDir dir;
    const std::string list = dir.file("list.tsv");
    write_plain(list, "o\tl\ts\t,report=o/r 1.txt\t,name=S1\tb1.fq\no\tl\t\tc.fa\t,report=x,y\no\tl\t\td.fa\n");
    const std::vector<BSet> sets = read_b_sets(list);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].report_path, "o/r 1.txt");
    EXPECT_EQ(sets[0].name, "S1");
    EXPECT_EQ(sets[0].paths, std::vector<std::string>{"b1.fq"});
    EXPECT_EQ(sets[1].report_path, "x,y");  // the rest of the field, commas and all
    EXPECT_EQ(sets[1].paths, std::vector<std::string>{"c.fa"});
    EXPECT_EQ(sets[2].report_path, "");
}

// Fields are numbered from 1 and empty ones count: in "o, l, empty summary, first file" the first
// file is field 4. An unknown word such as ",nome=x" is treated as a file whose path before the
// comma is empty, so a misspelt field is refused instead of being ignored.
TEST(BSetsDeath, NameFieldsRefused) {
    struct Case {
        std::string text;
        std::string pattern;
    } cases[] = {
        {"o\tl\t\t,name=a/b\tc.fa\n", "line 1: field 4: a set name takes 1 to 100 letters, digits, '\\.', '_' or "
                                      "'-' \\(no '\\.' first\\), not 'a/b'\n$"},
        {"o\tl\t\t,name=.x\tc.fa\n", "line 1: field 4: a set name takes .*, not '\\.x'\n$"},
        {"o\tl\t\tc.fa\t,name=\n", "line 1: field 5: a set name takes .*, not ''\n$"},
        {"o\tl\t\t,name=x\tc.fa\t,name=y\n", "line 1: field 6 names the set again; one ,name= field a line\n$"},
        {"o\tl\t\t,name=x\n", "line 1: names its set but gives no file; fields 4 on are files\n$"},
        {"o\tl\t\t,nome=x\tc.fa\n", "line 1: field 4 has no path before its comma; fields 4 on are files\n$"},
        {"o\tl\t\t,report=a\tc.fa\t,report=b\n", "line 1: field 6 gives the report path again; one ,report= "
                                                  "field a line\n$"},
        {"o\tl\t\tc.fa\t,report=\n", "line 1: field 5: ,report= needs a file name\n$"},
        {"o\tl\t\t,report=r\n", "line 1: gives its report path but gives no file; fields 4 on are files\n$"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_plain(dir.file("list.tsv"), c.text);
        // The folder of the list differs for each case, so ".*" stands for it; the line number and
        // the reason are matched up to the end of the text.
        EXPECT_EXIT(read_b_sets(dir.file("list.tsv")), ::testing::ExitedWithCode(1),
                    "^Error, --b-sets file .*list.tsv, " + c.pattern);
    }
}

// With no rows the header line still appears. The first row holds 2^64 - 1, which comes out wrong
// if a count passes through a signed or a 32-bit type. The score is handed over as finished text,
// so "nan" passes through unchanged.
TEST(Scores, TheTable) {
    EXPECT_EQ(scores_tsv({}), "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n");
    const std::vector<ScoreRow> rows = {{"A", "B", "33.3333", 3, 1, 18446744073709551615u, 0},
                                        {"a.fq-b.fq", "c.fa", "nan", 0, 0, 0, 0}};
    EXPECT_EQ(scores_tsv(rows),
              "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n"
              "A\tB\t33.3333\t3\t1\t18446744073709551615\t0\n"
              "a.fq-b.fq\tc.fa\tnan\t0\t0\t0\t0\n");
}

TEST(Scores, WrittenWholeUnderItsName) {
    TempDir dir;
    write_scores(dir.file("t.tsv"), {{"A", "B", "25", 4, 1, 4, 1}});
    // The folder holds nothing but the table, so no temporary file remains after the write.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"t.tsv"});
    // Opened in binary mode so that the comparison sees the exact bytes, line ends included.
    std::ifstream in(dir.file("t.tsv"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\nA\tB\t25\t4\t1\t4\t1\n");
    // A missing folder is reported with the system's reason and is not created.
    EXPECT_EXIT(write_scores(dir.file("none/t.tsv"), {}), ::testing::ExitedWithCode(1),
                "^Error, cannot write scores file .*none/t.tsv: No such file or directory\n$");
}

// Read files begun during the passes: written in file order at the writing
// step, and nothing at all left by a run that ends before it (an exception
// unwinding the run), whatever had been written by then.
// Every numeric option takes its number whole, within its range; the values
// atoi and atof used to take in part are refused naming the option.
TEST(CommandLineDeath, NumbersWithJunkAreRefused) {
    // Several values here are ones a lenient conversion would accept in whole or in part: " 21",
    // "+2", "21x", "1e6". "1e39" is a proper decimal number but exceeds the largest float, about
    // 3.4 * 10^38. The message for -m gives its range from 0 although -1 is accepted too, so -2 is
    // refused with that same text.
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
        // The message is compared literally, so each character with a meaning in regular
        // expressions gets a backslash. Unescaped, the '+' of "+2" or the dot of "-0.5" would
        // change what the pattern matches.
        for (const char ch : message) {
            if (std::strchr("+.[]()*?^$\\|{}", ch) != nullptr) pattern += '\\';
            pattern += ch;
        }
        // The option stands between the two sets, and the pattern allows only the line of file A
        // before the error. That proves the value is refused when it is reached: a check after the
        // whole command line would also have printed "file B: y.fa".
        EXPECT_EXIT(parse({"-a", "x.fa", c.option, c.value, "-b", "y.fa"}), ::testing::ExitedWithCode(1),
                    "^file A: x\\.fa\n" + pattern + "$")
            << c.option << " " << c.value;
    }
}

// Pairs with the refusals above by taking the first and last accepted value of each range. "021"
// is 21, not octal 17, and -e also takes an exponent.
TEST(CommandLine, NumbersAtTheEndsOfTheirRanges) {
    struct Case {
        std::vector<std::string> args;
        int32_t k, min_hits, min_length, max_n;
        std::optional<uint64_t> max_reads;  // empty: all reads
        float min_shannon;
    } const cases[] = {
        {{"-k", "4", "-t", "1", "-r", "0", "-n", "0", "-m", "0", "-e", "0"}, 4, 1, 0, 0, std::nullopt, 0.0f},
        {{"-m", "1"}, 32, 2, 64, 2147483647, 1, 0.0f},
        {{"-k", "64", "-t", "2147483647", "-r", "2147483647", "-n", "2147483647", "-m", "2147483647", "-e", "1e-3"},
         64, 2147483647, 2147483647, 2147483647, 2147483647, 1e-3f},
        {{"-k", "021", "-m", "-1", "-e", "1.5"}, 21, 2, 64, 2147483647, std::nullopt, 1.5f},
    };
    for (const Case& c : cases) {
        const RunSettings s = parse_after_sets(c.args);
        EXPECT_EQ(s.k, c.k);
        EXPECT_EQ(s.min_hits, c.min_hits);
        EXPECT_EQ(s.min_length, c.min_length);
        EXPECT_EQ(s.max_n, c.max_n);
        // Both -m 0 and -m -1 must give the empty optional. A stored 0 would read as a limit of no
        // reads at all.
        EXPECT_EQ(s.max_reads, c.max_reads);
        EXPECT_EQ(s.min_shannon, c.min_shannon);
    }
}

TEST(ResultWriters, NothingAppearsBeforeTheWritingStep) {
    // Both read files are begun beside the passes, a plain one and a
    // compressed one alike; neither appears before the writing step, and
    // the writing step hands them to the batch, whose commit makes them
    // appear.
    for (const char* a_name : {"a.fq", "a.fq.gz"}) {
        // The second value runs the full path; the first leaves out the writing step, standing for
        // a run that ends early.
        for (bool write_all : {false, true}) {
            SCOPED_TRACE(std::string(a_name) + (write_all ? ", written" : ", ended before the writing step"));
            TempDir dir;
            std::string reads;
            // Each record is 208 to 212 bytes long, so the text comes to about 4.2 MB. The read
            // names differ, so a lost, repeated or misplaced read changes the comparison at the
            // end.
            for (int i = 0; i < 20000; ++i)
                reads += "@r" + std::to_string(i) + "\n" + std::string(100, "ACGT"[i % 4]) + "\n+\n" + std::string(100, 'I') + "\n";
            // Decides how the input is made, which extension its result is expected to have and
            // how that result is read back.
            const bool a_compressed = std::string(a_name).ends_with(".gz");
            if (a_compressed) write_gz(dir.file(a_name), reads);
            else write_plain(dir.file(a_name), reads);
            write_gz(dir.file("b.fq.gz"), reads);
            std::filesystem::create_directory(dir.file("out"));
            // No filter or comparison runs on these sets, so every read is still marked and each
            // result has to equal its whole input.
            FileManager a, b;
            a.addFile(dir.file(a_name));
            b.addFile(dir.file("b.fq.gz"));
            RunSettings s;
            s.output_dir = dir.file("out");
            // Without dot files: the temporaries, until the commit.
            const auto listed = [&](bool dot_files) {
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::directory_iterator(dir.file("out")))
                    if (dot_files || !e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
                // A directory iterator returns entries in no particular order, so the names are
                // sorted before they are compared.
                std::sort(names.begin(), names.end());
                return names;
            };
            // Declared outside the block below because it has to outlive the writers: they hand
            // their files over in write_all, and the commit comes after they are gone.
            ResultBatch batch;
            {
                ResultWriters writers(s, 4, a, b);
                // Set B is started before set A on purpose of neither name nor content: the
                // results expected below do not depend on which one begins first.
                writers.start_early(b);
                writers.start_early(a);
                // The progress callback does nothing here; the batch receives the finished files
                // without publishing them.
                if (write_all) writers.write_all([](uint64_t, uint64_t) {}, batch);
            }
            // Checked after the writers are destroyed, so neither the writing step nor their
            // destructor may make a result visible.
            EXPECT_EQ(listed(false), std::vector<std::string>{});
            std::string failure;
            // Must succeed in the early-ended case too, where nothing was handed over and the
            // batch is empty.
            EXPECT_TRUE(batch.commit(failure)) << failure;
            // Dot files are included this time, so a temporary left behind by either path fails
            // the test.
            const std::vector<std::string> names = listed(true);
            if (!write_all) {
                EXPECT_EQ(names, std::vector<std::string>{});
                continue;
            }
            // The result name joins both base names and adds an extension that follows the set's
            // own input: a.fq gives "a.fq_in_b.fq.gz.fq", while a.fq.gz gives
            // "a.fq.gz_in_b.fq.gz.fq.gz".
            const std::string a_result = std::string(a_name) + "_in_b.fq.gz" + (a_compressed ? ".fq.gz" : ".fq");
            const std::string b_result = std::string("b.fq.gz_in_") + a_name + ".fq.gz";
            EXPECT_EQ(names, (std::vector<std::string>{a_result, b_result}));
            // Compressed results are compared after unpacking, so the test does not depend on the
            // compressed bytes or the compression level.
            EXPECT_EQ(a_compressed ? read_gz(dir.file("out/" + a_result)) : read_plain(dir.file("out/" + a_result)), reads);
            EXPECT_EQ(read_gz(dir.file("out/" + b_result)), reads);
        }
    }
}

}  // namespace
