/*
 * Drives BgzfWriter over generated text and judges the resulting bytes. compress() sends text
 * through a pool and a writer into a scratch file and hands back its contents; members() then
 * walks the block headers, while gunzip() has zlib decode the same bytes independently. Output
 * made with a pool of zero threads is checked against the format first and then serves as the
 * reference that threaded, two-level and promoted runs must equal byte for byte. The last tests
 * compare the size with zlib's and provoke write failures.
 */
#include "bgzf_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// FASTQ-like text that deflates well, or random bytes that do not.
std::string sample(size_t n, bool random_bytes, unsigned seed = 7) {
    // A fixed seed makes the text repeatable, so separate calls with the same arguments can be
    // compared byte for byte.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (random_bytes) {
            s.push_back(static_cast<char>(rng() & 0xff));
            continue;
        }
        std::string read = "@read" + std::to_string(rng() % 100000) + "\n";
        for (int i = 0; i < 150; ++i) read.push_back("ACGT"[rng() % 4]);
        read += "\n+\n" + std::string(150, 'I') + "\n";
        s += read;
    }
    // Whole records overshoot n, so the last one is cut: block-boundary cases need the exact size.
    s.resize(n);
    return s;
}

// Writes `text` through a BgzfWriter in pieces of the given sizes (cycled;
// empty: one write of everything) and returns the file's bytes.
int scratch_file() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/bgzf_writer_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::unlink(name);
    // The name is already gone; the file lives only as long as this descriptor, which contents()
    // closes.
    return fd;
}

// Takes over the descriptor: rewinds it, since the writer left the offset at the end, reads
// everything and closes it. It can be called once per scratch file.
std::string contents(int fd) {
    std::string bytes;
    char buf[1 << 16];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return bytes;
}

std::string compress(const std::string& text, unsigned threads, const std::vector<size_t>& pieces = {},
                     int level = BgzfWriter::kDefaultLevel) {
    const int fd = scratch_file();
    {
        // The pool is declared before the writer so that it is destroyed after it: the writer's
        // destructor waits for blocks the pool still holds.
        DeflatePool pool(threads);
        BgzfWriter out(fd, &pool, level);
        size_t at = 0;
        for (size_t i = 0; at < text.size(); ++i) {
            // Pieces {150, 7, 4000} start at 0, 150, 157, 4157 and so on; the min trims the last
            // piece to what is left. Empty text skips the loop, so only finish() runs.
            const size_t n = pieces.empty() ? text.size() : std::min(pieces[i % pieces.size()], text.size() - at);
            EXPECT_TRUE(out.write(std::string_view(text).substr(at, n)));
            at += n;
        }
        EXPECT_TRUE(out.finish());
    }
    return contents(fd);
}

// zlib's reading of every gzip member in turn, checking each CRC and size.
std::string gunzip(const std::string& packed) {
    std::string out;
    z_stream z{};
    // Adding 16 makes zlib accept the gzip wrapper alone and verify its trailer.
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Output is kept before rc is looked at, because the call that returns Z_STREAM_END may
        // also have delivered a member's last bytes.
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            // The reset leaves next_in and avail_in alone, so decoding resumes at the first byte
            // of the next member. Cut input cannot loop for ever: inflate returns Z_BUF_ERROR once
            // it makes no progress.
            inflateReset(&z);
        } else if (rc != Z_OK) {
            ADD_FAILURE() << "zlib: " << rc << " at input offset " << packed.size() - z.avail_in;
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

struct Member {
    size_t size;        // whole member, header to trailer
    uint32_t isize;     // bytes it holds
};

// Reads a little-endian number of up to 4 bytes, highest byte first: 1b 00 gives 0x001b, or 27.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into v.
uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The members of a blocked gzip file, read through their BC fields.
std::vector<Member> members(const std::string& f) {
    std::vector<Member> list;
    for (size_t at = 0; at < f.size();) {
        EXPECT_GE(f.size() - at, 28u) << "cut member at " << at;
        // EXPECT does not stop the function, so this break keeps the header reads below inside the
        // string. 28 bytes are an 18-byte header, an 8-byte trailer and the 2 bytes of an empty
        // deflate stream.
        if (f.size() - at < 28) break;
        EXPECT_EQ(f.compare(at, 4, "\x1f\x8b\x08\x04", 4), 0) << "gzip magic, deflate, FEXTRA at " << at;
        EXPECT_EQ(le(f, at + 10, 2), 6u) << "XLEN at " << at;
        EXPECT_EQ(f.compare(at + 12, 4, "BC\x02\x00", 4), 0) << "BC field at " << at;
        // The field stores the size less one, so that 65536 fits 16 bits; a stored 27 means a
        // member of 28 bytes.
        const size_t size = le(f, at + 16, 2) + 1;
        EXPECT_LE(at + size, f.size());
        if (at + size > f.size()) break;
        list.push_back({size, le(f, at + size - 4, 4)});
        at += size;
    }
    return list;
}

// The length is given because the member contains zero bytes, at which a plain C-string conversion
// would stop.
const std::string eof(reinterpret_cast<const char*>(kBgzfEof), sizeof kBgzfEof);

struct Case {
    const char* what;
    size_t size;
    bool random_bytes;
};

// Sizes sit on both sides of the cut at 65280 bytes; 64 KiB, for example, must split into 65280
// and 256. Random bytes exercise members that cannot shrink.
const Case kCases[] = {
    {"empty", 0, false},
    {"one byte", 1, false},
    {"one block less a byte", kBgzfBlockInput - 1, false},
    {"exactly one block", kBgzfBlockInput, false},
    {"one block and a byte", kBgzfBlockInput + 1, false},
    {"exactly 64 KiB", 65536, false},
    {"many blocks", 40 * kBgzfBlockInput + 1234, false},
    {"incompressible, exactly two blocks", 2 * kBgzfBlockInput, true},
    {"incompressible, many blocks", 9 * kBgzfBlockInput + 99, true},
};

TEST(BgzfWriter, BlocksHoldTheInputInFullBlocksAndEndWithTheEofMember) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string text = sample(c.size, c.random_bytes);
        const std::string packed = compress(text, 0);
        ASSERT_GE(packed.size(), eof.size());
        EXPECT_EQ(packed.substr(packed.size() - eof.size()), eof);
        const std::vector<Member> list = members(packed);
        // Rounds up: 0 bytes need 0 data blocks, 65280 need 1 and 65281 need 2. The end-of-file
        // member comes on top.
        const size_t data_blocks = (c.size + kBgzfBlockInput - 1) / kBgzfBlockInput;
        ASSERT_EQ(list.size(), data_blocks + 1);
        for (size_t i = 0; i < data_blocks; ++i) {
            EXPECT_LE(list[i].size, kBgzfMaxMember);
            const size_t want = i + 1 < data_blocks ? kBgzfBlockInput : c.size - i * kBgzfBlockInput;
            EXPECT_EQ(list[i].isize, want) << "block " << i;
        }
        EXPECT_EQ(list.back().isize, 0u);
        EXPECT_EQ(gunzip(packed), text);
    }
}

TEST(BgzfWriter, SameBytesWhateverTheThreadsAndTheWrites) {
    const std::vector<std::vector<size_t>> patterns = {{}, {1}, {150, 7, 4000}, {kBgzfBlockInput}, {70000, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string text = sample(c.size, c.random_bytes);
        const std::string inline_bytes = compress(text, 0);
        for (unsigned threads : {1u, 3u, 8u}) {
            for (const auto& pieces : patterns) {
                // One-byte writes are tried only up to 195840 bytes, which still covers every case
                // around a block boundary.
                if (pieces.size() == 1 && pieces[0] == 1 && c.size > 3 * kBgzfBlockInput) continue;  // too slow
                EXPECT_EQ(compress(text, threads, pieces), inline_bytes)
                    << threads << " threads, " << pieces.size() << " piece sizes";
            }
        }
    }
}

TEST(BgzfWriter, WritersOfTwoLevelsShareOnePool) {
    // Each pool thread keeps a compressor per level: the blocks of each
    // writer come out as an inline writer of its level makes them, and the
    // higher level is the smaller.
    const std::string text = sample(12 * kBgzfBlockInput + 5, false);
    const std::string want6 = compress(text, 0, {}, 6), want7 = compress(text, 0, {}, 7);
    EXPECT_LT(want7.size(), want6.size());
    const int fd6 = scratch_file(), fd7 = scratch_file();
    {
        DeflatePool pool(3);
        BgzfWriter out6(fd6, &pool, 6), out7(fd7, &pool, 7);
        // Alternating small writes keep both writers filling blocks during the same stretch, so
        // the shared threads can meet both levels.
        for (size_t at = 0; at < text.size(); at += 1000) {
            EXPECT_TRUE(out6.write(std::string_view(text).substr(at, 1000)));
            EXPECT_TRUE(out7.write(std::string_view(text).substr(at, 1000)));
        }
        EXPECT_TRUE(out6.finish());
        EXPECT_TRUE(out7.finish());
    }
    EXPECT_EQ(contents(fd6), want6);
    EXPECT_EQ(contents(fd7), want7);
    EXPECT_EQ(gunzip(want7), text);
}

TEST(BgzfWriter, BackgroundPoolPromotedMidStreamGivesTheSameBytes) {
    // Blocks deflated first by idle-policy threads, then, after promote, by
    // ordinary ones that take over mid-file; windows of any size.
    const std::string text = sample(40 * kBgzfBlockInput + 11, false);
    const std::string want = compress(text, 0);
    // Window 0 picks the default, here 2 * 3 + 1 = 7 blocks.
    for (size_t window : {size_t{1}, size_t{2}, size_t{5}, size_t{0}}) {
        SCOPED_TRACE("window " + std::to_string(window));
        const int fd = scratch_file();
        {
            DeflatePool pool(3, true);
            EXPECT_EQ(pool.threads(), 3u);
            BgzfWriter out(fd, &pool, BgzfWriter::kDefaultLevel, window);
            // Half is 1305605 bytes, 5 past the end of block 20, so promote arrives while a block
            // is partly filled.
            const size_t half = text.size() / 2;
            for (size_t at = 0; at < half; at += 600) EXPECT_TRUE(out.write(std::string_view(text).substr(at, std::min<size_t>(600, half - at))));
            pool.promote(2);
            // The new threads replace the idle ones in the count: 2, not 5.
            EXPECT_EQ(pool.threads(), 2u);
            EXPECT_TRUE(out.write(std::string_view(text).substr(half)));
            EXPECT_TRUE(out.finish());
        }
        EXPECT_EQ(contents(fd), want);
    }
}

TEST(BgzfWriter, CompressesAtLeastAsWellAsZlibLevelSixPerBlock) {
    // The same blocks deflated by zlib at level 6, with the same header and
    // trailer: a lower level, or stored blocks, would come out larger.
    const std::string text = sample(30 * kBgzfBlockInput, false);
    const std::string packed = compress(text, 2);
    size_t zlib_size = eof.size();
    for (size_t at = 0; at < text.size(); at += kBgzfBlockInput) {
        z_stream z{};
        // Negative window bits give raw deflate without a wrapper; the 26 added below stand for
        // the 18-byte header and 8-byte trailer.
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // With room for deflateBound bytes, a single Z_FINISH call must reach the end of the
        // stream.
        std::vector<Bytef> buf(deflateBound(&z, kBgzfBlockInput));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        z.avail_in = static_cast<uInt>(std::min(kBgzfBlockInput, text.size() - at));
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        zlib_size += 26 + z.total_out;
        deflateEnd(&z);
    }
    EXPECT_LE(packed.size(), zlib_size) << "zlib level 6 on the same blocks: " << zlib_size << " bytes";
}

TEST(BgzfWriter, WriteFailuresAreReportedWithTheirCause) {
    // /dev/full refuses every write with ENOSPC: inline and pooled writers
    // report it from write once a block is due, or at the latest from finish.
    for (unsigned threads : {0u, 4u}) {
        // Nothing is due for 0 or 10 bytes until finish() writes. 200 blocks far exceed the pooled
        // window of 2 * 4 + 1 = 9, so blocks have to be written out while input is still arriving.
        for (size_t size : {size_t{0}, size_t{10}, 200 * kBgzfBlockInput}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " bytes");
            const int fd = ::open("/dev/full", O_WRONLY);
            ASSERT_GE(fd, 0);
            DeflatePool pool(threads);
            {
                BgzfWriter out(fd, &pool);
                const std::string text = sample(size, false);
                bool ok = true;
                for (size_t at = 0; at < size && ok; at += 5000) ok = out.write(std::string_view(text).substr(at, 5000));
                if (ok) ok = out.finish();
                EXPECT_FALSE(ok);
                EXPECT_EQ(out.error(), ENOSPC);
                // Failure is sticky: later calls must also return false, even for input too small
                // to fill a block.
                EXPECT_FALSE(out.write("more"));
                EXPECT_FALSE(out.finish());
            }
            ::close(fd);
        }
    }
}

}  // namespace
