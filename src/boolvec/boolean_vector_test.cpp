/*
 * Checks a bit vector against literal bytes, on disk and in memory, so that a change to the stored
 * layout shows even when writer and reader still agree with each other. Small helpers build a
 * vector, dump its raw array and read or write whole files, and the tests feed tables of cases
 * through them. File tests work in a TempDir, going from vector to file and back or starting from
 * hand-written bytes. Failing reads and writes end the process, so those run as death tests that
 * compare the exit code and the full message.
 */
#include "boolean_vector.h"

#include "base.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using ::testing::ExitedWithCode;

// Death-test matcher for the whole of standard error, byte for byte (a plain
// string would be taken as a regular expression).
::testing::Matcher<const std::string&> StrEq(const std::string& text) {
    // Matcher built from a string compares for equality, so dots and other special characters in a
    // path match only themselves.
    return ::testing::Matcher<const std::string&>(text);
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
// ends this helper and is recorded, but the calling test carries on.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a mismatch with the expected bytes.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The length comes from nb_bytes, so zero bytes do not cut the string short, and spare bits take
// part in the comparison along with the counted ones.
std::string bytes_of(const BooleanVector& v) {
    return std::string(reinterpret_cast<const char*>(v.boolean_vector), v.nb_bytes);
}

// A zero vector of `size` bits with the given bits set and comment.
BooleanVector make_vector(uint64_t size, const std::vector<uint64_t>& set, const std::string& comment) {
    BooleanVector v;
    // init_all_true is the call that allocates the array and sets the size; reset_all_false then
    // clears it, spare bits included. set_bit checks no range, so the order matters and each index
    // must be below size.
    v.init_all_true(size);
    v.reset_all_false();
    for (uint64_t i : set) v.set_bit(i);
    v.comment = comment;
    // Returning the local elides or moves it, which keeps the comment. A copy would drop it.
    return v;
}

// Bit-by-bit count that reads the layout directly, not through the masks.
uint64_t reference_count(const BooleanVector& v) {
    uint64_t n = 0;
    // Bit 9, for example, is read as byte 1 shifted right by 1. Stopping at size leaves the spare
    // bits out of the count.
    for (uint64_t i = 0; i < v.size; ++i) n += (v.boolean_vector[i / 8] >> (i % 8)) & 1u;
    return n;
}

TEST(BooleanVectorFile, WritesExactBytes) {
    struct Case {
        const char* name;
        std::string comment;
        uint64_t size;
        std::vector<uint64_t> set;
        std::string file;
        uint64_t nb_bytes;
    };
    // For ten bits, bits 0 and 3 give 1 + 8 = 0x09 and bit 9 is bit 1 of the next byte, 0x02.
    // Where data holds zero bytes the s suffix is needed, since a plain literal would end at the
    // first one. A comment ending in a newline is followed by the separator's own newline, and
    // reading takes off just that one.
    const Case cases[] = {
        {"ten bits", "x", 10, {0, 3, 9}, "\x78\x0A\x23\x31\x30\x0A\x09\x02"s, 2},
        {"zero bits", "", 0, {}, "\n#0\n\0"s, 1},
        {"64 bits, whole spare byte", "", 64, {0, 63}, "\n#64\n\x01\0\0\0\0\0\0\x80\0"s, 9},
        {"comment ending in newline", "NOT a.bv\n", 8, {7}, "NOT a.bv\n\n#8\n\x80\0"s, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const BooleanVector v = make_vector(c.size, c.set, c.comment);
        EXPECT_EQ(v.nb_bytes, c.nb_bytes);
        v.print(dir.file("v.bv"));
        EXPECT_EQ(read_file(dir.file("v.bv")), c.file);

        BooleanVector back;
        back.read(dir.file("v.bv"));
        EXPECT_EQ(back.size, c.size);
        EXPECT_EQ(back.nb_bytes, c.nb_bytes);
        EXPECT_EQ(back.comment, c.comment);
        EXPECT_EQ(back.nb_set_bits(), c.set.size());
    }
}

TEST(BooleanVectorFile, RoundTripKeepsSizeBytesAndComment) {
    // None of these comments holds a '#', so the first '#' in the file is the separator whatever
    // the random data contains.
    const std::string comments[] = {"", "x", "NOT a.bv\n", "a.bv AND (NOT b.bv)\n", "two\nlines", "\t\r\x01\xff"};
    // The sizes sit on both sides of the byte and 64-bit borders, where size / 8 + 1 steps up: 7
    // bits take one byte, 8 take two.
    const uint64_t sizes[] = {0, 1, 7, 8, 9, 63, 64, 65, 1000, 100003};
    std::mt19937_64 rng(7);
    TempDir dir;
    for (const std::string& comment : comments) {
        for (uint64_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size) + " comment '" + comment + "'");
            BooleanVector v;
            v.init_all_true(size);
            // Random bytes, spare bits included: they must survive as they stand.
            for (uint64_t k = 0; k < v.nb_bytes; ++k) v.boolean_vector[k] = static_cast<unsigned char>(rng());
            v.comment = comment;
            v.print(dir.file("v.bv"));
            // The 3 counts the newline and '#' before the size and the newline after it. With
            // comment "x" and size 9 the file has 1 + 3 + 1 + 2 = 7 bytes.
            EXPECT_EQ(read_file(dir.file("v.bv")).size(),
                      comment.size() + 3 + std::to_string(size).size() + v.nb_bytes);

            BooleanVector back;
            // Reading must replace an earlier comment, even by an empty one.
            back.comment = "stale";
            back.read(dir.file("v.bv"));
            EXPECT_EQ(back.size, size);
            EXPECT_EQ(back.nb_bytes, size / 8 + 1);
            EXPECT_EQ(bytes_of(back), bytes_of(v));
            EXPECT_EQ(back.comment, comment);
        }
    }
}

// The first '#' here belongs to the comment, so the reader has to reject it and find the later
// one. With comment "\n#5\n" and size 8, the first '#' promises 5 bits, or 1 byte, but 6 bytes
// follow its line. The next "\n#" promises 8 bits, or 2 bytes, and exactly 2 remain.
TEST(BooleanVectorFile, CommentsHoldingHashRoundTrip) {
    const std::string comments[] = {"s#1.fq in b.fq", "#", "a#b#c", "x#\n", "#12\n", "NOT s#1.fq_in_b.fq.bv\n",
                                    "\n#5\n", "d#1/r#2.fq in B#3"};
    const uint64_t sizes[] = {0, 1, 7, 8, 150, 1000};
    TempDir dir;
    for (const std::string& comment : comments) {
        for (uint64_t size : sizes) {
            SCOPED_TRACE(comment + " / " + std::to_string(size));
            BooleanVector v;
            v.init_all_true(size);
            // Clearing every third bit gives the bytes 0xb6, 0x6d, 0xdb in turn, with spare bits
            // left set in the last one. None is a newline or '#', so only the comment can mislead
            // the search.
            for (uint64_t i = 0; i < size; i += 3) v.clear_bit(i);
            v.comment = comment;
            v.print(dir.file("v.bv"));
            BooleanVector back;
            back.read(dir.file("v.bv"));
            EXPECT_EQ(back.comment, comment);
            EXPECT_EQ(back.size, size);
            EXPECT_EQ(bytes_of(back), bytes_of(v));
        }
    }
}

TEST(BooleanVectorFile, ReadsHeaderVariants) {
    struct Case {
        const char* name;
        std::string file;
        std::string comment;
        uint64_t size;
        std::string bytes;
    };
    // In the case without a later fit, "#2" needs 1 byte but 8 follow, and "#9" needs 2 but 1
    // follows, so the first '#' stands. The data is then the single byte 'x' and the rest is
    // ignored. The comment comes out empty because the byte before '#' is dropped as if it were
    // the newline, here the 'n'.
    const Case cases[] = {
        {"file begins with '#'", "#10\n\x09\x02"s, "", 10, "\x09\x02"s},
        // The first '#' would give 1 bit and leave bytes over; the later
        // "\n#" gives a header whose data ends the file exactly.
        {"comment holding '#'", "note #1\n#10\n\x09\x02", "note #1", 10, "\x09\x02"},
        {"first '#' fits exactly, data holding \"\\n#\": read as ever", "\n#16\n\n#\x01"s, "", 16, "\n#\x01"s},
        {"comment holding '#', no later fit: the first '#'", "n#2\nxx\n#9\n\x01"s, "", 2, "x"},
        {"atoi-like blanks, sign, trailing text", "\n# +12kb\n\xff\x0f"s, "", 12, "\xff\x0f"s},
        {"data holding '#' and newlines", "\n#16\n#\n\n", "", 16, "#\n\n"},
        {"bytes after the data ignored", "\n#3\n\x05trailing", "", 3, "\x05"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("v.bv"), c.file);
        BooleanVector v;
        // Starts from a filled vector of another size, so anything read leaves in place shows in
        // the checks below.
        v.init_all_true(100);
        v.comment = "stale";
        v.read(dir.file("v.bv"));
        EXPECT_EQ(v.comment, c.comment);
        EXPECT_EQ(v.size, c.size);
        EXPECT_EQ(v.nb_bytes, c.size / 8 + 1);
        EXPECT_EQ(bytes_of(v), c.bytes);
    }
}

TEST(BooleanVectorFile, ReadsSizesBeyondSignedThirtyTwoBits) {
    // 2^31 + 8 bits: 2^28 + 2 data bytes, left as a hole except for one set bit.
    const uint64_t size = (uint64_t{1} << 31) + 8;
    // This is bit 2^31 + 3, which lies in byte 2^28 as bit 3, so an index or size squeezed into a
    // signed 32-bit integer would miss it.
    const uint64_t bit = size - 5;
    const std::string header = "big\n#" + std::to_string(size) + "\n";
    TempDir dir;
    const std::string path = dir.file("big.bv");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    const unsigned char byte = static_cast<unsigned char>(1u << (bit % 8));
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(header.size() + bit / 8)), 1);
    // The set bit is in the last byte but one, so the file is still a byte short here. Extending
    // it adds that byte, without which read would refuse the file as truncated.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(header.size() + size / 8 + 1)), 0);
    ::close(fd);

    BooleanVector v;
    v.read(path);
    EXPECT_EQ(v.comment, "big");
    EXPECT_EQ(v.size, size);
    EXPECT_EQ(v.nb_bytes, size / 8 + 1);
    EXPECT_TRUE(v.test_bit(bit));
    EXPECT_EQ(v.nb_set_bits(), 1u);
}

TEST(BooleanVectorFileDeathTest, ReadFailures) {
    const std::string no_size = "Error, boolean vector file @ does not contain its size -> exit\n";
    const std::string alloc = "Cannot allocate memory for variable boolean_vector, exit\n";
    struct Case {
        const char* name;
        bool create;
        std::string file;
        std::string message;  // "@" stands for the path
    };
    // The gzip case also carries a well-formed "\n#10\n" header with its two data bytes, so only
    // the check of the first two bytes can refuse it. A size text without its newline counts as
    // truncated, because no data can follow it.
    const Case cases[] = {
        {"missing file", false, "", "Error opening file @: No such file or directory -> exit\n"},
        {"empty file", true, "", "Error mapping file @ -> exit\n"},
        {"no '#'", true, "just a comment\n", "Error, @ is not a boolean vector file: it holds no '#' before its size -> exit\n"},
        {"'#' then newline", true, "x\n#\n\0"s, no_size},
        {"'#' at end of file", true, "x\n#", no_size},
        {"negative size", true, "\n#-8\n\0"s, alloc},
        {"data shorter than nb_bytes", true, "x\n#10\n\x09"s, "Error, truncated boolean vector file @ -> exit\n"},
        {"no data byte for 0 bits", true, "\n#0\n", "Error, truncated boolean vector file @ -> exit\n"},
        {"ends inside the size text", true, "\n#10", "Error, truncated boolean vector file @ -> exit\n"},
        // Files of other kinds: a FASTQ file's first '#' is a quality.
        {"letters as size", true, "c\n#abc\n\x07"s, "Error, @ is not a boolean vector file: no number follows its '#' -> exit\n"},
        {"a FASTQ file", true, "@r\nACGT\n+\nI#II\n", "Error, @ is not a boolean vector file: no number follows its '#' -> exit\n"},
        {"a gzip file", true, "\x1f\x8b\x08\0\0\0\0\0\0\x03\n#10\n\0\0"s,
         "Error, @ is not a boolean vector file: it is gzip-compressed -> exit\n"},
    };
    TempDir dir;
    const std::string path = dir.file("v.bv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the previous case's file first is what makes the missing-file case real; remove
        // does not fail when there is nothing to delete.
        std::filesystem::remove(path);
        if (c.create) write_file(path, c.file);
        std::string message = c.message;
        if (size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, path);
        BooleanVector v;
        // EXPECT_EXIT runs the read in a child process, so the exit ends the child and the loop
        // goes on.
        EXPECT_EXIT(v.read(path), ExitedWithCode(1), StrEq(message));
    }
    // A directory opens read-only but cannot be mapped.
    BooleanVector v;
    std::filesystem::create_directory(dir.file("d"));
    EXPECT_EXIT(v.read(dir.file("d")), ExitedWithCode(1), StrEq("Error mapping file " + dir.file("d") + " -> exit\n"));
}

// Lowers the soft and the hard limit together, which an ordinary process cannot raise again. It
// must therefore run only inside the child of a death test.
void print_with_file_size_limit(const BooleanVector& v, const std::string& path, rlim_t limit) {
    install_process_defaults();
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    v.print(path);
}

TEST(BooleanVectorFileDeathTest, WriteFailures) {
    TempDir dir;
    const BooleanVector v = make_vector(10, {0, 3, 9}, "x");

    const std::string missing = dir.file("no/such/dir/v.bv");
    EXPECT_EXIT(v.print(missing), ExitedWithCode(1), StrEq("Error opening file " + missing + ": No such file or directory -> exit\n"));

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reservation is refused for a FIFO with an error that print passes over, so the seek is
    // the step that reports the failure.
    EXPECT_EXIT(v.print(fifo), ExitedWithCode(1), StrEq("Error resizing file " + fifo + ": Illegal seek -> exit\n"));

    // /dev/null takes the seek and the last byte but cannot be mapped.
    EXPECT_EXIT(v.print("/dev/null"), ExitedWithCode(1), StrEq("Error mapping file /dev/null: No such device -> exit\n"));

    // A file size limit below the file length: the write is refused with a
    // message instead of SIGXFSZ or a fault in the mapping.
    const std::string limited = dir.file("limited.bv");
    // The limit also holds for the file that captures standard error here, so
    // it leaves room for the message.
    BooleanVector big;
    // 100000 bits take 12501 data bytes and a 9-byte header, well above the limit of 4096 set
    // below.
    big.init_all_true(100000);
    EXPECT_EXIT(print_with_file_size_limit(big, limited, 4096), ExitedWithCode(1), StrEq("Error writing last byte of " + limited + ": File too large -> exit\n"));
    // Nothing that looks like a result is left, and no temporary either.
    EXPECT_FALSE(std::filesystem::exists(limited));
    std::vector<std::string> left;
    // Lists the directory instead of testing one name, since a leftover temporary could have any
    // name. The FIFO made above is the one entry expected.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"fifo"});
}

TEST(BooleanVectorFile, ReplacesExistingFileAndKeepsItsPermissions) {
    TempDir dir;
    const std::string path = dir.file("v.bv");
    // The old content is far longer than the 8 bytes that replace it, so a file not cut to its new
    // length would show trailing 'z' bytes.
    write_file(path, std::string(5000, 'z'));
    // 0640 differs from the 0600 that print asks for with a new file, so the check below can tell
    // kept permissions from fresh ones.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    make_vector(10, {0, 3, 9}, "x").print(path);
    EXPECT_EQ(read_file(path), "\x78\x0A\x23\x31\x30\x0A\x09\x02"s);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(BooleanVectorFile, NewFileIsOwnerReadWriteLessUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The mode is 0600 without the masked bits: 0277 removes the owner's write bit and leaves
    // 0400, while the other masks touch nothing in 0600. With 0400 the write must still succeed,
    // through the descriptor already open.
    const Case cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}, {0, 0600}};
    TempDir dir;
    const BooleanVector v = make_vector(3, {1}, "");
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        const std::string path = dir.file("new" + std::to_string(c.umask) + ".bv");
        // The umask belongs to the whole process, so it is put back right after the print, before
        // anything else creates a file.
        const mode_t old = ::umask(c.umask);
        v.print(path);
        ::umask(old);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(path), "\n#3\n\x02"s);
    }
}

TEST(BooleanVector, InitResetAndCount) {
    struct Case {
        const char* name;
        uint64_t size;
        bool all_true;
        std::vector<uint64_t> set;
        std::string bytes;
        uint64_t count;
    };
    // init_all_true fills the spare bits too, so bytes and count differ: for size 10 the array is
    // two 0xff bytes, but the count is 8 from the first and 2 from the second under the mask 0x03.
    // For size 64 the ninth byte is spare as a whole and adds nothing.
    const Case cases[] = {
        {"init_all_true(10)", 10, true, {}, "\xff\xff"s, 10},
        {"init_all_true(0)", 0, true, {}, "\xff"s, 0},
        {"init_all_true(64)", 64, true, {}, std::string(9, '\xff'), 64},
        {"init_all_true(7)", 7, true, {}, "\xff"s, 7},
        {"bits 8 and 9 of 10", 10, false, {8, 9}, "\0\x03"s, 2},
        {"bit 9 of 10", 10, false, {9}, "\0\x02"s, 1},
        {"bit 63 of 64", 64, false, {63}, "\0\0\0\0\0\0\0\x80\0"s, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BooleanVector v;
        v.comment = "kept";
        if (c.all_true) {
            v.init_all_true(c.size);
        } else {
            // Assignment takes the size and bits but not the comment, so "kept" must survive in
            // this branch as well.
            v = make_vector(c.size, c.set, "other");
        }
        EXPECT_EQ(v.comment, "kept");
        EXPECT_EQ(v.size, c.size);
        EXPECT_EQ(bytes_of(v), c.bytes);
        EXPECT_EQ(v.nb_set_bits(), c.count);

        v.reset_all_false();
        EXPECT_EQ(v.size, c.size);
        EXPECT_EQ(v.comment, "kept");
        EXPECT_EQ(bytes_of(v), std::string(c.size / 8 + 1, '\0'));
        EXPECT_EQ(v.nb_set_bits(), 0u);
    }
    // A default-constructed vector has no array at all, and counting must not touch it.
    EXPECT_EQ(BooleanVector().nb_set_bits(), 0u);
}

TEST(BooleanVector, SetClearTestFollowTheByteLayout) {
    BooleanVector v;
    v.init_all_true(20);
    v.reset_all_false();
    for (uint64_t i : {0, 3, 9, 15, 16, 19}) v.set_bit(i);
    v.clear_bit(15);
    v.clear_bit(4);  // already clear
    EXPECT_EQ(bytes_of(v), "\x09\x02\x09"s);
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(v.test_bit(i), i == 0 || i == 3 || i == 9 || i == 16 || i == 19) << i;
}

TEST(BooleanVector, CountMatchesBitByBitModel) {
    std::mt19937_64 rng(20240611);
    std::vector<uint64_t> sizes;
    // Sizes 0 to 200 cover each tail length from 0 to 7 bits, counts below and above one 8-byte
    // word, and the single bytes left between the words and the tail.
    for (uint64_t s = 0; s <= 200; ++s) sizes.push_back(s);
    for (uint64_t s : {1023, 1024, 1025, 65535, 65536, 100007}) sizes.push_back(s);
    for (uint64_t size : sizes) {
        BooleanVector v;
        v.init_all_true(size);
        // Density varies so that all-zero, all-one and mixed bytes occur.
        const unsigned density = static_cast<unsigned>(rng() % 5);
        for (uint64_t k = 0; k < v.nb_bytes; ++k) {
            unsigned char b = static_cast<unsigned char>(rng());
            // Density 0 gives bytes of all zeros or all ones, 1 thins the bits by AND to about a
            // quarter, 2 thickens them by OR to about three quarters, and 3 and 4 leave them even.
            // Spare bits are filled too, so a tail counted without its mask would differ from the
            // reference.
            if (density == 0) b = rng() % 2 ? 0 : 0xff;
            if (density == 1) b &= static_cast<unsigned char>(rng());
            if (density == 2) b |= static_cast<unsigned char>(rng());
            v.boolean_vector[k] = b;
        }
        ASSERT_EQ(v.nb_set_bits(), reference_count(v)) << "size " << size;
    }
}

TEST(BooleanVector, CopyDropsCommentAssignmentKeepsIt) {
    BooleanVector source;
    source.init_all_true(13);
    source.clear_bit(2);
    source.comment = "source";

    BooleanVector copy(source);
    EXPECT_EQ(copy.comment, "");
    EXPECT_EQ(copy.size, 13u);
    EXPECT_EQ(copy.nb_bytes, 2u);
    // Clearing bit 2 turns 0xff into 0xfb; the second byte keeps its spare bits 13 to 15 set, so
    // they are copied as well.
    EXPECT_EQ(bytes_of(copy), "\xfb\xff"s);
    copy.clear_bit(0);
    EXPECT_TRUE(source.test_bit(0));  // deep copy

    // The target starts larger, 13 bytes against 2, so the assignment has to shrink both the size
    // and the byte count.
    BooleanVector target = make_vector(100, {99}, "target");
    target = source;
    EXPECT_EQ(target.comment, "target");
    EXPECT_EQ(target.size, 13u);
    EXPECT_EQ(target.nb_bytes, 2u);
    EXPECT_EQ(bytes_of(target), "\xfb\xff"s);
    target.clear_bit(1);
    EXPECT_TRUE(source.test_bit(1));
}

TEST(BooleanVector, PrintsTextForm) {
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<uint64_t> set;
        std::string comment;
        unsigned char spare;  // ORed into the last byte above the size
        std::string text;
    };
    const Case cases[] = {
        {"ten bits", 10, {0, 3, 9}, "x", 0, "x\n#10\n1001000001\n"},
        {"zero bits", 0, {}, "", 0, "\n#0\n\n"},
        {"comment ending in newline, spare bits set", 3, {1}, "NOT a\n", 0xf8, "NOT a\n\n#3\n010\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BooleanVector v = make_vector(c.size, c.set, c.comment);
        // For size 3, 0xf8 sets bits 3 to 7, all beyond the size. The text must still show three
        // digits.
        v.boolean_vector[v.nb_bytes - 1] |= c.spare;
        ::testing::internal::CaptureStdout();
        v.print();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
}

}  // namespace
