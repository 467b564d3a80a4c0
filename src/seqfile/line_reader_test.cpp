/*
 * Holds two line readers to what a standard input stream and zlib do with the same bytes.
 * Hand-written tables pin the edge cases, while random rounds drive a reader and a model side by
 * side and compare results and end state after each operation. Tiny block sizes make lines, zero
 * bytes and gzip member borders fall on buffer borders. In the random tests both sides must get
 * the same operations in the same order, since each step starts from the state the last one left.
 * The other tests cover refused paths, long lines, rewinding, reopening and damaged gzip input.
 */
#include "line_reader.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>
#include <sstream>
#include <vector>

using namespace std::string_literals;

namespace {

// ---- LineReader: fixed cases -------------------------------------------

struct Step {
    char op;            // 'g' getline, 'p' peek
    std::string value;  // line, or for peek the byte ("" = EOF)
    // The three flags are the state after the step. In "AC\nGT" the getline that returns "GT" runs
    // into the end, so good is false and eof true, but fail stays false because bytes were read;
    // the next getline reads nothing and sets fail as well.
    bool good;
    bool eof;
    bool fail;
};

struct LineCase {
    const char* name;
    std::string content;
    std::vector<Step> steps;
};

TEST(LineReader, StreamStatesOfFixedCases) {
    const std::vector<LineCase> cases = {
        {"LastLineWithoutLineFeed", "AC\nGT",
         {{'g', "AC", true, false, false}, {'g', "GT", false, true, false}, {'g', "", false, true, true}}},
        {"LastLineWithLineFeed", "AC\n",
         {{'g', "AC", true, false, false}, {'p', "", false, true, false}}},
        {"GetlineAtEndExtractsNothing", "AC\n",
         {{'g', "AC", true, false, false}, {'g', "", false, true, true}}},
        {"CarriageReturnKept", "AC\r\n\r\n",
         {{'g', "AC\r", true, false, false}, {'g', "\r", true, false, false}, {'g', "", false, true, true}}},
        {"EmptyFile", "", {{'p', "", false, true, false}}},
        {"EmptyFileGetline", "", {{'g', "", false, true, true}}},
        {"EmptyLines", "\n\nA",
         {{'g', "", true, false, false}, {'p', "\n", true, false, false}, {'g', "", true, false, false},
          {'p', "A", true, false, false}, {'g', "A", false, true, false}}},
        {"NulBytesAreOrdinary", std::string("A\0C\n\0\n", 6),
         {{'g', std::string("A\0C", 3), true, false, false}, {'p', std::string(1, '\0'), true, false, false},
          {'g', std::string(1, '\0'), true, false, false}, {'p', "", false, true, false}}},
        {"PeekDoesNotConsume", ">x\n",
         {{'p', ">", true, false, false}, {'p', ">", true, false, false}, {'g', ">x", true, false, false}}},
        {"ByteAbove127", "\xC3\xA9\n", {{'p', "\xC3", true, false, false}, {'g', "\xC3\xA9", true, false, false}}},
    };
    TempDir dir;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("in.txt");
        write_plain(path, c.content);
        // Blocks of 1 and 3 bytes make lines span refills: with 3, "A\0C\n\0\n" splits into "A\0C"
        // and "\n\0\n", so the first line's end comes in a later block than its bytes.
        for (size_t block : {size_t{1}, size_t{3}, LineReader::kDefaultBlock}) {
            SCOPED_TRACE(block);
            LineReader reader(block);
            ASSERT_TRUE(reader.open(path));
            for (const Step& s : c.steps) {
                if (s.op == 'g') {
                    std::string_view line;
                    // The returned bool is left to the random test. An empty line and no line at
                    // all both expect "" here, so it is the fail flag below that tells them apart.
                    reader.getline(line);
                    EXPECT_EQ(line, s.value);
                } else {
                    int byte = reader.peek();
                    // The cast keeps bytes above 127 positive: 0xC3 is expected as 195, where a
                    // signed char would give -61. A zero byte is a value of length 1, so it is
                    // expected as 0 and not as EOF.
                    EXPECT_EQ(byte, s.value.empty() ? EOF : static_cast<unsigned char>(s.value[0]));
                }
                EXPECT_EQ(reader.good(), s.good);
                EXPECT_EQ(reader.eof(), s.eof);
                EXPECT_EQ(reader.fail(), s.fail);
            }
        }
    }
}

TEST(LineReader, LineLongerThanBufferComesWhole) {
    TempDir dir;
    const std::string path = dir.file("long.txt");
    const std::string longline(100000, 'G');
    write_plain(path, "A\n" + longline + "\nC\n");
    // With 64 bytes a block, the line of 100000 needs more than 1560 blocks, and it must still
    // come as one piece with the short lines on either side intact.
    LineReader reader(64);
    ASSERT_TRUE(reader.open(path));
    std::string_view line;
    reader.getline(line);
    EXPECT_EQ(line, "A");
    reader.getline(line);
    EXPECT_EQ(line, longline);
    reader.getline(line);
    EXPECT_EQ(line, "C");
    // The line feed after "C" ended the last getline, so the end of the file has not been met yet.
    EXPECT_TRUE(reader.good());
}

TEST(LineReader, RewindClearsStateAndRestarts) {
    TempDir dir;
    const std::string path = dir.file("in.txt");
    write_plain(path, "one\ntwo");
    // Two bytes a block cut the content into "on", "e\n", "tw" and "o". By the end the first block
    // is long gone from a buffer of that size, so rewind has to go back to the file itself.
    LineReader reader(2);
    ASSERT_TRUE(reader.open(path));
    std::string_view line;
    while (reader.good()) reader.getline(line);
    EXPECT_TRUE(reader.eof());
    // The loop stopped after "two", which has no line feed and so set eof. One call must both
    // clear that flag and move back to the first byte.
    reader.rewind();
    EXPECT_TRUE(reader.good());
    reader.getline(line);
    EXPECT_EQ(line, "one");
}

TEST(LineReader, RefusesFolderFifoAndMissingPath) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // If the FIFO were not made, open would refuse the path as missing and the check below would
    // pass without testing anything. No writer ever opens it, so a plain blocking open for reading
    // would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LineReader reader;
    EXPECT_FALSE(reader.open(dir.path()));
    EXPECT_FALSE(reader.open(fifo));
    EXPECT_FALSE(reader.open(dir.file("missing")));
    GzLineReader gz(GzLineReader::kDefaultBlock, 1);
    EXPECT_FALSE(gz.open(dir.path()));
    EXPECT_FALSE(gz.open(fifo));
    EXPECT_FALSE(gz.open(dir.file("missing")));
}

// Random text over a small alphabet that makes empty lines, CRs, NULs and
// long runs likely.
std::string random_text(std::mt19937_64& rng, size_t max_length) {
    // A braced list adds no terminator, so the one zero byte is the listed one. The line feed
    // stands twice among nine entries, which gives runs of 3.5 other bytes on average between line
    // feeds.
    static const char alphabet[] = {'A', 'C', '\n', '\n', '\r', '\0', '>', '@', 'G'};
    std::uniform_int_distribution<size_t> length(0, max_length);
    // The bounds of uniform_int_distribution are inclusive, hence the - 1: indices run from 0 to
    // 8. The length above can likewise be 0, so empty files are among the inputs.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    std::string text(length(rng), 'A');
    for (char& c : text) c = alphabet[pick(rng)];
    return text;
}

// Brute force against the stream it stands in for: std::getline and peek on
// an istringstream of the same bytes, random operations, tiny blocks.
TEST(LineReader, MatchesIstreamOnRandomInput) {
    TempDir dir;
    const std::string path = dir.file("random.txt");
    // The fixed seed lets a failure be repeated with the same standard library; the trace names
    // the round, operation and block size to look at.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        const std::string text = random_text(rng, 200);
        write_plain(path, text);
        const size_t block = 1 + rng() % 17;
        LineReader reader(block);
        ASSERT_TRUE(reader.open(path));
        std::istringstream model(text);
        std::string model_line;
        for (int op = 0; op < 80; ++op) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op << " block " << block);
            // Out of ten values, 0 to 5 mean getline, 6 to 8 peek and 9 rewind, so the end is
            // often reached and then worked on further before a restart.
            const unsigned choice = static_cast<unsigned>(rng() % 10);
            if (choice < 6) {
                // Taken before the call, because std::getline on a stream that is no longer good
                // leaves its string untouched. model_line would then hold an older line, and
                // comparing it would mean nothing.
                const bool was_good = model.good();
                std::string_view line;
                const bool got = reader.getline(line);
                std::getline(model, model_line);
                EXPECT_EQ(got, !model.fail());
                if (was_good) {
                    EXPECT_EQ(std::string(line), model_line);
                }
            } else if (choice < 9) {
                // On an istream, peek at the end sets eof, and another peek after that sets fail
                // too. The flag checks below hold the reader to these side effects.
                EXPECT_EQ(reader.peek(), model.peek());
            } else {
                reader.rewind();
                // The flags must be cleared first: seekg does nothing while fail is set.
                model.clear();
                model.seekg(0);
            }
            // The flags are asserted, not just expected: once the two states differ, every later
            // operation would start from different ground.
            ASSERT_EQ(reader.good(), model.good());
            ASSERT_EQ(reader.eof(), model.eof());
            ASSERT_EQ(reader.fail(), model.fail());
        }
    }
}

// ---- GzLineReader --------------------------------------------------------

// gzgets with a buffer of max + 1 bytes, but keeping zero bytes, which
// gzgets cannot tell from its terminator: byte by byte with gzgetc up to and
// including the line feed, at most max bytes. False when nothing was read.
bool model_gets(gzFile model, size_t max, std::string& line) {
    line.clear();
    // Stopping at max without asking for another byte matters for gzeof: for the content "AC", a
    // max of 2 returns the line with gzeof still 0, while a max of 3 asks once more, gets -1 and
    // sets it. A max of 0 would look like the end, so callers pass at least 1.
    while (line.size() < max) {
        const int byte = gzgetc(model);
        if (byte == -1) break;
        line.push_back(static_cast<char>(byte));
        if (byte == '\n') break;
    }
    return !line.empty();
}

// Brute force against zlib itself: the model above, gzgetc + gzungetc,
// gzeof, on single and multi-member files.
TEST(GzLineReader, MatchesZlibOnRandomInput) {
    TempDir dir;
    const std::string path = dir.file("random.gz");
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::string first = random_text(rng, 300);
        std::string bytes = gzip_bytes(first, path);
        if (round % 3 == 0) bytes += gzip_bytes(random_text(rng, 100), path);  // cat a.gz b.gz
        // Written after the gzip_bytes calls, which are given the same path; reader and model then
        // open these final bytes.
        write_plain(path, bytes);
        const size_t block = 1 + rng() % 23;
        // Odd rounds read pieces of at most 1 to 9 bytes, even rounds whole lines.
        const size_t max = round % 2 ? 1 + rng() % 9 : GzLineReader::kWholeLine;
        GzLineReader reader(block, 1);
        ASSERT_TRUE(reader.open(path));
        gzFile model = gzopen(path.c_str(), "r");
        ASSERT_NE(model, nullptr);
        std::string model_line;
        for (int op = 0; op < 80; ++op) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op << " block " << block
                                              << " max " << max);
            if (rng() % 3 != 0) {
                std::string_view line;
                const bool got = reader.gets(line, max);
                ASSERT_EQ(got, model_gets(model, max, model_line));
                if (got) {
                    EXPECT_EQ(std::string(line), model_line);
                }
            } else {
                int model_byte = gzgetc(model);
                // At the end there is no byte to push back, and gzeof has to stay set: a peek that
                // finds the end counts as having looked past it, for the reader as well.
                if (!gzeof(model)) gzungetc(model_byte, model);
                EXPECT_EQ(reader.peek(), model_byte);
            }
            ASSERT_EQ(reader.past_end(), gzeof(model) != 0);
        }
        gzclose(model);
    }
}

// Zero bytes at the start, inside and at the end of a line, as a line of
// their own, in pieces, at the border of a member, and at every border of
// the block buffer (blocks of 1 to 5 bytes put each byte at one): each is a
// byte of its line, and peek finds it as such.
TEST(GzLineReader, ZeroBytesAreBytesOfTheirLine) {
    const struct {
        const char* name;
        std::string content;
        // For example, a split of 3 stores "AC\0" in the first member and the rest, from the
        // second zero byte on, in the next, so one line runs through both.
        size_t split;  // when not 0, two members cut there
        size_t max;
        std::vector<std::string> lines;
    } cases[] = {
        {"AtTheStart", "\0AC\nGT\n"s, 0, GzLineReader::kWholeLine, {"\0AC\n"s, "GT\n"}},
        {"Inside", "A\0\0C\nGT\n"s, 0, GzLineReader::kWholeLine, {"A\0\0C\n"s, "GT\n"}},
        {"AtTheEnd", "AC\0\nGT\0"s, 0, GzLineReader::kWholeLine, {"AC\0\n"s, "GT\0"s}},
        {"LinesOfZerosOnly", "\0\n\0\0\n\0"s, 0, GzLineReader::kWholeLine, {"\0\n"s, "\0\0\n"s, "\0"s}},
        {"InPieces", "A\0\0C\0\n\0"s, 0, 2, {"A\0"s, "\0C"s, "\0\n"s, "\0"s}},
        {"AcrossAMemberBorder", "AC\0\0GT\n\0T\n"s, 3, GzLineReader::kWholeLine, {"AC\0\0GT\n"s, "\0T\n"s}},
        {"AtAMemberBorder", "AC\n\0\0\n"s, 4, GzLineReader::kWholeLine, {"AC\n", "\0\0\n"s}},
    };
    TempDir dir;
    const std::string path = dir.file("zeros.gz");
    for (const auto& c : cases) {
        if (c.split == 0)
            write_gz(path, c.content);
        else
            write_plain(path, gzip_bytes(c.content.substr(0, c.split), path) +
                                  gzip_bytes(c.content.substr(c.split), path));
        for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, GzLineReader::kDefaultBlock}) {
            SCOPED_TRACE(::testing::Message() << c.name << " block " << block);
            GzLineReader reader(block, 1);
            ASSERT_TRUE(reader.open(path));
            for (const std::string& want : c.lines) {
                // No expected line is empty, so want[0] exists. A leading zero byte must come back
                // as 0, not as the end, and must still be there for gets.
                EXPECT_EQ(reader.peek(), static_cast<unsigned char>(want[0]));
                std::string_view line;
                ASSERT_TRUE(reader.gets(line, c.max));
                EXPECT_EQ(std::string(line), want);
                // Only a last line without its line feed needed a byte past the end.
                EXPECT_EQ(reader.past_end(), &want == &c.lines.back() && want.back() != '\n');
            }
            std::string_view line;
            // Content that ends in a line feed left past_end false after its last line; this extra
            // call is what meets the end.
            EXPECT_FALSE(reader.gets(line, c.max));
            EXPECT_TRUE(reader.past_end());
        }
    }
}

TEST(GzLineReader, ReopenStartsAgain) {
    TempDir dir;
    const std::string path = dir.file("a.gz");
    write_gz(path, "x\ny\n");
    GzLineReader reader(4, 1);
    ASSERT_TRUE(reader.open(path));
    std::string_view line;
    while (reader.gets(line, GzLineReader::kWholeLine)) {
    }
    EXPECT_TRUE(reader.past_end());
    // The same object is opened again after being drained, so the end state and any buffered bytes
    // of the first pass must be dropped.
    ASSERT_TRUE(reader.open(path));
    EXPECT_FALSE(reader.past_end());
    ASSERT_TRUE(reader.gets(line, GzLineReader::kWholeLine));
    EXPECT_EQ(line, "x\n");
}

// Damage of each sort ends the process with the file's name, wherever it is
// met; nothing is silently taken as the end of the content.
TEST(GzLineReaderDeathTest, DamagedOrTruncatedInputEndsTheProcess) {
    TempDir dir;
    std::string text;
    std::mt19937_64 rng(3);
    // The index runs from 0 to 4, so the literal's terminator is never picked. Random letters
    // compress poorly, which leaves plenty of deflate data to damage.
    for (int i = 0; i < 20000; ++i) text.push_back("ACGT\n"[rng() % 5]);
    const std::string good = gzip_bytes(text, dir.file("scratch.gz"));
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string flipped = good;
    // Starting at byte 20 leaves the ten fixed header bytes whole, so the file still begins as
    // gzip. XOR with a nonzero value changes each of the 40 bytes.
    for (size_t i = 20; i < 60; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    std::string bad_crc = good;
    // A gzip member ends with four bytes of CRC and four of length, so the sixth byte from the end
    // belongs to the CRC. The data still inflates, and the checksum alone tells of the damage.
    bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
    const std::vector<Damage> damages = {
        {"FlippedDeflateBytes", flipped},
        {"CutInTheMiddle", good.substr(0, good.size() / 2)},
        {"CutInTheTrailer", good.substr(0, good.size() - 3)},
        {"BadChecksum", bad_crc},
        {"SecondMemberCut", good + good.substr(0, good.size() / 3)},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file(std::string(d.name) + ".gz");
        write_plain(path, d.bytes);
        // The block runs in a child process. Reaching exit(0), because open refused the file or
        // the lines simply ran out, fails the test, as does any other message on stderr.
        EXPECT_EXIT(
            {
                GzLineReader reader(GzLineReader::kDefaultBlock, 1);
                if (reader.open(path)) {
                    std::string_view line;
                    while (reader.gets(line, GzLineReader::kWholeLine)) {
                    }
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "^Error: damaged or truncated compressed file " + path + "\n$");
    }
}

}  // namespace
