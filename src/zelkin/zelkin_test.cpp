// Runs the built zelkin binary in a fresh directory and compares its exit
// status, standard output, standard error and output file byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Tests zelkin as a separate process: a fixture fills a temporary directory with small vector
// files, spawns the binary there, and collects its exit status and both output streams. Tables of
// argument lists give the expected results for command-line faults, successful operations and
// failed runs, and a last test compares larger random vectors with a model computed here. The
// working directory is shared state: SetUp moves this process into the temporary directory, the
// child inherits it, and file names in tests are relative to it. TearDown must move back out so
// the next test starts from an existing directory.
extern char** environ;

namespace {

using namespace std::string_literals;

// A literal copy of what usage_text() builds, version line included, so a change to the text or
// the version must be made here too. Help cases expect it on standard output, faults in the
// arguments on standard error.
const std::string kUsage =
    "\nzelkin, version 1.1\n"
    "Usage : ./zelkin <file1.bv> <output.bv> [options]\n"
    "Mandatory:\n"
    "\t<file1.bv>\t: file containing a boolean vector\n"
    "\t<output.bv> : write the result in output.bv\n"
    "Options:\n"
    "\t -n            : performs NOT on file1.bv\n"
    "\t -a <file2.bv> : performs file1.bv AND file2.bv\n"
    "\t -o <file2.bv> : performs file1.bv OR file2.bv\n"
    "\t -d <file2.bv> : performs file1.bv AND (NOT file2.bv)\n"
    "\t -p            : print result on screen\n"
    "\t -h, --help    : Prints this message on standard output and exit\n"
    "\t -v, --version : Prints the version number on standard output and exit\n"
    "One operation at a time: -n, -a, -o and -d exclude each other.\n";

// A boolean vector file as the format defines it.
std::string bv(const std::string& comment, uint64_t size, const std::string& bytes) {
    // The newline before '#' is added here, while the comments zelkin writes for an operation
    // already end in one. So bv("NOT n.bv\n", 10, ...) starts "NOT n.bv\n\n#10\n", with an empty
    // line, and an empty comment gives "\n#10\n".
    return comment + "\n#" + std::to_string(size) + "\n" + bytes;
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves this function only, and the
// caller goes on.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch rather than an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    // Signals start at 1000 so they cannot be mistaken for an exit status, which is at most 255:
    // death by SIGSEGV (11) gives 1011. A binary that could not be started gives -1.
    int status;  // exit status, or 1000 + signal number
    std::string out;
    std::string err;
};

// Every test works in its own directory that removes itself, so the paths
// on the command line (and in the comments they produce) stay short.
class Zelkin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelkin_test_XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so the real path is known only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // Fixtures: 10-bit vectors, some with spare bits set, which the
        // byte-wise operations must carry along.
        write_file("n.bv", bv("n", 10, "\x09\x00"s));   // bits 0, 3
        // Bit k is bit k % 8, counted from the lowest, of byte k / 8: 0x42 in the second byte sets
        // bits 1 and 6, that is 9 and 14. The s suffix on these literals keeps zero bytes, where a
        // plain C string would end at the first.
        write_file("x.bv", bv("x", 10, "\x09\x42"s));   // bits 0, 3, 9; spare bit 14
        write_file("y.bv", bv("y", 10, "\x03\xa3"s));   // bits 0, 1, 8, 9; spare 13, 15
        write_file("z.bv", bv("z", 10, "\x10\x01"s));   // bits 4, 8
        // Same bits as y.bv under a name that looks like an option, to show that the argument
        // after -a is taken as a file name.
        write_file("-y.bv", bv("", 10, "\x03\xa3"s));
        // Twelve bits fill two bytes just as ten do, so a mismatch with x.bv can only be found by
        // comparing sizes in bits.
        write_file("w.bv", bv("w", 12, "\x09\x02"s));
        // The array holds size / 8 + 1 bytes: one for 0 bits and nine for 64, so these two
        // fixtures end in a byte made up of spare bits alone.
        write_file("e0.bv", bv("", 0, "\x00"s));
        write_file("e64.bv", bv("", 64, "\x01\x00\x00\x00\x00\x00\x00\x80\x00"s));
        write_file("empty.bv", "");
        // Declares 10 bits, which take two bytes, but holds one.
        write_file("short.bv", bv("", 10, "\x09"s));
    }
    void TearDown() override {
        // Leave before removing: the next SetUp asks for the current path, which fails in a
        // deleted directory.
        std::filesystem::current_path(old_cwd_);
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }

    static Outcome run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        // posix_spawn does not search PATH, and the working directory has changed by now, so a
        // relative path here would be looked up in the temporary directory.
        std::string program = ZELKIN_BINARY;
        argv.push_back(program.data());
        // argv needs writable characters, hence the copies. The vector is complete before its
        // pointers are taken and must not grow afterwards, or they would dangle.
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Output goes to files, not pipes, so the child cannot block on a full pipe while this
        // process waits for it to end.
        posix_spawn_file_actions_addopen(&actions, 1, ".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        // Returns the error number instead of setting errno; zero means the child was started.
        // Passing environ hands it this process's environment.
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return {-1, "", "cannot spawn " + program};
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        Outcome o;
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
        o.out = read_file(".stdout");
        o.err = read_file(".stderr");
        std::filesystem::remove(".stdout");
        std::filesystem::remove(".stderr");
        return o;
    }

    // The quotes make an empty argument visible in a failure trace: it prints as ''.
    static std::string describe(const std::vector<std::string>& args) {
        std::string s = "zelkin";
        for (const std::string& a : args) s += " '" + a + "'";
        return s;
    }

private:
    std::string dir_;
    std::filesystem::path old_cwd_;
};

TEST_F(Zelkin, UsageVersionAndArgumentFaults) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out = "";
    };
    // -h and --help, -v and --version: the same text, on standard output.
    const std::string version = "zelkin 1.1\n";
    // "-help" counts as -h because only the letter after the dash is read, while "--helpme" has a
    // second dash there and falls to the usage error. In "-a y.bv -d" the missing argument is
    // reported rather than the second operation, since the parser checks for the argument first.
    const Case cases[] = {
        {{}, 1, "A boolean vector file must be provided, see usage\n" + kUsage},
        {{"-h"}, 0, "", kUsage},
        {{"--help"}, 0, "", kUsage},
        {{"-help"}, 0, "", kUsage},
        {{"x.bv", "out.bv", "-h"}, 0, "", kUsage},
        {{"x.bv", "out.bv", "--help", "-x"}, 0, "", kUsage},
        {{"-v"}, 0, "", version},
        {{"--version"}, 0, "", version},
        {{"missing.bv", "-v"}, 0, "", version},  // exits before any read
        {{"-v", "-x"}, 0, "", version},          // options act as they are met
        {{"--helpme"}, 1, kUsage},
        {{"-x"}, 1, kUsage},
        {{"-"}, 1, kUsage},
        {{"x.bv", "out.bv", "-q"}, 1, kUsage},
        {{"-x", "-v"}, 1, kUsage},
        {{"x.bv", "out.bv", "y.bv"}, 1, "Two files are mandatory\n" + kUsage},
        {{"x.bv", "out.bv", "-a"}, 1, "Error, flag -a needs an argument\n" + kUsage},
        {{"x.bv", "out.bv", "-oz"}, 1, "Error, flag -oz needs an argument\n" + kUsage},
        {{"x.bv", "out.bv", "-a", "y.bv", "-d"}, 1, "Error, flag -d needs an argument\n" + kUsage},
        // One operation: a second one used to replace the first silently.
        {{"-n", "x.bv", "-a", "y.bv", "out.bv"}, 1, "Error, -a after -n: zelkin performs one operation at a time\n"},
        {{"x.bv", "out.bv", "-a", "y.bv", "-o", "z.bv"}, 1,
         "Error, -o after -a: zelkin performs one operation at a time\n"},
        {{"x.bv", "out.bv", "-d", "y.bv", "-n"}, 1, "Error, -n after -d: zelkin performs one operation at a time\n"},
        {{"x.bv", "out.bv", "-ax", "y.bv", "-a", "y.bv"}, 1,
         "Error, -a after -ax: zelkin performs one operation at a time\n"},
        {{"x.bv", "out.bv", "-n", "-n"}, 1, "Error, -n after -n: zelkin performs one operation at a time\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        // The cases share one directory, so a file written by one of them would fail those after
        // it as well.
        EXPECT_FALSE(std::filesystem::exists("out.bv"));
    }
}

TEST_F(Zelkin, OperationsWriteResultAndComment) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // expected content of out.bv
        std::string out;   // expected standard output
    };
    // For x.bv and y.bv: 09 & 03 = 01 and 42 & a3 = 02; 09 | 03 = 0b and 42 | a3 = e3; 09 & ~03 =
    // 08 and 42 & ~a3 = 40. That last 40 is spare bit 14, kept in the file but absent from the ten
    // digits printed, which start at bit 0. Without an operation the bytes are copied and the
    // comment is emptied.
    const Case cases[] = {
        {{"x.bv", "out.bv"}, bv("", 10, "\x09\x42"s), ""},
        {{"n.bv", "out.bv", "-n"}, bv("NOT n.bv\n", 10, "\xf6\xff"s), ""},
        {{"n.bv", "out.bv", "-nx"}, bv("NOT n.bv\n", 10, "\xf6\xff"s), ""},
        {{"e0.bv", "out.bv", "-n"}, bv("NOT e0.bv\n", 0, "\xff"s), ""},
        {{"e64.bv", "out.bv", "-n"}, bv("NOT e64.bv\n", 64, "\xfe\xff\xff\xff\xff\xff\xff\x7f\xff"s), ""},
        {{"x.bv", "out.bv", "-a", "y.bv"}, bv("x.bv AND y.bv\n", 10, "\x01\x02"s), ""},
        {{"x.bv", "out.bv", "-o", "y.bv"}, bv("x.bv OR y.bv\n", 10, "\x0b\xe3"s), ""},
        {{"x.bv", "out.bv", "-d", "y.bv"}, bv("x.bv AND (NOT y.bv)\n", 10, "\x08\x40"s), ""},
        {{"x.bv", "out.bv", "-ax", "y.bv"}, bv("x.bv AND y.bv\n", 10, "\x01\x02"s), ""},
        // file2 is the next argument whatever it looks like.
        {{"x.bv", "out.bv", "-a", "-y.bv"}, bv("x.bv AND -y.bv\n", 10, "\x01\x02"s), ""},
        // Options anywhere.
        {{"-a", "y.bv", "x.bv", "-p", "out.bv"}, bv("x.bv AND y.bv\n", 10, "\x01\x02"s),
         "x.bv AND y.bv\n\n#10\n1000000001\n"},
        {{"x.bv", "-o", "z.bv", "out.bv"}, bv("x.bv OR z.bv\n", 10, "\x19\x43"s), ""},
        {{"-n", "x.bv", "out.bv"}, bv("NOT x.bv\n", 10, "\xf6\xbd"s), ""},
        {{"x.bv", "out.bv", "-p"}, bv("", 10, "\x09\x42"s), "\n#10\n1001000001\n"},
        {{"n.bv", "-p", "out.bv", "-n"}, bv("NOT n.bv\n", 10, "\xf6\xff"s), "NOT n.bv\n\n#10\n0110111111\n"},
        {{"x.bv", "out.bv", "-d", "y.bv", "-p"},
         bv("x.bv AND (NOT y.bv)\n", 10, "\x08\x40"s),
         "x.bv AND (NOT y.bv)\n\n#10\n0001000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        // An existing output is replaced whole.
        write_file("out.bv", std::string(100, 'o'));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.out);
        // The 100 filler bytes are longer than any expected file here, so a tail left behind by an
        // overwrite without truncation would show.
        EXPECT_EQ(read_file("out.bv"), c.file);
    }
}

// The one-line hint run() adds when a name is missing, unlike the full usage text given for faults
// found while parsing.
const std::string kUsageHint = "; usage: zelkin <file1.bv> <output.bv> [options]\n";

TEST_F(Zelkin, RunFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    };
    // With -p, the size mismatch still expects empty standard output, because the sizes are
    // compared before printing. In "-p -a x.bv" the -a takes x.bv as the second file, leaving no
    // first one. An empty name after -a passes the parser, which only needs an argument to be
    // there, and is refused by run().
    const Case cases[] = {
        {{"x.bv", "out.bv", "-a", "w.bv"},
         "Error: the vectors of x.bv (10 bits) and w.bv (12 bits) are not the same size -> exit\n", ""},
        {{"w.bv", "out.bv", "-p", "-o", "x.bv"},
         "Error: the vectors of w.bv (12 bits) and x.bv (10 bits) are not the same size -> exit\n", ""},
        {{"nope.bv", "out.bv"}, "Error opening file nope.bv: No such file or directory -> exit\n", ""},
        {{"x.bv", "out.bv", "-o", "nope.bv"}, "Error opening file nope.bv: No such file or directory -> exit\n", ""},
        {{"empty.bv", "out.bv"}, "Error mapping file empty.bv -> exit\n", ""},
        {{"x.bv", "out.bv", "-d", "short.bv"}, "Error, truncated boolean vector file short.bv -> exit\n", ""},
        {{"x.bv", "no/dir/out.bv", "-n"}, "Error opening file no/dir/out.bv: No such file or directory -> exit\n", ""},
        // A missing name is said as such, before anything is read or printed.
        {{"n.bv", "-n"}, "Error, no output file given for the result of n.bv" + kUsageHint, ""},
        {{"n.bv", "-n", "-p"}, "Error, no output file given for the result of n.bv" + kUsageHint, ""},
        {{"x.bv"}, "Error, no output file given for the result of x.bv" + kUsageHint, ""},
        {{"-n"}, "Error, no boolean vector file given" + kUsageHint, ""},
        {{"-p", "-a", "x.bv"}, "Error, no boolean vector file given" + kUsageHint, ""},
        {{"x.bv", "out.bv", "-a", ""}, "Error, the second boolean vector file has an empty name\n", ""},
        {{"x.bv", "out.bv", "-d", "", "-p"}, "Error, the second boolean vector file has an empty name\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_FALSE(std::filesystem::exists("out.bv"));
    }
}

// Larger random vectors against a byte-wise model, so that every byte of
// the arrays is covered, not only those of short fixtures.
TEST_F(Zelkin, OperationsMatchByteModelOnRandomVectors) {
    // A fixed seed gives the same vectors on each run, so a failure can be repeated.
    std::mt19937_64 rng(17);
    for (uint64_t size : {1u, 63u, 1000u, 40961u}) {
        // Sizes 1, 63, 1000 and 40961 give 1, 8, 126 and 5121 bytes. The random fill covers spare
        // bits too, and they are expected to be combined like the rest.
        std::string a(size / 8 + 1, '\0');
        std::string b(size / 8 + 1, '\0');
        for (char& c : a) c = static_cast<char>(rng());
        for (char& c : b) c = static_cast<char>(rng());
        write_file("a.bv", bv("a", size, a));
        write_file("b.bv", bv("b", size, b));
        struct Op {
            const char* flag;
            const char* comment;
            // A plain function pointer suffices because the lambdas capture nothing; the one for
            // NOT ignores its second byte.
            char (*byte)(char, char);
        };
        const Op ops[] = {
            {"-n", "NOT a.bv\n", [](char x, char) { return static_cast<char>(~x); }},
            {"-a", "a.bv AND b.bv\n", [](char x, char y) { return static_cast<char>(x & y); }},
            {"-o", "a.bv OR b.bv\n", [](char x, char y) { return static_cast<char>(x | y); }},
            {"-d", "a.bv AND (NOT b.bv)\n", [](char x, char y) { return static_cast<char>(x & ~y); }},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.flag) + " size " + std::to_string(size));
            std::string expected(a.size(), '\0');
            for (size_t k = 0; k < a.size(); ++k) expected[k] = op.byte(a[k], b[k]);
            std::vector<std::string> args = {"a.bv", "r.bv", op.flag};
            // The s suffix makes this compare text; two plain literals would compare addresses.
            // After -n, b.bv would be a third path, which zelkin refuses.
            if (op.flag != "-n"s) args.push_back("b.bv");
            const Outcome o = run(args);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_file("r.bv"), bv(op.comment, size, expected));
        }
    }
}

}  // namespace
