/*
 * Runs the result writing and lock code against real files in a fresh temporary folder per case,
 * judging it by what a caller sees: file contents, permission bits, errno and the exact list of
 * names left in the folder. The usual path is to put earlier files in place, open and write a
 * result, check that the old state still shows, then commit or drop it and list the folder again.
 * That listing includes dot files, so a leftover temporary fails the comparison. Inner blocks end
 * the objects under test before the folder that holds them, so that the work of their destructors
 * can be checked.
 */
#include "base.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The bits are set by chmod because creating the file applies the umask: 0666 asked under 022
// would give 0644. The inner block closes the stream first, so the bytes are written by then.
void put(const std::string& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// A path that cannot be opened reads as empty, which is why the content before a new name's commit
// compares as the empty string.
std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// stat follows a symlink, so for a link this gives the bits of its target; 0 stands for nothing
// there.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ASSERT needs a function returning void, and its failure leaves only this helper: the calling
// test goes on. The bytes must go out in a single write.
void write_all(const ResultFile& out, const std::string& bytes) {
    ASSERT_EQ(::write(out.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The umask belongs to the whole process and the expected modes depend on it, so it is fixed at
// 022 for each test and put back afterwards. With it a new file asked for as 0666 becomes 0644,
// while 0600 stays as it is.
class ResultFileTest : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    mode_t old_umask_ = 0;
};

// A new file gets the asked mode less the umask; an existing one keeps its own bits whatever is
// asked. For the 0666 file, creating the temporary gives 0644 and the fchmod in open restores
// 0666.
TEST_F(ResultFileTest, AppearsWholeOnlyAtCommit) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> setup;  // what stands at r.bv before
        mode_t mode;                                 // asked for a new file
        mode_t expected_mode;
        const char* expected_names;                  // the folder after the commit
    } cases[] = {
        {"a new name", [](const TempDir&) {}, 0666, 0644, "r.bv"},
        {"a new name, private", [](const TempDir&) {}, 0600, 0600, "r.bv"},
        {"an existing file keeps its bits", [](const TempDir& d) { put(d.file("r.bv"), "old", 0640); }, 0600,
         0640, "r.bv"},
        {"an existing file with bits the umask would drop",
         [](const TempDir& d) { put(d.file("r.bv"), "old", 0666); }, 0600, 0666, "r.bv"},
        {"a symlink: the target is replaced, the link stays",
         [](const TempDir& d) {
             // 0604 differs from the 0600 asked for, so the check tells the target's bits from the
             // requested ones.
             put(d.file("target"), "old", 0604);
             fs::create_symlink("target", d.file("r.bv"));
         },
         0600, 0604, "r.bv target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.setup(dir);
        const std::string before = get(dir.file("r.bv"));
        ResultFile out;
        ASSERT_TRUE(out.open(dir.file("r.bv"), O_WRONLY, c.mode));
        EXPECT_FALSE(out.in_place());
        write_all(out, "new content");
        // Until the commit the result is as it was.
        EXPECT_EQ(get(dir.file("r.bv")), before);
        // close was not called before, so commit closes the descriptor itself before the rename.
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(get(dir.file("r.bv")), "new content");
        EXPECT_EQ(mode_of(dir.file("r.bv")), c.expected_mode);
        // The names are joined by spaces, so the symlink case must give exactly "r.bv target"; its
        // temporary stood beside the target, not under the link's name.
        std::string names;
        for (const std::string& n : dir.names()) names += (names.empty() ? "" : " ") + n;
        EXPECT_EQ(names, c.expected_names);
    }
}

TEST_F(ResultFileTest, ClosedNowRenamedLaterByAnotherOwner) {
    // close checks the end of the writing and keeps the temporary; the
    // result may change hands (to the thread that renames it) and appears
    // only at its commit; one that never is committed leaves nothing.
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        TempDir dir;
        {
            ResultFile out;
            ASSERT_TRUE(out.open(dir.file("r.fq"), O_WRONLY, 0666));
            write_all(out, "reads");
            ASSERT_TRUE(out.close());
            EXPECT_EQ(out.fd(), -1);
            ResultFile taken(std::move(out));
            // The move left no descriptor, no temporary and closed_ unset, so commit goes through
            // close, which fails with EBADF.
            EXPECT_FALSE(out.commit());  // nothing left to commit
            ASSERT_EQ(dir.names().size(), 1u);
            // The temporary starts with a dot and the result's name: ".r.fq." is six characters.
            EXPECT_EQ(dir.names()[0].substr(0, 6), ".r.fq.");
            if (commit) {
                ASSERT_TRUE(taken.commit());
            }
        }
        // In the dropped case the destructor of taken has removed the temporary at the end of the
        // block above, although it was closed already.
        EXPECT_EQ(dir.names(), commit ? std::vector<std::string>{"r.fq"} : std::vector<std::string>{});
        if (commit) {
            EXPECT_EQ(get(dir.file("r.fq")), "reads");
        }
    }
}

// Only the kind of the path is asked for and nothing is opened, so the FIFO without a reader
// cannot block the test. A dangling link differs from a new name: lstat finds the link, but stat
// finds no regular file behind it.
TEST_F(ResultFileTest, WhatIsReplacedWhole) {
    TempDir dir;
    put(dir.file("file"), "x", 0644);
    fs::create_symlink("file", dir.file("link"));
    fs::create_symlink("nowhere", dir.file("dangling"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(ResultFile::replaced_whole(dir.file("new")));
    EXPECT_TRUE(ResultFile::replaced_whole(dir.file("file")));
    EXPECT_TRUE(ResultFile::replaced_whole(dir.file("link")));
    EXPECT_FALSE(ResultFile::replaced_whole(dir.file("dangling")));
    EXPECT_FALSE(ResultFile::replaced_whole(dir.file("fifo")));
    EXPECT_FALSE(ResultFile::replaced_whole(dir.path()));
    EXPECT_FALSE(ResultFile::replaced_whole("/dev/null"));
}

// open resolves the link and renames onto its target; a rename onto the link's own name would put
// a regular file in its place.
TEST_F(ResultFileTest, SymlinkStaysALink) {
    TempDir dir;
    put(dir.file("target"), "old", 0644);
    fs::create_symlink("target", dir.file("r.bv"));
    ResultFile out;
    ASSERT_TRUE(out.open(dir.file("r.bv"), O_WRONLY, 0600));
    write_all(out, "new");
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(fs::is_symlink(dir.file("r.bv")));
    EXPECT_EQ(get(dir.file("target")), "new");
}

// Each end runs while the file is still open. The destructor cases do nothing there and rely on
// the closing brace. After remove_unfinished_results the object still holds its temporary's name,
// so its destructor unlinks a name that is gone, and the old result must survive that too.
TEST_F(ResultFileTest, UncommittedLeavesTheResultAsItWas) {
    struct Case {
        const char* what;
        bool existing;
        std::function<void(ResultFile&)> end;
    } cases[] = {
        {"discard, new name", false, [](ResultFile& r) { r.discard(); }},
        {"discard, existing file", true, [](ResultFile& r) { r.discard(); }},
        {"destructor, new name", false, [](ResultFile&) {}},
        {"destructor, existing file", true, [](ResultFile&) {}},
        {"removed as die would", true, [](ResultFile&) { remove_unfinished_results(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.existing) put(dir.file("r.fq"), "old", 0644);
        {
            ResultFile out;
            ASSERT_TRUE(out.open(dir.file("r.fq"), O_WRONLY, 0666));
            write_all(out, "half a result");
            EXPECT_EQ(dir.names().size(), c.existing ? 2u : 1u) << "the temporary sits beside the result";
            c.end(out);
        }
        EXPECT_EQ(dir.names(), c.existing ? std::vector<std::string>{"r.fq"} : std::vector<std::string>{});
        if (c.existing) {
            EXPECT_EQ(get(dir.file("r.fq")), "old");
        }
    }
}

// The errors come by different ways. The folder and the empty path go to the plain open, which
// fails with EISDIR and ENOENT; missing/r.bv counts as a new name, and it is creating its
// temporary that fails with ENOENT.
TEST_F(ResultFileTest, PathsThatAreNoRegularFileAreWrittenInPlace) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool opens;
        int error;
    } cases[] = {
        {"/dev/null", true, 0},
        {dir.file("folder"), false, EISDIR},
        {dir.file("missing/r.bv"), false, ENOENT},
        {"", false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ResultFile out;
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(out.open(c.path, O_WRONLY, 0666), c.opens);
        if (!c.opens) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        EXPECT_TRUE(out.in_place());
        write_all(out, "x");
        EXPECT_TRUE(out.commit());
    }
    // A rename would have left a regular file here: the device must still be a character device.
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"folder"});
}

// The temporary adds at least 23 characters: a dot, ".tmp-", the process id, the tag and six more
// with their dashes. 250 + 23 passes the usual limit of 255, so create_temporary halves the name
// to 125 and tries again. The commit still renames to the full name.
TEST_F(ResultFileTest, LongNamesGetAShorterTemporary) {
    TempDir dir;
    const std::string name(250, 'n');  // fits the folder; name + suffix does not
    ResultFile out;
    ASSERT_TRUE(out.open(dir.file(name), O_WRONLY, 0666));
    write_all(out, "x");
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
}

// Each open creates its own temporary exclusively, even within one process, so the interleaved
// writes land in two files. The last commit wins whole: 50000 bytes of b first, then 100000 of a.
TEST_F(ResultFileTest, TwoWritersOfOnePathNeverMix) {
    TempDir dir;
    const std::string first(100000, 'a'), second(50000, 'b');
    ResultFile one, two;
    ASSERT_TRUE(one.open(dir.file("r.fq"), O_WRONLY, 0666));
    ASSERT_TRUE(two.open(dir.file("r.fq"), O_WRONLY, 0666));
    write_all(one, first.substr(0, 1000));
    write_all(two, second);
    write_all(one, first.substr(1000));
    ASSERT_TRUE(two.commit());
    EXPECT_EQ(get(dir.file("r.fq")), second);
    ASSERT_TRUE(one.commit());
    EXPECT_EQ(get(dir.file("r.fq")), first);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"r.fq"});
}

// The inner block ends the scope before the second die. EXPECT_EXIT runs that one in a child
// process, so its exit with status 1 does not end the tests.
TEST(FailuresReturned, DieThrowsOnlyInItsScope) {
    {
        const FailuresReturned scope;
        try {
            die("one line\n");
            FAIL() << "die returned";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message, "one line\n");
        }
    }
    EXPECT_EXIT(die("after the scope\n"), ::testing::ExitedWithCode(1), "after the scope");
}

}  // namespace

namespace batch_tests {

TEST_F(ResultFileTest, BatchAppearsWholeAtItsCommit) {
    // Added complete, the results stay under their temporaries until the
    // commit renames them all; a stale result given to remove goes then.
    TempDir dir;
    put(dir.file("r1.bv"), "old 1", 0640);
    put(dir.file("table.tsv"), "stale", 0644);
    ResultBatch batch;
    ASSERT_TRUE(write_result(dir.file("r1.bv"), "new 1", &batch));
    ASSERT_TRUE(write_result(dir.file("r2.log"), "new 2", &batch));
    ResultFile out;
    ASSERT_TRUE(out.open(dir.file("r3.fq"), O_WRONLY, 0666));
    write_all(out, "new 3");
    // Given still open: add closes it, as write_result's own files are closed when they join the
    // batch.
    ASSERT_TRUE(batch.add(std::move(out)));
    batch.remove(dir.file("table.tsv"));
    batch.remove(dir.file("never.tsv"));  // nothing there: nothing to do
    EXPECT_EQ(get(dir.file("r1.bv")), "old 1");
    EXPECT_FALSE(fs::exists(dir.file("r2.log")));
    EXPECT_EQ(dir.names().size(), 5u) << "three temporaries beside the two files";
    std::string failure;
    ASSERT_TRUE(batch.commit(failure)) << failure;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"r1.bv", "r2.log", "r3.fq"}));
    EXPECT_EQ(get(dir.file("r1.bv")), "new 1");
    // write_result asks for 0666, but the bits of the replaced file are kept.
    EXPECT_EQ(mode_of(dir.file("r1.bv")), 0640u);
    EXPECT_EQ(get(dir.file("r2.log")), "new 2");
    EXPECT_EQ(get(dir.file("r3.fq")), "new 3");
}

TEST_F(ResultFileTest, BatchNotCommittedLeavesTheResultsAsTheyWere) {
    TempDir dir;
    put(dir.file("r1.bv"), "old 1", 0644);
    {
        ResultBatch batch;
        ASSERT_TRUE(write_result(dir.file("r1.bv"), "new 1", &batch));
        ASSERT_TRUE(write_result(dir.file("r2.bv"), "new 2", &batch));
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"r1.bv"});
    EXPECT_EQ(get(dir.file("r1.bv")), "old 1");
}

TEST_F(ResultFileTest, BatchWhoseRenameFailsLeavesNeitherRun) {
    // The second result's name is taken by a folder once its temporary is
    // made: the first was renamed already and the third not yet. Both go,
    // with every temporary, so that no file of either run is left.
    TempDir dir;
    for (const char* name : {"r1.bv", "r2.bv", "r3.bv"}) put(dir.file(name), "old", 0644);
    ResultBatch batch;
    for (const char* name : {"r1.bv", "r2.bv", "r3.bv"}) ASSERT_TRUE(write_result(dir.file(name), "new", &batch));
    // This must come after write_result: a folder standing there earlier would make open itself
    // fail. At the commit r1.bv is renamed, r2.bv fails with EISDIR and the loop stops. The
    // cleanup then unlinks each target, which takes the new r1.bv and the old r3.bv but cannot
    // take a folder.
    ASSERT_EQ(::unlink(dir.file("r2.bv").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("r2.bv").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("r2.bv/inside").c_str(), 0755), 0);
    std::string failure;
    EXPECT_FALSE(batch.commit(failure));
    EXPECT_EQ(failure, "Error, cannot write result file " + dir.file("r2.bv") + ": Is a directory\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"r2.bv"});
}

TEST_F(ResultFileTest, StaleTemporariesOfAGoneProcessAreRemoved) {
    TempDir dir;
    // A live temporary: this process's, whose name gives the host's tag.
    ResultFile live;
    ASSERT_TRUE(live.open(dir.file("live.bv"), O_WRONLY, 0666));
    ASSERT_EQ(dir.names().size(), 1u);
    const std::string live_name = dir.names()[0];
    const std::string mine = ".tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(live_name.find(mine), std::string("live.bv").size() + 1) << live_name;
    // In ".live.bv.tmp-PID-TAG-XXXXXX" the mark stands at 8, after the dot and the seven
    // characters of the name, and the eight digits of the tag follow the process id.
    const std::string tag = live_name.substr(live_name.find(mine) + mine.size(), 8);
    // A process that is gone: a child that has ended and been reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run and written twice.
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child);
    const std::string other_tag = tag == "00000000" ? "11111111" : "00000000";
    put(dir.file(".a.bv.tmp-" + gone + "-" + tag + "-abc123"), "x", 0600);        // removed
    put(dir.file(".b.bv.tmp-" + gone + "-" + other_tag + "-abc123"), "x", 0600);  // another host's
    // At 15 characters it is shorter than the 23 that the full form needs at least, so it is
    // passed over before its tag is looked at.
    put(dir.file(".c.bv.tmpabc123"), "x", 0600);                                   // another form
    put(dir.file("d.bv.tmp-" + gone + "-" + tag + "-abc123"), "x", 0600);         // no dot file
    ASSERT_EQ(::mkdir(dir.file(".e.bv.tmp-" + gone + "-" + tag + "-abc123").c_str(), 0755), 0);  // a folder
    remove_stale_temporaries(dir.path());
    // The folder matches by name and stays because only regular files are unlinked; the live
    // temporary stays because its process id is the caller's own.
    std::vector<std::string> expected{".b.bv.tmp-" + gone + "-" + other_tag + "-abc123", ".c.bv.tmpabc123",
                                      ".e.bv.tmp-" + gone + "-" + tag + "-abc123", live_name,
                                      "d.bv.tmp-" + gone + "-" + tag + "-abc123"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
}

// Two RunLocks of one process exclude each other as two runs would: flock belongs to the open
// file, and each take opens the path anew.
TEST(RunLocks, OneHolderAtATimeAndSharedOnesTogether) {
    TempDir dir;
    const std::string path = dir.file(".lock");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string holder;
    {
        RunLocks first, second;
        ASSERT_TRUE(first.take(path, false, holder));
        EXPECT_FALSE(second.take(path, false, holder));
        EXPECT_EQ(holder, "process " + std::to_string(::getpid()) + " on " + host);
        holder.clear();
        EXPECT_FALSE(second.take(path, true, holder)) << "a shared lock waits for the exclusive one";
        first.release();
        EXPECT_FALSE(fs::exists(path)) << "the lock file goes with its holder";
        EXPECT_TRUE(second.take(path, false, holder));
    }
    EXPECT_FALSE(fs::exists(path));
    {
        RunLocks one, two, exclusive;
        ASSERT_TRUE(one.take(path, true, holder));
        ASSERT_TRUE(two.take(path, true, holder));
        // Set to something so that the empty string below shows that take wrote it. The lock file
        // of shared holders has no text, so take looks 200 times a millisecond apart before it
        // gives up, about 0.2 s.
        holder = "x";
        EXPECT_FALSE(exclusive.take(path, false, holder));
        EXPECT_EQ(holder, "") << "shared holders do not name themselves";
        // release tries to make its shared lock exclusive without waiting. That fails while two
        // holds its own, so the file stays; for two.release it succeeds and the file goes.
        one.release();
        EXPECT_TRUE(fs::exists(path)) << "another holds it still";
        two.release();
        EXPECT_FALSE(fs::exists(path));
    }
    // No lock to be had (the folder is missing): passed over.
    RunLocks none;
    // True means that the run may go on, not that a lock is held: only a lock held by another
    // gives false.
    EXPECT_TRUE(none.take(dir.file("missing/.lock"), false, holder));
}

}  // namespace batch_tests
