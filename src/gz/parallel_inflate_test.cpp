// Inflating from access points, several spans at once, must give exactly
// the bytes of one inflater from the start, and the same errors.
#include "byte_source.h"
#include "gzip_index.h"
#include "inflate_source.h"
#include "source_testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// One BGZF member: a gzip header whose extra field BC holds the member size.
std::string blocked_member(const std::string& content) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string raw(deflateBound(&z, content.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    raw.resize(z.total_out);
    deflateEnd(&z);
    std::string m = "\x1f\x8b\x08\x04";
    m += std::string(4, '\0');
    m += '\0';    // extra flags
    m += '\xff';  // operating system unknown
    put16(m, 6);
    m += "BC";
    put16(m, 2);
    put16(m, static_cast<unsigned>(18 + raw.size() + 8 - 1));
    m += raw;
    put32(m, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                         static_cast<uInt>(content.size()))));
    put32(m, static_cast<uint32_t>(content.size()));
    return m;
}

// A BGZF file: members of at most 65280 content bytes, and the empty member
// that marks the end.
std::string blocked_file(const std::string& content) {
    std::string file;
    for (size_t at = 0; at < content.size(); at += 65280) file += blocked_member(content.substr(at, 65280));
    return file + blocked_member("");
}

struct Layout {
    const char* what;
    std::string bytes;
    std::string content;
    bool blocked;  // the index comes from the member headers alone
};

std::vector<Layout> layouts(const TempDir& dir) {
    std::mt19937_64 rng(21);
    const std::string big = random_reads(rng, 6000);    // about 1.9 MB
    const std::string mid = random_reads(rng, 1200);    // larger than the spacing
    const std::string small = random_reads(rng, 40);    // smaller than the spacing
    const std::string g_big = gzip_bytes(big, dir.file("scratch"));
    const std::string g_mid = gzip_bytes(mid, dir.file("scratch"));
    const std::string g_small = gzip_bytes(small, dir.file("scratch"));
    const std::string g_empty = gzip_bytes("", dir.file("scratch"));
    std::string many, many_content;
    for (int i = 0; i < 60; ++i) {
        many += g_small + (i % 7 == 0 ? g_empty : "");
        many_content += small;
    }
    return {
        {"one member", g_big, big, false},
        {"members larger than the spacing", g_mid + g_mid + g_mid, mid + mid + mid, false},
        {"members smaller than the spacing, empty ones between", many, many_content, false},
        {"mixed members and zero padding", g_small + g_big + g_empty + g_mid + std::string(5000, '\0'),
         small + big + mid, false},
        {"blocked gzip", blocked_file(big), big, true},
        {"blocked gzip, zero padding", blocked_file(mid) + std::string(3, '\0'), mid, false},
        {"blocked gzip followed by a plain member", blocked_file(mid) + g_small, mid + small, false},
    };
}

int open_fd(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(ParallelInflate, EverySpanCountGivesTheSerialBytes) {
    TempDir dir;
    std::mt19937_64 rng(22);
    const std::string path = dir.file("in.gz");
    for (const Layout& c : layouts(dir)) {
        SCOPED_TRACE(c.what);
        write_plain(path, c.bytes);
        ASSERT_EQ(read_gz(path), c.content) << "zlib's reading";
        GzipIndex index;
        index.spacing = 16 << 10;
        index.cost_factor = 0;
        {
            // First read: records the points (or finds them in the headers).
            auto src = open_compressed_source(open_fd(path), path, &index, 2);
            ASSERT_EQ(index.complete, c.blocked);
            EXPECT_EQ(drain(*src, rng), c.content);
        }
        ASSERT_TRUE(index.complete);
        EXPECT_EQ(index.total_out, c.content.size());
        ASSERT_GT(index.spans(), 4u);
        for (size_t i = 1; i < index.spans(); ++i) {
            EXPECT_LT(index.points[i - 1].out, index.points[i].out);
            EXPECT_LE(index.points[i - 1].in, index.points[i].in);  // the inflater may read ahead
        }
        for (unsigned threads : {1u, 2u, 7u}) {
            auto src = open_parallel_inflate_source(open_fd(path), path, index, threads);
            EXPECT_EQ(drain(*src, rng), c.content) << threads << " threads";
            EXPECT_EQ(src->read(nullptr, 0), 0u);
        }
        auto again = open_compressed_source(open_fd(path), path, &index, 3);
        EXPECT_EQ(drain(*again, rng), c.content) << "the index in use";
    }
}

// Regression: a blocked gzip file whose header sizes disagree with its
// members (the sizes are only an extra field, which gzip readers ignore)
// once read as if its content ended early. The spans now check where each
// member begins; a wrong header makes one inflater read on from the last
// member known good, and the headers of that file are not trusted again.
TEST(ParallelInflate, BlockedHeadersThatDisagreeWithTheMembers) {
    TempDir dir;
    std::mt19937_64 rng(26);
    const std::string path = dir.file("in.gz");
    const std::string content = random_reads(rng, 3000);
    const std::string good = blocked_file(content);
    // Offsets of the members, from their own sizes.
    std::vector<size_t> starts;
    for (size_t at = 0; at < good.size(); at += (static_cast<unsigned char>(good[at + 16]) |
                                                 static_cast<unsigned char>(good[at + 17]) << 8) + 1)
        starts.push_back(at);
    ASSERT_GT(starts.size(), 8u);
    for (int delta : {+1000, -1000, +1, -1}) {
        for (size_t member : {size_t{1}, starts.size() / 2, starts.size() - 2}) {
            SCOPED_TRACE(std::to_string(delta) + " in member " + std::to_string(member));
            std::string bytes = good;
            const size_t at = starts[member] + 16;
            const unsigned size = (static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8) +
                                  static_cast<unsigned>(delta);
            bytes[at] = static_cast<char>(size & 0xff);
            bytes[at + 1] = static_cast<char>(size >> 8 & 0xff);
            write_plain(path, bytes);
            ASSERT_EQ(read_gz(path), content) << "zlib reads it whole";
            GzipIndex index;
            index.spacing = 16 << 10;
            for (int pass = 0; pass < 3; ++pass) {
                auto src = open_compressed_source(open_fd(path), path, &index, 3);
                EXPECT_EQ(drain(*src, rng), content) << "pass " << pass;
            }
            // Whatever index is left describes the content truly.
            EXPECT_TRUE(!index.complete || index.total_out == content.size());
        }
    }
}

TEST(ParallelInflate, StatesTakeAboutOnePercentOfTheFile) {
    TempDir dir;
    std::mt19937_64 rng(23);
    const std::string path = dir.file("in.gz");
    write_gz(path, random_reads(rng, 6000));
    const uint64_t file_size = read_plain(path).size();
    // Spacings at which the file distance decides (a span also ends at twice
    // the spacing of content, which would decide for small spacings).
    struct Case {
        uint64_t spacing, factor;
    } cases[] = {{512 << 10, 10}, {1 << 20, 5}};
    for (const Case& c : cases) {
        GzipIndex index;
        index.spacing = c.spacing;
        index.cost_factor = c.factor;
        auto src = open_compressed_source(open_fd(path), path, &index, 2);
        drain(*src, rng);
        src.reset();
        ASSERT_TRUE(index.complete);
        uint64_t states = 0;
        for (const AccessPoint& p : index.points) states += p.state.size();
        EXPECT_GT(index.spans(), 1u) << c.factor;
        EXPECT_LE(states, file_size / c.factor) << c.factor;
        for (size_t i = 1; i < index.spans(); ++i) EXPECT_LE(index.points[i].out - index.points[i - 1].out, 2 * c.spacing);
    }
}

TEST(ParallelInflate, StopsEarlyWithoutHanging) {
    TempDir dir;
    std::mt19937_64 rng(24);
    const std::string path = dir.file("in.gz");
    const std::string content = random_reads(rng, 6000);
    write_plain(path, blocked_file(content));
    GzipIndex index;
    index.spacing = 64 << 10;
    ASSERT_TRUE(scan_blocked_gzip(open_fd(path), index));  // the descriptor leaks; a test only
    for (int i = 0; i < 20; ++i) {
        auto src = open_parallel_inflate_source(open_fd(path), path, index, 1 + i % 5);
        char block[100];
        EXPECT_EQ(src->read(block, sizeof block), sizeof block);
        EXPECT_EQ(std::string(block, sizeof block), content.substr(0, sizeof block));
    }
}

// Damage the reader can only meet in the spans, and files changed after
// their points were recorded: the error of one inflater, never other bytes.
TEST(ParallelInflateDeathTest, DamageIsReportedAsByOneInflater) {
    TempDir dir;
    std::mt19937_64 rng(25);
    const std::string content = random_reads(rng, 6000);
    const std::string blocked = blocked_file(content);
    const std::string plain = gzip_bytes(content, dir.file("scratch"));
    const std::string path = dir.file("bad.gz");
    const std::string message = "^Error: damaged or truncated compressed file " + path + "\n$";

    struct Case {
        const char* what;
        std::string indexed;  // the file when its points are taken
        std::string read;     // the file when it is read again
    };
    std::string flipped_data = blocked, flipped_crc = blocked, flipped_late = plain;
    flipped_data[blocked.size() / 2] = static_cast<char>(~flipped_data[blocked.size() / 2]);
    // The check value of the member before the end marker (28 bytes).
    flipped_crc[blocked.size() - 28 - 8] = static_cast<char>(~flipped_crc[blocked.size() - 28 - 8]);
    flipped_late[plain.size() * 3 / 4] = static_cast<char>(~flipped_late[plain.size() * 3 / 4]);
    const Case cases[] = {
        {"blocked, damaged inside a member", flipped_data, flipped_data},
        {"blocked, a bad check value", flipped_crc, flipped_crc},
        {"blocked, cut inside a member", blocked.substr(0, blocked.size() / 2), blocked.substr(0, blocked.size() / 2)},
        {"indexed, then cut", plain, plain.substr(0, plain.size() * 2 / 3)},
        {"indexed, then damaged in place", plain, flipped_late},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_plain(path, c.indexed);
        GzipIndex index;
        index.spacing = 64 << 10;
        index.cost_factor = 0;
        if (c.indexed == c.read && c.indexed != plain) {
            // Blocked damage: the headers alone decide the spans.
        } else {
            auto src = open_compressed_source(open_fd(path), path, &index, 2);
            drain(*src, rng);
            ASSERT_TRUE(index.complete);
        }
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        write_plain(path, c.read);
        if (c.read.size() == c.indexed.size()) {
            // The same size and time: only the inflaters can tell.
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        EXPECT_EXIT(
            {
                auto src = open_compressed_source(open_fd(path), path, &index, 3);
                std::mt19937_64 local(1);
                drain(*src, local);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), message);
    }
}

// Bytes after the last member met by the last span (points taken from the
// file before they were appended): the message of one inflater, naming them.
TEST(ParallelInflateDeathTest, BytesAfterTheLastMemberAreNamed) {
    TempDir dir;
    std::mt19937_64 rng(27);
    const std::string content = random_reads(rng, 3000);
    const std::string path = dir.file("bad.gz");
    for (const std::string& good : {blocked_file(content), gzip_bytes(content, dir.file("scratch"))}) {
        SCOPED_TRACE(good.size());
        write_plain(path, good);
        GzipIndex index;
        index.spacing = 64 << 10;
        index.cost_factor = 0;
        {
            auto src = open_compressed_source(open_fd(path), path, &index, 2);
            drain(*src, rng);
        }
        ASSERT_TRUE(index.complete);
        ASSERT_GT(index.spans(), 2u);
        write_plain(path, good + "garbage");
        for (unsigned threads : {1u, 3u}) {
            EXPECT_EXIT(
                {
                    auto src = open_parallel_inflate_source(open_fd(path), path, index, threads);
                    std::mt19937_64 local(1);
                    drain(*src, local);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1),
                "^Error: damaged or truncated compressed file " + path +
                    ": trailing garbage: its last gzip member ends at byte " + std::to_string(good.size()) +
                    ", and the 7 bytes after it are not gzip\n$");
        }
    }
}

}  // namespace
