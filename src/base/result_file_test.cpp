/*
 * Drives ResultFile against a real folder: a result is written to a temporary beside its target
 * and shows under its own name only once commit renames it. The tests look at the content at the
 * target, its mode bits and the names left in the folder, which would betray a stray temporary.
 * Other cases cover targets written in place, two writers of one path, and die throwing inside a
 * FailuresReturned scope instead of ending the process.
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
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The inner scope closes the stream first, so the bytes are flushed before anything reads the
// file; chmod then sets the exact bits, which the umask could have cut at creation.
void put(const std::string& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, which stands for the content of a result that does not
// exist yet.
std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One write call: a short write fails the test. ASSERT_EQ returns from this helper only, not from
// the test that called it.
void write_all(const ResultFile& out, const std::string& bytes) {
    ASSERT_EQ(::write(out.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Fixes the umask at 022, so that a new file asked for with 0666 gets 0644 wherever the tests run.
// The umask belongs to the whole process, hence the restore.
class ResultFileTest : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    mode_t old_umask_ = 0;
};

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
             // 0604 differs from the 0600 asked for, so the mode check shows that the target's
             // bits are kept.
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
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(get(dir.file("r.bv")), "new content");
        EXPECT_EQ(mode_of(dir.file("r.bv")), c.expected_mode);
        std::string names;
        // Joined with spaces in the order names() gives; a leftover temporary would show as an
        // extra name.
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
            // The move takes the temporary and the closed state; out is left without a descriptor,
            // so its commit fails in close with EBADF.
            ResultFile taken(std::move(out));
            EXPECT_FALSE(out.commit());  // nothing left to commit
            ASSERT_EQ(dir.names().size(), 1u);
            // The temporary is ".r.fq.tmp" and six characters that vary; the comparison stops well
            // before those.
            EXPECT_EQ(dir.names()[0].substr(0, 6), ".r.fq.");
            // Uncommitted, taken removes the temporary in its destructor at the end of the
            // enclosing block.
            if (commit) {
                ASSERT_TRUE(taken.commit());
            }
        }
        EXPECT_EQ(dir.names(), commit ? std::vector<std::string>{"r.fq"} : std::vector<std::string>{});
        if (commit) {
            EXPECT_EQ(get(dir.file("r.fq")), "reads");
        }
    }
}

TEST_F(ResultFileTest, WhatIsReplacedWhole) {
    TempDir dir;
    put(dir.file("file"), "x", 0644);
    fs::create_symlink("file", dir.file("link"));
    // lstat finds this link but stat finds no file behind it, so it does not count as a new name.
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

TEST_F(ResultFileTest, UncommittedLeavesTheResultAsItWas) {
    struct Case {
        const char* what;
        bool existing;
        // Runs while the file is still open. The destructor follows in every case; in the last one
        // its unlink finds the temporary already gone.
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

TEST_F(ResultFileTest, PathsThatAreNoRegularFileAreWrittenInPlace) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    // The folder fails with EISDIR in the plain open. The missing folder goes the other way: lstat
    // reports ENOENT as for a new name, and creating the temporary then fails with the same error.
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
    // A rename onto /dev/null would have left a regular file in its place.
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"folder"});
}

TEST_F(ResultFileTest, LongNamesGetAShorterTemporary) {
    TempDir dir;
    // "." + 250 + ".tmp" + 6 makes 261 characters, past the usual limit of 255; halved to 125 the
    // name gives 136, and the rename brings the full one back.
    const std::string name(250, 'n');  // fits the folder; name + suffix does not
    ResultFile out;
    ASSERT_TRUE(out.open(dir.file(name), O_WRONLY, 0666));
    write_all(out, "x");
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
}

TEST_F(ResultFileTest, TwoWritersOfOnePathNeverMix) {
    TempDir dir;
    // The lengths differ so that a shared file would show the longer content's tail behind the
    // shorter. Each writer has its own temporary, so the last commit wins whole.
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
    // EXPECT_EXIT runs die in a child process, since here it ends the process with status 1: the
    // scope's destructor has put the thread's flag back.
    EXPECT_EXIT(die("after the scope\n"), ::testing::ExitedWithCode(1), "after the scope");
}

}  // namespace
