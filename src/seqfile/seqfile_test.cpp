/*
 * Checks the four kinds of sequence file from opening to saving: what is counted, streamed,
 * restricted by a valid set, written back and refused. Most tests write a small input with
 * fixture, open it with open_kind, drain it with stream_all and compare the reads, the saved file
 * or the bit vector with expected values. Cases that end the process run in a child through
 * EXPECT_EXIT and compare its exit code and message. Hand-written grammar cases come first, and
 * random files judged by a separate model of the grammar close the file. The replaced operator new
 * serves one test, which needs its counter switched on only around the reading loop.
 */
#include "read_kinds.h"

#include "base.h"
#include "gz.h"
#include "kind_testing.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <vector>

// Allocation counter for the hot-path check: every operator new of the
// process goes through here; only the window of the check counts.
namespace {
// Switched on just around the measured loop. It is atomic because operator new may run in other
// threads of the process, and an allocation made by one of them while it is on counts too.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// The replacement pair is malloc/free throughout; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // Relaxed order is enough: the count is a plain total that guards no other data. While
    // counting is off, an allocation costs one extra load.
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for a size of 0, which would look like a failure here, whereas
    // operator new must return a usable pointer for it; so one byte is asked for instead.
    void* p = std::malloc(n ? n : 1);
    // The standard form of new reports failure by exception. Callers do not test its result for
    // null.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Both forms of delete must be replaced along with new: memory that came from malloc has to go
// back through free, whichever form the compiler picks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace std::string_literals;

namespace {

using namespace kind_testing;

// The exact text with which a file that cannot be opened ends the process. Only the wording before
// the path depends on the kind, and the two compressed kinds share that of their plain ones.
std::string open_message(Kind kind, const std::string& path, const std::string& cause) {
    return std::string(fasta(kind) ? "Error: Cannot open Fasta File " : "Error: Cannot open Fastq File ") + path +
           ": " + cause + "\n";
}

// Writes content for the kind: plainly, or gzip in one member, or (split > 0)
// as two members cut at byte split, as `cat a.gz b.gz` makes.
std::string fixture(const TempDir& dir, Kind kind, const std::string& content, size_t split = 0,
                    const std::string& name = "in") {
    const std::string path = dir.file(name);
    if (!compressed(kind)) {
        // A plain kind ignores split, so callers looping over splits leave out the second round
        // for it.
        write_plain(path, content);
    } else if (split == 0 || split >= content.size()) {
        write_gz(path, content);
    } else {
        // Concatenated gzip members inflate to the concatenated contents, so a cut anywhere, even
        // inside a line, must not show to the reader. With content of 10 bytes and split 5, each
        // member holds 5 bytes.
        write_plain(path, gzip_bytes(content.substr(0, split), path) + gzip_bytes(content.substr(split), path));
    }
    return path;
}

// Inflates the result of a compressed kind first, so that expected values can be written as plain
// text for all kinds.
std::string saved_content(Kind kind, const std::string& path) {
    return compressed(kind) ? read_gz(path) : read_plain(path);
}

// One record as a caller sees it. The position takes part in the comparison, so a reader that
// passes over an empty record without counting it fails even when its sequences and texts are
// right.
struct Read {
    std::string seq;
    std::string data;
    uint64_t pos;
    bool operator==(const Read& o) const { return seq == o.seq && data == o.data && pos == o.pos; }
};
std::ostream& operator<<(std::ostream& out, const Read& r) {
    // PrintToString quotes the strings and escapes unprintable bytes, so a carriage return or zero
    // byte that makes two reads differ can be seen in the failure message.
    return out << "{pos " << r.pos << ", seq " << ::testing::PrintToString(r.seq) << ", data "
               << ::testing::PrintToString(r.data) << "}";
}

// Reads from the file's current position to its end without rewinding, so a second call right
// after it gives an empty list. An empty string is the end mark, which works because records with
// an empty sequence are not handed out.
std::vector<Read> stream_all(ReadFile& file) {
    std::vector<Read> reads;
    for (;;) {
        const std::string& seq = file.get_next_read();
        if (seq.empty()) break;
        // The sequence and data are references to strings of the file that the next call may
        // overwrite, so both are copied here, before the loop goes on.
        reads.push_back({seq, file.get_data(), file.get_read_pos()});
        if (reads.size() > 1000000) break;  // a stream that does not end
    }
    return reads;
}

// What save is expected to write for these reads: their normalized texts one after another,
// without the records that the stream passed over or skipped.
std::string joined_data(const std::vector<Read>& reads) {
    std::string all;
    for (const Read& r : reads) all += r.data;
    return all;
}

void write_vector(const std::string& path, uint64_t size, const std::set<uint64_t>& bits,
                  const std::string& comment = "") {
    BooleanVector v;
    v.init_all_true(size);
    // Starts from all bits set and clears those not listed, so the unused bits after size in the
    // last byte are not touched. A listed bit at or beyond size has no effect.
    for (uint64_t i = 0; i < size; ++i)
        if (!bits.count(i)) v.clear_bit(i);
    v.comment = comment;
    v.print(path);
}

// ---- record grammar of each kind -----------------------------------------

struct ParseCase {
    // One input with what must come out of it. nb_reads counts records found at opening, while
    // reads holds those handed out, so it can be shorter: a lone header counts as 1 record and
    // gives no read.
    const char* name;
    std::vector<Kind> kinds;
    std::string content;
    uint64_t nb_reads;
    std::vector<Read> reads;
};

std::vector<ParseCase> parse_cases() {
    const std::vector<Kind> both_fasta = {Kind::Fasta, Kind::GzFasta};
    const std::vector<Kind> both_fastq = {Kind::Fastq, Kind::GzFastq};
    // Longer than the 1,048,575 bytes at which some cases place a '>', so these lines do not fit
    // in one piece of that size. The strings are named once because both the content and the
    // expected read are built from them, which keeps the two in step.
    const std::string two_m(2000000, 'A');
    const std::string long_seq(2000000, 'C');
    const std::string long_qual(2000000, 'I');
    const std::string long_record = std::string(150000, 'G');
    return {
        {"TwoRecords", both_fasta, ">r1\nAC\nGT\n>r2\nTT\n", 2,
         {{"ACGT", ">r1\nAC\nGT\n", 0}, {"TT", ">r2\nTT\n", 1}}},
        {"FastaLastLineWithoutLineFeed", both_fasta, ">r1\nAC\nGT", 1, {{"ACGT", ">r1\nAC\nGT\n", 0}}},
        {"FastaCarriageReturnKept", both_fasta, ">r1\r\nACGT\r\n", 1, {{"ACGT\r", ">r1\r\nACGT\r\n", 0}}},
        {"GreaterThanInsideSequence", both_fasta, ">r1\nA>C\n", 1, {{"A>C", ">r1\nA>C\n", 0}}},
        {"FastaByteAbove127", both_fasta, ">r1\n\xE9" "AC\n", 1, {{"\xE9" "AC", ">r1\n\xE9" "AC\n", 0}}},
        {"FastaEmptyFile", both_fasta, "", 0, {}},
        {"EmptyFastaRecordDoesNotEndStream", both_fasta, ">r1\n>r2\nACGT\n", 2, {{"ACGT", ">r2\nACGT\n", 1}}},
        {"EmptyFastaRecordsAnywhereArePassedOver", both_fasta, ">a\nAC\n>b\n>c\nGG\n>d\n", 4,
         {{"AC", ">a\nAC\n", 0}, {"GG", ">c\nGG\n", 2}}},
        {"HeaderOnlyWithoutLineFeed", both_fasta, ">r1", 1, {}},
        // A line longer than any buffer is kept whole, plain or compressed;
        // a '>' where a 1 MiB piece of it would begin is no header.
        {"FastaLongLine", both_fasta, ">r1\n" + two_m + "\n", 1, {{two_m, ">r1\n" + two_m + "\n", 0}}},
        {"FastaLongLineWithGreaterThanInside", both_fasta,
         ">r1\n" + two_m.substr(0, 1048575) + ">" + two_m.substr(0, 1000) + "\n", 1,
         {{two_m.substr(0, 1048575) + ">" + two_m.substr(0, 1000),
           ">r1\n" + two_m.substr(0, 1048575) + ">" + two_m.substr(0, 1000) + "\n", 0}}},
        {"FastaLongRecordSavedWhole", both_fasta, ">big\n" + long_record + "\n>s\nA\n", 2,
         {{long_record, ">big\n" + long_record + "\n", 0}, {"A", ">s\nA\n", 1}}},
        // Empty lines inside a record are dropped, plain or compressed.
        {"FastaEmptyLineDropped", both_fasta, ">r1\nAC\n\nGT\n\n", 1, {{"ACGT", ">r1\nAC\nGT\n", 0}}},
        {"FastaOnlyEmptyLineIsEmptyRecord", both_fasta, ">r1\n\n>r2\nAC\n", 2, {{"AC", ">r2\nAC\n", 1}}},
        // A zero byte is an ordinary byte of its line, plain or compressed:
        // inside a line, at either end of one, as a line of its own.
        {"FastaNulKept", both_fasta, ">r1\nA\0C\nGT\n"s, 1, {{"A\0CGT"s, ">r1\nA\0C\nGT\n"s, 0}}},
        {"FastaNulAtLineEnds", both_fasta, ">r1\n\0AC\0\n\0\n>r\0\nG\0"s, 2,
         {{"\0AC\0\0"s, ">r1\n\0AC\0\n\0\n"s, 0}, {"G\0"s, ">r\0\nG\0\n"s, 1}}},

        {"FastqOneRecord", both_fastq, "@h\nACGT\n+\nIIII\n", 1, {{"ACGT", "@h\nACGT\n+\nIIII\n", 0}}},
        {"FastqEmptyLinesBetweenRecords", both_fastq, "\n@a\nAC\n+\nII\n\n\n@b\nGG\n+\nJJ\n\n", 2,
         {{"AC", "@a\nAC\n+\nII\n", 0}, {"GG", "@b\nGG\n+\nJJ\n", 1}}},
        // A read of length 0 is a record: it is passed over, and shifts nothing.
        {"FastqReadOfLengthZero", both_fastq, "@a\n\n+\n\n@b\nGG\n+\nJJ\n@c\n\n+\n\n@d\nTT\n+\nKK\n", 4,
         {{"GG", "@b\nGG\n+\nJJ\n", 1}, {"TT", "@d\nTT\n+\nKK\n", 3}}},
        {"FastqReadOfLengthZeroLast", both_fastq, "@b\nGG\n+\nJJ\n@a\n\n+\n", 2,
         {{"GG", "@b\nGG\n+\nJJ\n", 0}}},
        {"FastqNoFinalLineFeed", both_fastq, "@a\nAC\n+\nII\n@b\nGG\n+\nJJ", 2,
         {{"AC", "@a\nAC\n+\nII\n", 0}, {"GG", "@b\nGG\n+\nJJ\n", 1}}},
        {"FastqCarriageReturnKept", both_fastq, "@a\r\nAC\r\n+\r\nII\r\n", 1,
         {{"AC\r", "@a\r\nAC\r\n+\r\nII\r\n", 0}}},
        {"FastqHeaderAndSeparatorKeptWhole", both_fastq, "@x y\nACGT\n+x y\n@+II\n", 1,
         {{"ACGT", "@x y\nACGT\n+x y\n@+II\n", 0}}},
        {"FastqEmptyFile", both_fastq, "", 0, {}},
        {"FastqOnlyEmptyLines", both_fastq, "\n\n\n", 0, {}},
        {"GzFastqLongLineReadWhole", both_fastq, "@a\n" + long_seq + "\n+\n" + long_qual + "\n@b\nAC\n+\nII\n", 2,
         {{long_seq, "@a\n" + long_seq + "\n+\n" + long_qual + "\n", 0}, {"AC", "@b\nAC\n+\nII\n", 1}}},
        {"FastqNulKept", both_fastq, "@a\nA\0C\n+\nIII\n"s, 1, {{"A\0C"s, "@a\nA\0C\n+\nIII\n"s, 0}}},
        {"FastqNulAtLineEnds", both_fastq, "@a\0\n\0AC\0\n+\0\n\0II\0\n@b\n\0\n+\n\0"s, 2,
         {{"\0AC\0"s, "@a\0\n\0AC\0\n+\0\n\0II\0\n"s, 0}, {"\0"s, "@b\n\0\n+\n\0\n"s, 1}}},
    };
}

TEST(SeqFile, RecordGrammarOfEachKind) {
    TempDir dir;
    for (const ParseCase& c : parse_cases()) {
        for (Kind kind : c.kinds) {
            // gzip kinds: one member, then two members cut in the middle.
            for (size_t split : {size_t{0}, c.content.size() / 2}) {
                // The second split would give a plain kind the same file again. For content of
                // fewer than 2 bytes the half is 0 too, so an empty compressed file simply goes
                // through the one-member case twice.
                if (split != 0 && !compressed(kind)) continue;
                SCOPED_TRACE(::testing::Message() << c.name << " " << kind_name(kind) << " split " << split);
                const std::string path = fixture(dir, kind, c.content, split);
                auto file = open_kind(kind, path);
                EXPECT_EQ(file->get_nb_reads(), c.nb_reads);
                // At opening without a vector file the bit count, the valid count and the record
                // count agree, records with an empty sequence included. Those drop out only in the
                // stream.
                EXPECT_EQ(file->get_bv().size, c.nb_reads);
                EXPECT_EQ(file->nb_valid_reads(), c.nb_reads);
                EXPECT_EQ(stream_all(*file), c.reads);
                // The end stays the end until rewind.
                EXPECT_TRUE(file->get_next_read().empty());
                file->rewind();
                // A second pass has to give the same reads and positions, which shows that rewind
                // resets the record index and the leftovers of the first pass.
                EXPECT_EQ(stream_all(*file), c.reads);
                // save rewinds, then writes the data of every returned record.
                file->save(dir.path(), "B", {});
                // The result name is the input's base name, then "_in_", the other name and the
                // kind's extension. The input is called "in" here, so "B" gives "in_in_B" and
                // input and result can share the folder.
                EXPECT_EQ(saved_content(kind, dir.file(std::string("in_in_B") + extension(kind))),
                          joined_data(c.reads));
            }
        }
    }
}

// ---- valid sets ----------------------------------------------------------

std::string three_records(Kind kind) {
    // Three records with distinct sequences and, for FASTQ, distinct qualities, so that a mixed-up
    // record shows. The text must equal record_text of 0, 1 and 2 joined, since tests compare one
    // with the other.
    return fasta(kind) ? ">r0\nAA\n>r1\nCC\n>r2\nGG\n" : "@r0\nAA\n+\n!!\n@r1\nCC\n+\n##\n@r2\nGG\n+\n$$\n";
}
std::string record_text(Kind kind, int i) {
    static const char* const seqs[] = {"AA", "CC", "GG"};
    static const char* const quals[] = {"!!", "##", "$$"};
    std::string header = (fasta(kind) ? ">r" : "@r") + std::to_string(i) + "\n";
    return header + seqs[i] + "\n" + (fasta(kind) ? "" : std::string("+\n") + quals[i] + "\n");
}

TEST(SeqFile, VectorFileRestrictsTheStream) {
    // Covers a gap in the middle, a skipped first record, no valid record at all, all of them, and
    // only the last.
    const std::vector<std::set<uint64_t>> sets = {{0, 2}, {1}, {}, {0, 1, 2}, {2}};
    TempDir dir;
    for (Kind kind : kAllKinds) {
        const std::string path = fixture(dir, kind, three_records(kind));
        for (const auto& bits : sets) {
            SCOPED_TRACE(::testing::Message() << kind_name(kind) << " " << ::testing::PrintToString(bits));
            const std::string bv_path = dir.file("in.bv");
            write_vector(bv_path, 3, bits, "kept");
            auto file = open_kind(kind, path, bv_path);
            EXPECT_EQ(file->nb_valid_reads(), bits.size());
            EXPECT_EQ(file->get_bv().comment, "kept");
            std::vector<Read> expected;
            for (uint64_t i : bits) {
                const std::string text = record_text(kind, static_cast<int>(i));
                // The header line, such as ">r0" with its line feed, takes 4 bytes, so the 2 bases
                // start at offset 4. This holds for one-digit record numbers only. The set
                // iterates in ascending order, which is the file order the stream must follow.
                expected.push_back({text.substr(4, 2), text, i});
            }
            EXPECT_EQ(stream_all(*file), expected);
            file->save(dir.path(), "X", {});
            EXPECT_EQ(saved_content(kind, dir.file(std::string("in_in_X") + extension(kind))), joined_data(expected));
        }
    }
}

TEST(SeqFile, ApplyBvReplacesTheValidSet) {
    TempDir dir;
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        // Record i has the sequence 'A' followed by i + 1 times 'C', so its length alone tells the
        // record: record 3 reads ACCCC. The FASTQ quality has i + 2 characters to match.
        std::string content;
        for (int i = 0; i < 5; ++i)
            content += fasta(kind) ? ">r" + std::to_string(i) + "\nA" + std::string(i + 1, 'C') + "\n"
                                   : "@r" + std::to_string(i) + "\nA" + std::string(i + 1, 'C') + "\n+\n" +
                                         std::string(i + 2, 'I') + "\n";
        auto file = open_kind(kind, fixture(dir, kind, content));
        BooleanVector none(file->get_bv());
        none.reset_all_false();
        file->apply_bv(none);
        EXPECT_EQ(file->nb_valid_reads(), 0u);
        EXPECT_TRUE(file->get_next_read().empty());
        // Asked twice: with no valid record the first call must already report the end, and a
        // further call must not start the stream again.
        EXPECT_TRUE(file->get_next_read().empty());

        // Copied after the empty set was applied, so setting bit 3 leaves exactly one valid
        // record. The copy is also taken before the comment "mine" is set and does not carry it,
        // which is what gives the comment check below its meaning.
        BooleanVector only3(file->get_bv());
        only3.set_bit(3);
        file->set_bv_comment("mine");
        file->apply_bv(only3);
        EXPECT_EQ(file->nb_valid_reads(), 1u);
        EXPECT_EQ(file->get_bv().comment, "mine");  // apply_bv keeps the file's comment
        // The stream is at its end from the calls above, and a new valid set does not move it
        // back; reading from the first record again takes a rewind.
        file->rewind();
        EXPECT_EQ(file->get_next_read(), "ACCCC");
        EXPECT_EQ(file->get_read_pos(), 3u);
        EXPECT_TRUE(file->get_next_read().empty());
    }
}

TEST(SeqFile, CountsBitsAndVectorFiles) {
    TempDir dir;
    for (Kind kind : kAllKinds) {
        // No record, a count that fills whole bytes, and one that ends inside a byte.
        for (int n : {0, 8, 10}) {
            SCOPED_TRACE(::testing::Message() << kind_name(kind) << " " << n);
            std::string content;
            for (int i = 0; i < n; ++i) content += fasta(kind) ? ">r\nAC\n" : "@r\nAC\n+\nII\n";
            const std::string path = fixture(dir, kind, content, 0, "a.fq");
            auto file = open_kind(kind, path);
            EXPECT_EQ(file->get_nb_reads(), static_cast<uint64_t>(n));
            EXPECT_EQ(file->nb_valid_reads(), static_cast<uint64_t>(n));
            // There is one byte more than n / 8 even when n is a multiple of 8: 0 records give 1
            // byte, 8 give 2 and 10 give 2. Callers can thus touch a bit just past the last
            // record, as the test does next.
            EXPECT_EQ(file->get_bv().nb_bytes, static_cast<uint64_t>(n / 8 + 1));
            // The spare bits after the last record start set as well, so a count of valid reads
            // has to go by size and not by whole bytes.
            for (uint64_t b = 0; b < file->get_bv().nb_bytes; ++b) EXPECT_EQ(file->get_bv().boolean_vector[b], 0xFF);
            EXPECT_EQ(file->get_fname(), path);

            // Bit operations change bits, never the count.
            file->untag(0);
            // Bit n + 3 lies in the last byte in all three rounds: bit 3 of byte 0 for n = 0, bit
            // 11 in byte 1 for n = 8, bit 13 in byte 1 for n = 10. With no records, untag(0) above
            // also hits a spare bit.
            file->tag(static_cast<uint64_t>(n) + 3);  // a spare bit
            EXPECT_EQ(file->nb_valid_reads(), static_cast<uint64_t>(n));
            if (n > 0) {
                EXPECT_FALSE(file->get_bv().test_bit(0));
                file->tag(0);
                EXPECT_TRUE(file->get_bv().test_bit(0));
                file->get_next_read();
                file->get_next_read();
                // Bit 0 was set again before streaming, so the two calls return records 0 and 1.
                // Had it stayed clear, the second call would have stopped at record 2.
                EXPECT_EQ(file->get_read_pos(), 1u);
                file->untag_current_read();
                EXPECT_FALSE(file->get_bv().test_bit(1));
                file->tag_current_read();
                EXPECT_TRUE(file->get_bv().test_bit(1));
                // Leaves exactly one record invalid, which the vector file read back below must
                // show.
                file->untag(1);
            }
            file->set_bv_comment("c1");
            // Without an argument the vector goes beside the input, under its path with ".bv"
            // added.
            file->save_bv();
            BooleanVector back;
            back.read(path + ".bv");
            EXPECT_EQ(back.size, static_cast<uint64_t>(n));
            EXPECT_EQ(back.comment, "c1");
            // Of n records one was untagged, so 7 bits are set for 8 records and 9 for 10. For n =
            // 0 the result must be 0 although spare bits in the byte are still set.
            EXPECT_EQ(back.nb_set_bits(), n > 0 ? static_cast<uint64_t>(n - 1) : 0u);
            file->save_bv(dir.file("other.bv"));
            EXPECT_EQ(read_plain(dir.file("other.bv")), read_plain(path + ".bv"));
        }
    }
}

// ---- saving ----------------------------------------------------------------

TEST(SeqFile, SaveNamesOutputAfterBaseNameAndRewindsFirst) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("reads"));
    std::filesystem::create_directory(dir.file("out"));
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        // The names deliberately do not fit every kind: plain FASTQ content is stored as
        // sample.fasta, and compressed FASTA as sample.fq.gz. The result keeps the whole base name
        // and takes its extension from the kind.
        const std::string name = compressed(kind) ? "reads/sample.fq.gz" : "reads/sample.fasta";
        const std::string path = fixture(dir, kind, three_records(kind), 0, name);
        auto file = open_kind(kind, path);
        file->get_next_read();
        file->get_next_read();  // partway: save starts again from record 0
        file->save(dir.file("out"), "B", {});
        const std::string out = dir.file("out/" + base_name(name) + "_in_B" + extension(kind));
        EXPECT_EQ(saved_content(kind, out), three_records(kind));
        EXPECT_TRUE(file->get_next_read().empty());  // left at its end
        if (compressed(kind)) {
            // read_gz alone might accept uncompressed content, as zlib's own reading functions do,
            // so the two gzip magic bytes are checked in the stored file.
            EXPECT_EQ(read_plain(out).substr(0, 2), "\x1f\x8b");
        }
    }
    EXPECT_EQ(base_name("a/b/c.fq"), "c.fq");
    EXPECT_EQ(base_name("c.fq"), "c.fq");
    EXPECT_EQ(base_name("dir/"), "");
}

// ---- fatal paths -----------------------------------------------------------

TEST(SeqFileDeathTest, InputThatCannotBeOpened) {
    // googletest runs suites whose name ends in DeathTest before the others, which matters because
    // a forked child has only the thread that forked it.
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading normally blocks until a writer comes, so a probe that tried it
    // would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string bv_path = dir.file("v.bv");
    write_vector(bv_path, 0, {});
    for (Kind kind : kAllKinds) {
        // A FIFO is refused at once, not waited on; a folder is refused too;
        // each with its cause, as the probe gives it.
        const struct {
            std::string path, cause;
        } cases[] = {
            {dir.file("missing"), "No such file or directory"},
            {dir.path(), "a folder, not a file of reads"},
            {fifo, "a pipe, not a regular file; every input is read several times, write it to a file first"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << kind_name(kind) << " " << c.path);
            const std::string message = open_message(kind, c.path, c.cause);
            // A matcher built from a string asks for equality. Passed as a bare string, the
            // message would be a regular expression, in which the dots and brackets of a path or
            // cause have a meaning of their own.
            EXPECT_EXIT(open_kind(kind, c.path), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(message));
            // The same refusal must come when a vector file is given, which shows that the input
            // is looked at before its size is compared with the vector's.
            EXPECT_EXIT(open_kind(kind, c.path, bv_path), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(message));
        }
    }
}

TEST(SeqFileDeathTest, CompressedRewindCannotReopen) {
    TempDir dir;
    for (Kind kind : {Kind::GzFasta, Kind::GzFastq}) {
        // The child removes the file from the disk, not just from its own view, so the fixture is
        // written anew for each kind.
        const std::string path = fixture(dir, kind, three_records(kind));
        EXPECT_EXIT(
            {
                auto file = open_kind(kind, path);
                std::filesystem::remove(path);
                file->rewind();
            },
            ::testing::ExitedWithCode(1),
            ::testing::Matcher<const std::string&>(open_message(kind, path, "No such file or directory")));
    }
}

TEST(SeqFileDeathTest, VectorSizeMismatch) {
    TempDir dir;
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        const std::string path = fixture(dir, kind, three_records(kind));
        const std::string bv_path = dir.file("v.bv");
        // Four bits against a file of three records. Set bits do not matter here, since the sizes
        // are what is compared.
        write_vector(bv_path, 4, {0});
        EXPECT_EXIT(open_kind(kind, path, bv_path), ::testing::ExitedWithCode(1),
                    "^Number of reads in " + path + " and boolean vector size are not equal -> quit\n$");
    }
}

TEST(SeqFileDeathTest, FastaFormatError) {
    TempDir dir;
    for (Kind kind : {Kind::Fasta, Kind::GzFasta}) {
        SCOPED_TRACE(kind_name(kind));
        // Counting accepts it; the first read meets it.
        const std::string path = fixture(dir, kind, "ACGT\n>r1\nAC\n");
        auto file = open_kind(kind, path);
        // Counting goes by lines that begin with '>', so the stray first line is not seen yet and
        // the file opens with 1 record.
        EXPECT_EQ(file->get_nb_reads(), 1u);
        EXPECT_EXIT(file->get_next_read(), ::testing::ExitedWithCode(1), "^Error in Fasta format !!\n$");
        // Skipping a record meets it too.
        const std::string path2 = fixture(dir, kind, "AC\n>r1\nAC\n>r2\nGG\n", 0, "in2");
        const std::string bv_path = dir.file("v.bv");
        // Makes record 0 invalid, so the call has to skip it before it can return record 1. The
        // bad first line lies on the way and must be met while skipping.
        write_vector(bv_path, 2, {1});
        auto file2 = open_kind(kind, path2, bv_path);
        EXPECT_EXIT(file2->get_next_read(), ::testing::ExitedWithCode(1), "^Error in Fasta format !!\n$");
    }
    // A plain file opening with an empty line is not a header either.
    const std::string path = fixture(dir, Kind::Fasta, "\n>r1\nAC\n", 0, "in3");
    auto file = open_kind(Kind::Fasta, path);
    EXPECT_EXIT(file->get_next_read(), ::testing::ExitedWithCode(1), "^Error in Fasta format !!\n$");
}

// A FASTQ record that breaks the grammar ends the process at the opening,
// in both kinds, naming the file and the record.
TEST(SeqFileDeathTest, FastqBreakAtOpening) {
    TempDir dir;
    // Each cause names the record counted from 1, unlike read positions, which count from 0. In
    // the case with "II@b" a missing line feed joins the next header to the quality, hence 4
    // characters against 2.
    const struct {
        std::string content;
        std::string what;
    } cases[] = {
        {"@a\nAC\n+\nII\n@b\nGG\n+\nJJ\n@c\nTT\n+\n", "record 3: the file ends after its separator line: the record is cut short"},
        {"@a\nAC\n+\nII\n@b\nGG\nJJ\n@c\nTT\n+\nKK\n", "record 2: the line after the sequence begins with 'J', not '+'"},
        {"@a\nAC\n+\nI\n", "record 1: quality of 1 characters for a sequence of 2"},
        {"@a\nAC\n+\nIII\n", "record 1: quality of 3 characters for a sequence of 2"},
        {"@a\nAC\n+\nII@b\nGG\n+\nJJ\n", "record 1: quality of 4 characters for a sequence of 2"},
        {"@a\nAC\n+\nII\nGG\n+\nJJ\n", "record 2: the header line begins with 'G', not '@'"},
        {"@a\n\nAC\n+\nII\n", "record 1: the line after the sequence begins with 'A', not '+'"},
        // A zero byte counts in the length of its line and is no empty line.
        {"@a\nA\0C\n+\nI\n"s, "record 1: quality of 1 characters for a sequence of 3"},
        {"@a\nAC\n+\nII\n\0\n@b\nGG\n+\nJJ\n"s, "record 2: the header line begins with 0x00, not '@'"},
        {"@a\nAC\n\0\nII\n"s, "record 1: the line after the sequence begins with 0x00, not '+'"},
    };
    for (Kind kind : {Kind::Fastq, Kind::GzFastq}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind_name(kind) + std::string(" ") + c.what);
            const std::string path = fixture(dir, kind, c.content);
            // Opening alone must fail: no read is asked for, so the break has to be found while
            // the records are counted.
            EXPECT_EXIT(open_kind(kind, path), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(path + ", " + c.what + "\n"));
        }
    }
}

// A plain FASTQ file cut after it was counted: the pass that meets the end
// before a counted record says the file has changed, and one that meets a
// record cut short says so, in either stage (read or skipped).
TEST(SeqFileDeathTest, FastqShorterThanCounted) {
    TempDir dir;
    // Each record takes 11 bytes: 3 for the header line, 3 for the sequence, 2 for the separator
    // and 3 for the quality. A cut at 11 thus falls exactly between two records, while a cut at 12
    // leaves the lone '@' of the second header.
    const std::string content = "@a\nAC\n+\nII\n@b\nGG\n+\nJJ\n@c\nTT\n+\nKK\n";
    const struct {
        size_t cut;
        std::string what;
    } cuts[] = {
        {11, ": the file has changed since it was opened: its content ends before record 2 of the 3 counted then\n"},
        {12, ", record 2: the file ends after its header line: the record is cut short\n"},
    };
    for (const auto& cut : cuts) {
        for (bool skipping : {false, true}) {
            SCOPED_TRACE(::testing::Message() << cut.cut << (skipping ? " skipped" : " read"));
            const std::string path = fixture(dir, Kind::Fastq, content);
            auto file = open_kind(Kind::Fastq, path);
            if (skipping) {
                // With only the third record valid, the first two are passed over by the skipping
                // code, which must notice the early end just as the reading code does.
                BooleanVector last(file->get_bv());
                last.reset_all_false();
                last.set_bit(2);
                file->apply_bv(last);
            }
            // Cut after the rewind, which would see the change.
            file->rewind();
            write_plain(path, content.substr(0, cut.cut));
            // The whole stream is drained because the first record is still intact in both cuts;
            // when reading, the failure comes at the second call.
            EXPECT_EXIT(stream_all(*file), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(path + cut.what));
        }
    }
}

// A file changed since it was opened (cut, rewritten, replaced, removed)
// stops the run at its next opening: the rewind of a pass, or of save.
TEST(SeqFileDeathTest, InputChangedSinceOpened) {
    TempDir dir;
    const std::string path = dir.file("in");
    const std::string stops = "); the run stops, as its results would be wrong\n";
    for (Kind kind : kAllKinds) {
        const std::string content = three_records(kind);
        // The size on disk, which for a compressed kind is that of the gzip file and not of its
        // content, because the message reports the stored size.
        const uint64_t stored = read_plain(fixture(dir, kind, content)).size();
        const struct {
            const char* what;
            std::function<void()> change;
            std::string cause;
        } cases[] = {
            {"emptied", [&] { write_plain(path, ""); },
             "its size went from " + std::to_string(stored) + " to 0 bytes"},
            {"replaced", [&] {
                 // The new file has the same bytes and size, so only its identity gives it away.
                 // Renaming puts another inode under the path, which writing in place would not
                 // do.
                 const std::string copy = read_plain(path);
                 write_plain(dir.file("new"), copy);
                 std::filesystem::rename(dir.file("new"), path);
             }, "another file has taken its name"},
            {"written to", [&] {
                 const std::string copy = read_plain(path);
                 write_plain(path, copy);
                 // Size and inode stay the same here, leaving the times as the one sign of a
                 // change. Moving the time 2 seconds ahead makes it differ even if the file
                 // system's clock is too coarse to tell two quick writes apart.
                 const auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(2);
                 std::filesystem::last_write_time(path, later);
             }, "it was written to"},
            {"removed", [&] { std::filesystem::remove(path); }, "No such file or directory"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << kind_name(kind) << " " << c.what);
            // An earlier round may have left a replaced file or none at all; removing a missing
            // path is not an error. The fixture is then made before the opening, so that the file
            // object records a fresh state.
            std::filesystem::remove(path);
            fixture(dir, kind, content);
            auto file = open_kind(kind, path);
            c.change();
            // A compressed file is opened again at each rewind: a file gone
            // fails that opening.
            const bool gone = std::string(c.what) == "removed";
            // A plain file reports the missing path as a change. A compressed one fails earlier,
            // when rewind opens the path again, and so gives the message of a failed opening.
            const std::string message = gone && compressed(kind)
                                            ? open_message(kind, path, c.cause)
                                            : path + ": the file has changed since it was opened (" + c.cause + stops;
            EXPECT_EXIT(file->rewind(), ::testing::ExitedWithCode(1), ::testing::Matcher<const std::string&>(message));
            // The rewind above ran in a child, so the object in this process has not been rewound
            // since the change. The save must therefore find it by itself.
            EXPECT_EXIT(file->save(dir.path(), "B", {}), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(message));
            // The change must be found before the result takes its name, so that no file made from
            // altered input is left there.
            EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("in_in_B") + extension(kind))));
        }
    }
}

TEST(SeqFileDeathTest, SaveCannotCreateOutput) {
    TempDir dir;
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        auto file = open_kind(kind, fixture(dir, kind, three_records(kind)));
        const std::string out = dir.file("nowhere/in_in_B") + extension(kind);
        // The message names the final path of the result and not a temporary one, and carries the
        // system's reason. The anchors make sure that nothing else is printed.
        EXPECT_EXIT(file->save(dir.file("nowhere"), "B", {}), ::testing::ExitedWithCode(1),
                    "^" + write_message(kind, out, "No such file or directory") + "$");
    }
}

void limit_file_size(rlim_t bytes) {
    struct rlimit limit;
    // The hard limit is lowered as well, and a process without privileges cannot raise it again.
    // For that reason this is called in a child process only.
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// A write that fails (full disk, file size limit) must end the process with
// the kind's message, never leave a short file reported as written;
// compressed kinds also with their blocks deflated by a pool.
TEST(SeqFileDeathTest, SaveWriteFailureIsFatal) {
    TempDir dir;
    std::mt19937_64 rng(11);
    for (Kind kind : kAllKinds) {
        // About 400 kB of random bases: more than the limit even compressed.
        std::string content;
        for (int r = 0; r < 2000; ++r) {
            std::string s(200, 'A');
            // Four equally likely letters carry 2 bits each, so 2000 sequences of 200 bases need
            // about 100,000 bytes even when well compressed, five times the 20,000 allowed below.
            // A repetitive text could shrink under the limit and the write would succeed.
            for (char& c : s) c = "ACGT"[rng() % 4];
            content += fasta(kind) ? ">r\n" + s + "\n" : "@r\n" + s + "\n+\n" + s + "\n";
        }
        const std::string path = fixture(dir, kind, content);
        const std::string out = dir.file("out/in_in_B") + extension(kind);
        std::filesystem::create_directories(dir.file("out"));
        const bool compressed = kind == Kind::GzFasta || kind == Kind::GzFastq;
        for (unsigned threads : {0u, 4u}) {
            // A plain kind deflates nothing, so one round is enough for it. The compressed kinds
            // must report the same failure when a pool thread may be the one to meet it.
            if (threads > 0 && !compressed) continue;
            SCOPED_TRACE(std::string(kind_name(kind)) + ", " + std::to_string(threads) + " deflate threads");
            // The input is opened before the limit is set, and the limit ends with the child.
            // SIGXFSZ has to be ignored there, or crossing the limit would kill the child by a
            // signal instead of failing the write. If save returned as though it had worked, the
            // exit with 0 would fail the test.
            EXPECT_EXIT(
                {
                    install_process_defaults();
                    DeflatePool pool(threads);
                    SaveSettings how;
                    how.pool = &pool;
                    auto file = open_kind(kind, path);
                    limit_file_size(20000);
                    file->save(dir.file("out"), "B", how);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1), "^" + write_message(kind, out, "File too large") + "$");
            std::filesystem::remove(out);
            // Writes to this device fail with "no space left", which stands in for a full disk.
            // Systems without it skip this part.
            if (access("/dev/full", W_OK) == 0) {
                std::filesystem::create_symlink("/dev/full", out);
                EXPECT_EXIT(
                    {
                        DeflatePool pool(threads);
                        SaveSettings how;
                        how.pool = &pool;
                        auto file = open_kind(kind, path);
                        file->save(dir.file("out"), "B", how);
                        std::exit(0);
                    },
                    ::testing::ExitedWithCode(1), "^" + write_message(kind, out, "No space left on device") + "$");
                // Removes the symbolic link and not the device behind it, so that the next round
                // can create its link again.
                std::filesystem::remove(out);
            }
        }
    }
}

// Damaged or cut gzip input is reported wherever it is met: at counting, or
// later when the file was replaced and is read again after a rewind.
TEST(SeqFileDeathTest, DamagedOrTruncatedCompressedInput) {
    TempDir dir;
    for (Kind kind : {Kind::GzFasta, Kind::GzFastq}) {
        SCOPED_TRACE(kind_name(kind));
        std::string content;
        for (int r = 0; r < 3000; ++r)
            content += fasta(kind) ? ">r" + std::to_string(r) + "\nACGTTGCA\n"
                                   : "@r" + std::to_string(r) + "\nACGTTGCA\n+\nIIIIIIII\n";
        const std::string good = gzip_bytes(content, dir.file("scratch"));
        std::string flipped = good;
        // Inverts 20 bytes from offset 30 on, beyond the 10 fixed bytes of a gzip header, so the
        // file is still recognized as gzip and the damage is met while inflating.
        for (size_t i = 30; i < 50; ++i) flipped[i] = static_cast<char>(~flipped[i]);
        // A complete member followed by the first 40 bytes of another: the content is whole up to
        // the end of the first member, and only reading on shows the cut.
        const std::string cut_second_member = good + good.substr(0, 40);
        for (const std::string& bad : {good.substr(0, good.size() / 2), flipped, cut_second_member}) {
            const std::string path = dir.file("bad.gz");
            write_plain(path, bad);
            const std::string message = "^Error: damaged or truncated compressed file " + path + "\n$";
            // Counting reads the file to its end, so all three kinds of damage are met at opening,
            // before any read is handed out.
            EXPECT_EXIT(open_kind(kind, path), ::testing::ExitedWithCode(1), message);
            // Streaming stops once every valid read is out, so damage after
            // the last record is met only by counting.
            if (bad == cut_second_member) continue;
            // Damage written after the reopening, which would see the change.
            write_plain(path, good);
            // Opened and counted while the file is sound. The rewind passes its check for changes
            // too, and the damage put in place afterwards is left for the inflating itself to
            // meet.
            auto file = open_kind(kind, path);
            file->rewind();
            write_plain(path, bad);
            EXPECT_EXIT(
                {
                    stream_all(*file);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1), message);
        }
    }
}

// ---- hot path --------------------------------------------------------------

TEST(SeqFile, NoAllocationPerReadOnceWarm) {
    TempDir dir;
    std::mt19937_64 rng(5);
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        std::string content;
        for (int r = 0; r < 20000; ++r) {
            // Record 0 has 400 bases and the others between 50 and 349, so buffers that grow with
            // the record have reached their full size after the first read. A longer record later
            // would make them grow inside the counted loop.
            std::string s(r == 0 ? 400 : 50 + rng() % 300, 'A');  // the longest first
            for (char& c : s) c = "ACGT"[rng() % 4];
            content += fasta(kind) ? ">r\n" + s.substr(0, s.size() / 2) + "\n" + s.substr(s.size() / 2) + "\n"
                                   : "@r\n" + s + "\n+\n" + s + "\n";
        }
        auto file = open_kind(kind, fixture(dir, kind, content));
        BooleanVector some(file->get_bv());
        // Clears bits 1, 4, 7 and so on, so a third of the records are skipped and that code is
        // measured as well. Bit 0 stays set, which keeps the longest record the first one read.
        for (uint64_t i = 1; i < some.size; i += 3) some.clear_bit(i);  // skipping too
        file->apply_bv(some);
        file->rewind();
        // Done before counting starts: the first read may open the input and allocate the buffers,
        // which is allowed once per stream.
        file->get_next_read();
        uint64_t reads = 1;
        // The counter is reset for each kind and before the flag goes on, so allocations of the
        // set-up do not count.
        g_allocations = 0;
        g_counting = true;
        while (!file->get_next_read().empty()) ++reads;
        // Switched off before the checks below, because the test macros may allocate memory
        // themselves.
        g_counting = false;
        EXPECT_EQ(reads, file->nb_valid_reads());
        EXPECT_EQ(g_allocations.load(), 0);
    }
}

// A compressed file large enough for several access points is read from
// them, several spans at once, in every pass after the count (with the fast
// inflaters; zlib reads it whole each time); the reads must be those of the
// same plain file, with skipped records too.
TEST(SeqFile, LargeCompressedFileReadsLikeThePlainOne) {
    TempDir dir;
    std::mt19937_64 rng(8);
    std::string content;
    // At least 14 MiB of text (14,680,064 bytes), with random bases so that the compressed file
    // stays large too.
    while (content.size() < (size_t{14} << 20)) {
        std::string s(100 + rng() % 100, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        content += "@r\n" + s + "\n+\n" + std::string(s.size(), "#5?I"[rng() % 4]) + "\n";
    }
    write_plain(dir.file("a.fq"), content);
    write_gz(dir.file("a.fq.gz"), content);
    // Built as concrete classes and not through open_kind, since access_points is asked of the
    // compressed one directly.
    FastqFile plain(dir.file("a.fq"), kReadingThreads);
    GzFastqFile gz(dir.file("a.fq.gz"), kReadingThreads);
    ASSERT_EQ(gz.get_nb_reads(), plain.get_nb_reads());
    // Without the fast inflaters no access point is kept: one span.
    if (fast_inflaters()) {
        EXPECT_GT(gz.access_points().spans(), 1u);
    }
    for (int pass = 0; pass < 3; ++pass) {
        if (pass > 0) {
            BooleanVector some(plain.get_bv());
            // The sets add up over the passes: pass 1 clears bits 1, 4, 7 and so on, and pass 2
            // takes what is left and also clears 2, 6, 10 and so on. The same vector goes to both
            // files, so they must skip alike.
            for (uint64_t i = static_cast<uint64_t>(pass); i < some.size; i += 2 + static_cast<uint64_t>(pass))
                some.clear_bit(i);
            plain.apply_bv(some);
            gz.apply_bv(some);
        }
        plain.rewind();
        gz.rewind();
        uint64_t reads = 0;
        for (;;) {
            const std::string expected = plain.get_next_read();
            const std::string got = gz.get_next_read();
            // Compared before the test for the end, so a compressed stream that stops too early or
            // runs on too long fails here and does not just end the loop.
            ASSERT_EQ(got, expected) << "pass " << pass << " read " << reads;
            if (expected.empty()) break;
            ASSERT_EQ(gz.get_read_pos(), plain.get_read_pos());
            ++reads;
        }
        EXPECT_EQ(reads, plain.nb_valid_reads());
    }
}

// A compressed file is inflated once to be opened (counted) and once more
// by a pass over its reads, whichever inflater the build has: an opening
// that counted twice would show here.
TEST(SeqFile, OpeningInflatesACompressedFileOnce) {
    TempDir dir;
    std::mt19937_64 rng(34);
    for (Kind kind : {Kind::GzFastq, Kind::GzFasta}) {
        SCOPED_TRACE(kind_name(kind));
        std::string content;
        for (int r = 0; r < 3000; ++r) {
            std::string seq(60 + rng() % 100, 'A');
            for (char& c : seq) c = "ACGT"[rng() % 4];
            content += fasta(kind) ? ">r\n" + seq + "\n" : "@r\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n";
        }
        const std::string path = dir.file(std::string("a") + extension(kind));
        write_gz(path, content);
        // The counter runs on for the whole process, so only differences between two readings of
        // it mean something.
        const uint64_t before = bytes_inflated();
        auto file = open_kind(kind, path);
        const uint64_t opened = bytes_inflated();
        EXPECT_EQ(opened - before, content.size());
        uint64_t reads = 0;
        while (!file->get_next_read().empty()) ++reads;
        EXPECT_EQ(reads, 3000u);
        // The pass starts right after the opening, without a rewind, and must inflate the content
        // exactly once more. Every record is valid, so the stream has to go through all of it.
        EXPECT_EQ(bytes_inflated() - opened, content.size());
    }
}

// A set of many compressed files must hold the buffers of the one being
// read only: a file gives them back once its stream has ended, whether the
// end came from the content or from its last valid record.
TEST(SeqFile, CompressedFileHoldsNoBufferOutsideItsStream) {
    TempDir dir;
    std::mt19937_64 rng(9);
    std::string content;
    for (int r = 0; r < 300; ++r) content += "@r\nACGTACGT\n+\nIIIIIIII\n";
    write_gz(dir.file("a.fq.gz"), content);
    GzFastqFile file(dir.file("a.fq.gz"), kReadingThreads);
    EXPECT_FALSE(file.input_buffered()) << "after the count";
    // Record 299 is the last of the 300, so that stream ends with the content. With 150 or 0 it
    // ends at the last valid record, with compressed data still unread, and the buffers must be
    // given back all the same.
    for (uint64_t last_valid : {uint64_t{299}, uint64_t{150}, uint64_t{0}}) {
        BooleanVector some(file.get_bv());
        some.reset_all_false();
        for (uint64_t i = 0; i <= last_valid; i += 3) some.set_bit(i);
        // Set separately because the loop steps by 3 and misses 299, though it does hit 150 and 0.
        some.set_bit(last_valid);
        file.apply_bv(some);
        file.rewind();
        EXPECT_FALSE(file.input_buffered()) << "after a rewind";
        ASSERT_FALSE(file.get_next_read().empty());
        // This must hold even when record 0 is the single valid one: the buffers go when the end
        // is reported, not with the last read.
        EXPECT_TRUE(file.input_buffered()) << "while streaming";
        while (!file.get_next_read().empty()) {
        }
        EXPECT_FALSE(file.input_buffered()) << "last valid record " << last_valid;
    }
}

// ---- brute force against a reference model ---------------------------------

struct Model {
    // Counts all records, valid or not and empty or not, as the file does at opening.
    uint64_t nb_reads = 0;
    std::vector<Read> reads;  // of the valid records, sequence not empty
};

// A second, simple reading of the FASTA grammar that holds the whole text in memory. It needs a
// text that begins with a header, and valid must have an entry for each record.
Model fasta_model(const std::string& text, const std::vector<bool>& valid) {
    std::vector<std::vector<std::string>> records;
    for (const std::string& line : split_lines(text)) {
        if (!line.empty() && line[0] == '>') {
            records.push_back({line});
        } else {
            // Needs a record to append to: with a first line that is no header the vector would be
            // empty. random_fasta writes at least one record and starts with its header.
            records.back().push_back(line);
        }
    }
    Model m;
    m.nb_reads = records.size();
    for (uint64_t i = 0; i < records.size(); ++i) {
        Read r{"", records[i][0] + "\n", i};
        for (size_t j = 1; j < records[i].size(); ++j) {
            r.seq += records[i][j];
            if (!records[i][j].empty()) r.data += records[i][j] + "\n";
        }
        // The index i was taken before this test, so leaving out a record does not renumber those
        // after it.
        if (valid[i] && !r.seq.empty()) m.reads.push_back(r);
    }
    return m;
}

// Sound FASTQ: empty lines only where a header is due; a read of length 0
// is a record that is never streamed.
Model fastq_model(const std::string& text, const std::vector<bool>& valid) {
    const std::vector<std::string> lines = split_lines(text);
    Model m;
    for (size_t i = 0; i < lines.size(); i += 4) {
        while (i < lines.size() && lines[i].empty()) ++i;
        if (i == lines.size()) break;
        // The count before the increment is the zero-based index of this record. It moves on even
        // for a record that is not returned.
        const uint64_t record = m.nb_reads++;
        const std::string& seq = lines[i + 1];
        // Tested before lines i + 2 and i + 3 are used: when a read of length 0 comes last and the
        // final line feed was dropped, its empty quality line may not exist.
        if (!valid[record] || seq.empty()) continue;
        m.reads.push_back({seq, lines[i] + "\n" + seq + "\n" + lines[i + 2] + "\n" + lines[i + 3] + "\n", record});
    }
    return m;
}

std::string random_bases(std::mt19937_64& rng, size_t min, size_t max) {
    // Both ends are included: 1 and 30 give rng() % 30 + 1, hence 1 to 30 bases. A max below min
    // is not handled.
    std::string s(min + rng() % (max - min + 1), 'A');
    // Now and then a zero byte, an ordinary byte of its line in every kind.
    for (char& c : s) c = rng() % 64 == 0 ? '\0' : "ACGTN"[rng() % 5];
    return s;
}

std::string random_fasta(std::mt19937_64& rng, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text;
    // From 1 to 25 records, and not 0, because the FASTA model needs a header to start with.
    const int records = 1 + static_cast<int>(rng() % 25);
    for (int r = 0; r < records; ++r) {
        text += ">r" + std::to_string(r) + eol;
        const int lines = static_cast<int>(rng() % 5);
        // About one line in four has no bases. With CRLF endings such a line still holds a
        // carriage return, so it is not empty and counts as sequence.
        for (int l = 0; l < lines; ++l) text += (rng() % 4 == 0 ? std::string() : random_bases(rng, 1, 30)) + eol;
    }
    // About a third of the files lose their final line feed. With CRLF the carriage return stays
    // as the last byte of the line.
    if (rng() % 3 == 0 && text.back() == '\n') text.pop_back();
    return text;
}

std::string random_fastq(std::mt19937_64& rng, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    // Blank lines end in a bare line feed even in a CRLF file: one holding a carriage return would
    // not be empty and would be refused as a header.
    auto blanks = [&] {
        std::string b;
        while (rng() % 5 == 0) b += "\n";
        return b;
    };
    std::string text = blanks();
    const int records = static_cast<int>(rng() % 25);
    for (int r = 0; r < records; ++r) {
        // Reads of length 0 (empty sequence and quality) now and then.
        const std::string s = rng() % 6 == 0 ? std::string() : random_bases(rng, 1, 40);
        // An empty sequence and its quality must end in a bare line feed too, since a carriage
        // return would make them one byte long. For other reads both lines carry it, so "AC" and
        // "II" become 3 bytes each and the lengths still agree.
        const std::string line_end = s.empty() ? "\n" : eol;
        text += "@r" + std::to_string(r) + eol + s + line_end + "+" + eol + std::string(s.size(), 'I') + line_end +
                blanks();
    }
    if (rng() % 3 == 0 && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(SeqFile, MatchesReferenceModelOnRandomFiles) {
    TempDir dir;
    // A fixed seed gives the same files in each run, so a failing round can be repeated.
    std::mt19937_64 rng(424242);
    for (int round = 0; round < 400; ++round) {
        const bool is_fasta = round % 2 == 0;
        const std::string text = is_fasta ? random_fasta(rng, rng() % 3 == 0) : random_fastq(rng, rng() % 3 == 0);
        // Cuts the two gzip members anywhere from 0 to the last byte, inside lines too. An empty
        // text is handled apart because a remainder by 0 is undefined.
        const size_t split = text.empty() ? 0 : rng() % text.size();
        for (Kind kind : is_fasta ? std::vector<Kind>{Kind::Fasta, Kind::GzFasta}
                                  : std::vector<Kind>{Kind::Fastq, Kind::GzFastq}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " " << kind_name(kind)
                                              << " text " << ::testing::PrintToString(text));
            const std::string path = fixture(dir, kind, text, split);
            // The first call just finds the number of records, from which the size of the valid
            // set follows. The 200 flags are more than the 25 records a random file can have.
            const Model all = is_fasta ? fasta_model(text, std::vector<bool>(200, true))
                                       : fastq_model(text, std::vector<bool>(200, true));
            std::vector<bool> valid(all.nb_reads);
            std::set<uint64_t> bits;
            // Keeps about 7 records in 10. One draw sets both the model's flag and the bit for the
            // vector file, so the two cannot disagree.
            for (uint64_t i = 0; i < all.nb_reads; ++i)
                if ((valid[i] = rng() % 10 < 7)) bits.insert(i);
            const Model m = is_fasta ? fasta_model(text, valid) : fastq_model(text, valid);
            const std::string bv_path = dir.file("v.bv");
            write_vector(bv_path, all.nb_reads, bits);
            auto file = open_kind(kind, path, bv_path);
            // Stops at a wrong count, since positions and reads compared after it would all be
            // shifted and say little.
            ASSERT_EQ(file->get_nb_reads(), m.nb_reads);
            EXPECT_EQ(file->nb_valid_reads(), bits.size());
            ASSERT_EQ(stream_all(*file), m.reads);
            file->save(dir.path(), "R", {});
            // The saved text is compared with the model's normalized records and not with the
            // input, which may hold blank lines or lack its last line feed.
            EXPECT_EQ(saved_content(kind, dir.file(std::string("in_in_R") + extension(kind))), joined_data(m.reads));
        }
    }
}

}  // namespace
