// The compressed source the readers use must read exactly what zlib reads:
// the same bytes for good files (members, zero padding after the last) and
// an error wherever zlib reports one (cut files, flipped bytes). Bytes after
// the last member that zlib's gzread passes over are an error of both
// sources (the fast one and the zlib one), naming what follows the member.
#include "byte_source.h"
#include "source_testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

std::string through_zlib(const std::string& path, std::mt19937_64& rng) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto src = open_zlib_source(fd, path);
    return drain(*src, rng);
}

}  // namespace

TEST(CompressedSource, ReadsWhatZlibReads) {
#if defined(MORVANE_ISAL_WANTED) && !defined(MORVANE_HAVE_ISAL)
    FAIL() << "ISA-L was asked for (MORVANE_ISAL) but not found: this test would compare zlib with zlib";
#elif !defined(MORVANE_HAVE_ISAL)
    GTEST_SKIP() << "built without ISA-L (MORVANE_ISAL off): there is no fast inflater to compare with zlib";
#endif
    TempDir dir;
    std::mt19937_64 rng(11);
    const std::string a = random_reads(rng, 40000);  // several blocks of output
    const std::string b = random_reads(rng, 300);
    const std::string ga = gzip_bytes(a, dir.file("a.gz"));
    const std::string gb = gzip_bytes(b, dir.file("b.gz"));
    const std::string gempty = gzip_bytes("", dir.file("e.gz"));
    struct Case {
        const char* name;
        std::string bytes;
        std::string content;
    } cases[] = {
        {"one member", ga, a},
        {"three members", gb + ga + gb, b + a + b},
        {"an empty member between", gb + gempty + gb, b + b},
        {"zero bytes after the last member (tape padding)", gb + std::string(700, '\0'), b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("in.gz");
        write_plain(path, c.bytes);
        auto src = open_compressed_source(path);
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(drain(*src, rng), c.content);
        EXPECT_EQ(src->read(nullptr, 0), 0u);  // stays at the end
        EXPECT_EQ(through_zlib(path, rng), c.content);
    }
}

TEST(CompressedSourceDeathTest, DamageAndCutsAreReportedLikeZlib) {
    TempDir dir;
    std::mt19937_64 rng(12);
    const std::string content = random_reads(rng, 3000);
    const std::string good = gzip_bytes(content, dir.file("g.gz"));
    std::vector<std::string> bad;
    for (int i = 1; i <= 12; ++i) bad.push_back(good.substr(0, good.size() * static_cast<size_t>(i) / 13));
    bad.push_back(good.substr(0, good.size() - 1));  // the check value cut
    bad.push_back(good + good.substr(0, 15));         // a second member cut in its header
    std::string flipped = good;
    flipped[good.size() - 6] = static_cast<char>(~flipped[good.size() - 6]);  // the CRC
    bad.push_back(flipped);
    const std::string path = dir.file("bad.gz");
    const std::string message = "^Error: damaged or truncated compressed file " + path + "\n$";
    for (const std::string& bytes : bad) {
        SCOPED_TRACE(bytes.size());
        write_plain(path, bytes);
        EXPECT_THROW(read_gz(path), std::runtime_error);  // zlib calls it damaged too
        EXPECT_EXIT(
            {
                auto src = open_compressed_source(path);
                std::mt19937_64 local(1);
                drain(*src, local);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), message);
    }
}

// What follows the last member is the damage: the message says what it is
// and where, through the fast inflater and through zlib alike.
TEST(CompressedSourceDeathTest, BytesAfterTheLastMemberAreNamed) {
    TempDir dir;
    std::mt19937_64 rng(15);
    const std::string a = random_reads(rng, 40000);  // several blocks of output
    const std::string b = random_reads(rng, 300);
    const std::string ga = gzip_bytes(a, dir.file("a.gz"));
    const std::string gb = gzip_bytes(b, dir.file("b.gz"));
    const std::string path = dir.file("bad.gz");
    const std::string prefix = "^Error: damaged or truncated compressed file " + path + ": ";
    std::string damaged_magic = gb;
    damaged_magic[0] = '\x1e';
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"plain text after a member", ga + "@r\nACGT\n+\nIIII\n",
         prefix + "trailing garbage: its last gzip member ends at byte " + std::to_string(ga.size()) +
             ", and the 15 bytes after it are not gzip\n$"},
        {"a second member with its first byte damaged", gb + damaged_magic,
         prefix + "trailing garbage: its last gzip member ends at byte " + std::to_string(gb.size()) + ", and the " +
             std::to_string(gb.size()) + " bytes after it are not gzip\n$"},
        {"zero padding, then a byte", gb + std::string(10, '\0') + "x",
         prefix + "trailing garbage: its last gzip member ends at byte " + std::to_string(gb.size()) +
             ", and the 11 bytes after it are not gzip\n$"},
        {"a second member cut one byte in", ga + gb.substr(0, 1),
         prefix + "unexpected end of file: the gzip member at byte " + std::to_string(ga.size()) +
             " is cut in its header\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_plain(path, c.bytes);
        EXPECT_EXIT(
            {
                auto src = open_compressed_source(path);
                std::mt19937_64 local(1);
                drain(*src, local);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
        EXPECT_EXIT(
            {
                std::mt19937_64 local(2);
                through_zlib(path, local);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(CompressedSource, StopsEarlyWithoutHanging) {
    // Destroying a source before its end must stop the inflater cleanly.
    TempDir dir;
    std::mt19937_64 rng(13);
    const std::string path = dir.file("a.gz");
    write_gz(path, random_reads(rng, 40000));
    for (int i = 0; i < 20; ++i) {
        auto src = open_compressed_source(path);
        char block[100];
        EXPECT_GT(src->read(block, sizeof block), 0u);
    }
}

// Regression: a death test forks the test process; a source opened before
// the fork had its inflater thread in the parent only, and the child could
// wait for ever for a block. Content that fits in the first block is now
// inflated when the source opens, with no thread.
TEST(CompressedSourceDeathTest, ForkedChildReadsAnOpenSmallFile) {
    TempDir dir;
    std::mt19937_64 rng(14);
    const std::string content = random_reads(rng, 2000);
    const std::string path = dir.file("small.gz");
    write_gz(path, content);
    auto src = open_compressed_source(path);
    EXPECT_EXIT(
        {
            std::mt19937_64 local(2);
            std::exit(drain(*src, local) == content ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
