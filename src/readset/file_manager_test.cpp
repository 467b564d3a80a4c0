/*
 * Runs a FileManager over small read files written to a temporary folder and compares what it
 * streams, marks, writes and refuses with values worked out beside it. The helpers first turn
 * lists of sequences into FASTA or FASTQ text, plain or gzip, and lists of booleans into vector
 * files; drain then walks a set to its end and records where each read came from. The tests go
 * from building a set and naming it, through the stream, the marks and the ends of stages, to
 * mates, progress, a random model and sampling. Inputs that must end the process are tried in a
 * child process, whose exit status and standard error are checked.
 */
#include "file_manager.h"

#include "boolean_vector.h"
#include "parallel_count.h"
#include "read_kinds.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// The form of the content alone. The tests choose the file name separately, so a name ending in
// .fq can hold gzip FASTA and shows that the name does not decide.
enum class Kind { fasta, fastq, gz_fasta, gz_fastq };

// The gzip kinds give the same text as the plain ones; write_reads compresses it. Records are
// named r0, r1, ... by index in every file, so two files of the same length carry matching read
// names and can serve as mates without further work. Each quality line is as long as its sequence,
// as FASTQ requires.
std::string records_text(Kind kind, const std::vector<std::string>& seqs) {
    std::string text;
    for (size_t i = 0; i < seqs.size(); ++i) {
        const bool fastq = kind == Kind::fastq || kind == Kind::gz_fastq;
        text += (fastq ? "@r" : ">r") + std::to_string(i) + "\n" + seqs[i] + "\n";
        if (fastq) text += "+\n" + std::string(seqs[i].size(), 'I') + "\n";
    }
    return text;
}

void write_reads(const std::string& path, Kind kind, const std::vector<std::string>& seqs) {
    const std::string text = records_text(kind, seqs);
    if (kind == Kind::gz_fasta || kind == Kind::gz_fastq)
        write_gz(path, text);
    else
        write_plain(path, text);
}

// A vector file of n bits, bit i set when valid[i].
void write_vector(const std::string& path, const std::vector<bool>& valid) {
    // All bits start set and the invalid ones are cleared, so the vector has exactly one bit for
    // each entry of the list; an empty list gives a vector of size 0, which fits a file without
    // records.
    BooleanVector bv;
    bv.init_all_true(valid.size());
    for (size_t i = 0; i < valid.size(); ++i)
        if (!valid[i]) bv.clear_bit(i);
    bv.comment = "fixture";
    bv.print(path);
}

// Seqs named by file and record, so every read of a test is distinct.
std::vector<std::string> make_seqs(int file, int n) {
    // Writes file * 64 + i + 1 in base 4, lowest digit first, after a leading T. For file 1,
    // record 0 the number is 65, its digits 1, 0, 0, 1, and the sequence TCAAC. The + 1 keeps the
    // number above 0, so at least one digit follows the T. Sequences differ between files only up
    // to 64 records a file: record 64 of file 0 is 65 again. A longer list is fit for counting
    // reads, not for telling files apart.
    static const char bases[] = "ACGT";
    std::vector<std::string> seqs;
    for (int i = 0; i < n; ++i) {
        std::string s = "T";
        for (int v = file * 64 + i + 1; v > 0; v /= 4) s += bases[v % 4];
        seqs.push_back(s);
    }
    return seqs;
}

// Redirects standard error into a file for the life of the object.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// A read together with its origin. Comparing whole lists of these catches a right sequence
// reported from the wrong file or position, which comparing sequences alone would miss.
struct Delivered {
    std::string seq;
    int32_t current;
    // The index of the record in its file, invalid records included: with reads 0 and 2 valid, the
    // second read delivered has position 2, not 1.
    uint64_t pos;
    bool operator==(const Delivered&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison of two streams shows
// sequence, file and read instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
    return os << "{" << d.seq << ", file " << d.current << ", read " << d.pos << "}";
}

// One pass over the set, with where each read came from.
std::vector<Delivered> drain(FileManager& set) {
    // Starts wherever the stream stands and leaves it past the last file. A second drain therefore
    // returns nothing unless the set was rewound in between, by rewind or by a stage end that does
    // it.
    std::vector<Delivered> out;
    for (;;) {
        const std::string& r = set.get_next_read();
        if (r.empty()) break;
        // The file may be looked up only after the test for an empty read: at the end of the
        // stream current_file() equals nb_files() and names no file. The sequence is copied here,
        // since r only refers to a string that the set owns.
        out.push_back({r, set.current_file(), set.file(static_cast<size_t>(set.current_file())).get_read_pos()});
        // The limit must stay above the longest stream of these tests, the 8197 reads of the
        // progress test, or a correct stream would be cut short.
        if (out.size() > 10000) break;  // a stream that never ends is a fault, not a hang
    }
    return out;
}

// prefix, number, suffix (built by appending: GCC 12 warns falsely on
// literal + to_string).
std::string numbered(const char* prefix, int n, const char* suffix) {
    std::string s = prefix;
    s += std::to_string(n);
    s += suffix;
    return s;
}

// Looks at whole bytes, not at the bits below size, so a stray bit in the unused end of the last
// byte counts as well. For 10 reads that covers bits 10 to 15 of the second byte.
bool all_zero(const BooleanVector& bv) {
    for (uint64_t i = 0; i < bv.nb_bytes; ++i)
        if (bv.boolean_vector[i] != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------

TEST(FileManagerBuild, StartsEmptyAndAnEmptySetStreamsNothing) {
    FileManager plain;
    FileManagerMax capped(3);
    // The cast gives both list elements the same type, which the braced list needs for its element
    // type to be deduced.
    for (FileManager* set : {&plain, static_cast<FileManager*>(&capped)}) {
        EXPECT_EQ(set->current_file(), -1);
        EXPECT_EQ(set->reads_from_current(), 0u);
        EXPECT_TRUE(set->name().empty());
        EXPECT_TRUE(set->get_next_read().empty());
        // get_next_read hands out a reference that a caller can write to. The next call must still
        // return an empty string, or a set without files would appear to deliver the text written
        // here, and a loop that waits for the empty read would take it for a read.
        set->get_next_read() = "written by a caller";
        EXPECT_TRUE(set->get_next_read().empty());
        set->rewind();
        EXPECT_TRUE(set->get_next_read().empty());
        EXPECT_TRUE((set->nb_files() == 0));
    }
}

TEST(FileManagerKind, ChosenFromTheFirstByteOfTheContent) {
    // The type is held by reference because std::type_info cannot be copied; the objects that
    // typeid refers to live as long as the program.
    struct Case {
        const char* file;
        Kind content;
        const std::type_info& kind;
    };
    const Case cases[] = {
        {"a.fa", Kind::fasta, typeid(FastaFile)},
        {"a.fq", Kind::fastq, typeid(FastqFile)},
        {"reads.txt", Kind::gz_fastq, typeid(GzFastqFile)},
        {"named.fq", Kind::gz_fasta, typeid(GzFastaFile)},
        {"looks.gz", Kind::fasta, typeid(FastaFile)},
    };
    for (bool with_bv : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (with_bv ? " with vector" : ""));
            TempDir dir;
            const auto seqs = make_seqs(0, 3);
            const std::string path = dir.file(c.file);
            write_reads(path, c.content, seqs);
            FileManager set;
            if (with_bv) {
                write_vector(dir.file("v.bv"), {true, false, true});
                set.addFile(path, dir.file("v.bv"));
            } else {
                set.addFile(path);
            }
            ASSERT_EQ(set.nb_files(), 1u);
            const ReadFile& file = set.file(0);
            // typeid applied to a reference to a polymorphic object gives its dynamic type, so
            // this checks which reader class was created, not the declared ReadFile.
            EXPECT_EQ(typeid(file), c.kind);
            std::vector<Delivered> expected = {{seqs[0], 0, 0}, {seqs[1], 0, 1}, {seqs[2], 0, 2}};
            // The vector {true, false, true} hides read 1. The last read must keep position 2, so
            // the middle entry is removed and nothing is renumbered.
            if (with_bv) expected.erase(expected.begin() + 1);
            EXPECT_EQ(drain(set), expected);
        }
    }
}

// No input is passed over: a file of no known kind ends the process in both
// forms, with one line naming it and the cause.
TEST(FileManagerKindDeathTest, UnknownFirstByteEndsTheProcessInBothForms) {
    // The common end of every message below, line break included. Each cause is compared as a
    // whole, so a change of this wording in the program has to be made here too.
    const std::string reads = "; morvane reads FASTA or FASTQ, plain or gzip\n";
    struct Case {
        const char* file;
        std::string content;
        bool compressed;
        std::string cause;
    };
    const Case cases[] = {
        {"semi.fa", ";comment\n>r0\nACGT\n", false,
         "neither FASTA nor FASTQ: its first byte is ';', not '>' or '@'" + reads},
        {"newline.fa", "\n>r0\nACGT\n", false, "text that begins with a blank line" + reads},
        {"semi.gz", ";comment\n>r0\nACGT\n", true,
         "gzip-compressed, but neither FASTA nor FASTQ: its content begins with ';', not '>' or '@'" + reads},
        {"r.fq.bz2", "BZh91AY&SY", false, "bzip2-compressed" + reads},
    };
    for (bool with_bv : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (with_bv ? " with vector" : ""));
            TempDir dir;
            const std::string path = dir.file(c.file);
            if (c.compressed)
                write_gz(path, c.content);
            else
                write_plain(path, c.content);
            // A good file joins first, so the refusal is also shown to work on a set that already
            // holds a file and to name the refused path only.
            write_reads(dir.file("first.fa"), Kind::fasta, make_seqs(0, 2));
            write_vector(dir.file("v.bv"), {true, true});
            // The statement runs in a child process, so the exit does not end the test program. A
            // Matcher built from a string asks for equality, where a bare string would be taken as
            // a regular expression: the child must print this one line and nothing else.
            EXPECT_EXIT(
                {
                    FileManager set;
                    set.addFile(dir.file("first.fa"));
                    if (with_bv)
                        set.addFile(path, dir.file("v.bv"));
                    else
                        set.addFile(path);
                },
                ::testing::ExitedWithCode(1), ::testing::Matcher<const std::string&>(path + ": " + c.cause));
        }
    }
}

// An empty file, plain or gzip, holds no record and joins the set.
TEST(FileManagerKind, EmptyFileIsAFileOfNoRecord) {
    for (bool with_bv : {false, true}) {
        for (bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(compressed ? "gzip" : "plain") + (with_bv ? " with vector" : ""));
            TempDir dir;
            const std::string path = dir.file(compressed ? "empty.fq.gz" : "empty.fq");
            if (compressed)
                write_gz(path, "");
            else
                write_plain(path, "");
            const auto seqs = make_seqs(0, 2);
            write_reads(dir.file("last.fa"), Kind::fasta, seqs);
            write_vector(dir.file("v.bv"), {});
            FileManager set;
            if (with_bv)
                set.addFile(path, dir.file("v.bv"));
            else
                set.addFile(path);
            set.addFile(dir.file("last.fa"));
            ASSERT_EQ(set.nb_files(), 2u);
            EXPECT_EQ(set.file(0).get_nb_reads(), 0u);
            EXPECT_EQ(set.marks(0).size, 0u);
            // Without a first byte there is nothing to show the kind, yet a result file still
            // needs a name: for the plain file o/empty.fq_in_B.fq is expected, for the gzip one
            // o/empty.fq.gz_in_B.fq.gz.
            EXPECT_EQ(set.file(0).save_path("o", "B"), "o/" + base_name(path) + "_in_B" +
                                                          (compressed ? ".fq.gz" : ".fq"));
            // The empty file keeps its place in the set although it gives no read, so the reads of
            // the second file come with file number 1, not 0.
            const std::vector<Delivered> expected = {{seqs[0], 1, 0}, {seqs[1], 1, 1}};
            EXPECT_EQ(drain(set), expected);
        }
    }
}

// The form in which a file is added decides what goes before its base name: a dash without a
// vector file, nothing with one. The form of the file before it has no influence. So a.fa without,
// b.fq with and c.fa without give a.fa, then a.fab.fq, then a.fab.fq-c.fa. The first name never
// gets a dash.
TEST(FileManagerName, BuiltFromBaseNamesWithTheRuleOfEachForm) {
    struct Step {
        const char* path;
        bool with_bv;
    };
    struct Case {
        std::vector<Step> steps;
        const char* name;
    };
    const Case cases[] = {
        {{{"x/a.fq", false}}, "a.fq"},
        {{{"x/a.fq", true}}, "a.fq"},
        {{{"a.fq", false}, {"b.fq", false}}, "a.fq-b.fq"},
        {{{"a.fq", true}, {"b.fq", true}}, "a.fqb.fq"},
        {{{"d/a.fa", false}, {"d/b.fq", false}}, "a.fa-b.fq"},
        {{{"d/a.fa", true}, {"d/b.fq", true}}, "a.fab.fq"},
        {{{"d/a.fa", false}, {"d/b.fq", true}}, "a.fab.fq"},
        {{{"d/a.fa", true}, {"d/b.fq", false}}, "a.fa-b.fq"},
        {{{"a.fa", false}, {"e/b.fq", true}, {"c.fa", false}}, "a.fab.fq-c.fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FileManager set;
        std::vector<std::string> added;
        // File i gets i + 2 records, so every file of a case has a different length and marks that
        // belonged to another file would show by their size below.
        int n = 2;
        for (const Step& step : c.steps) {
            const std::string path = dir.file(step.path);
            const bool fastq = std::string(step.path).ends_with(".fq");
            write_reads(path, fastq ? Kind::fastq : Kind::fasta, make_seqs(n, n));
            if (step.with_bv) {
                write_vector(path + ".bv", std::vector<bool>(static_cast<size_t>(n), true));
                set.addFile(path, path + ".bv");
            } else {
                set.addFile(path);
            }
            added.push_back(path);
            ++n;
        }
        EXPECT_EQ(set.name(), c.name);
        EXPECT_EQ(set.paths(), added);
        // Once files have joined, the set stands on file 0 even before the first read; the value
        // -1 is seen only while it holds none.
        EXPECT_EQ(set.current_file(), 0);
        ASSERT_EQ(set.nb_files(), added.size());
        ASSERT_EQ(set.nb_files(), added.size());
        for (size_t i = 0; i < added.size(); ++i) {
            EXPECT_EQ(set.file(i).get_fname(), added[i]);
            const BooleanVector& own = set.file(i).get_bv();
            EXPECT_EQ(set.marks(i).size, own.size);
            EXPECT_EQ(set.marks(i).size, i + 2);
            EXPECT_EQ(set.marks(i).nb_bytes, own.nb_bytes);
            EXPECT_TRUE(set.marks(i).comment.empty());
            EXPECT_TRUE(all_zero(set.marks(i)));
            // The marks must have storage of their own. If they shared the file's vector, clearing
            // or setting a mark would change which reads are valid in the middle of a stage.
            EXPECT_NE(set.marks(i).boolean_vector, own.boolean_vector);
        }
    }
}

// Paths that no open can read: missing, a folder, a FIFO without a writer.
enum class Unopenable { missing, folder, fifo };

std::string make_unopenable(const TempDir& dir, Unopenable what) {
    const std::string path = dir.file("in.fa");
    if (what == Unopenable::folder) std::filesystem::create_directory(path);
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
    // the test rather than fail it. If the FIFO cannot be made, the run aborts, since the path
    // would then be missing and the case would test another cause.
    if (what == Unopenable::fifo && ::mkfifo(path.c_str(), 0600) != 0) std::abort();
    return path;
}

// Both forms end the process on a path no open can read, with the cause.
TEST(FileManagerOpenDeathTest, BothFormsEndTheProcessWithTheCause) {
    const std::string again = "; every input is read several times, write it to a file first";
    const struct {
        Unopenable what;
        std::string cause;
    } cases[] = {
        {Unopenable::missing, "No such file or directory"},
        {Unopenable::folder, "a folder, not a file of reads"},
        {Unopenable::fifo, "a pipe, not a regular file" + again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        TempDir dir;
        const std::string path = make_unopenable(dir, c.what);
        // The vector file exists and can be read, so the path of the reads is the one thing left
        // that can end the process in the second form.
        write_vector(dir.file("v.bv"), {true, true});
        const std::string expected = path + ": " + c.cause + "\n";
        EXPECT_EXIT(
            {
                FileManager set;
                set.addFile(path);
            },
            ::testing::ExitedWithCode(1), ::testing::Matcher<const std::string&>(expected));
        // The same path once more through a capped set and the form with a vector file; both must
        // give the identical line, whichever way the file was added.
        EXPECT_EXIT(
            {
                FileManagerMax set(2);
                set.addFile(path, dir.file("v.bv"));
            },
            ::testing::ExitedWithCode(1), ::testing::Matcher<const std::string&>(expected));
    }
}

// Explicit streams over files restricted by vector files, with and without a cap.
TEST(FileManagerStream, ValidReadsOfEachFileInOrderOfAddition) {
    struct Case {
        const char* what;
        std::vector<std::vector<bool>> valid;  // one entry per file, one bit per record
        // The cap limits the valid reads taken from each file, not the records passed. With reads
        // 1, 3 and 4 valid and a cap of 2, the stream gives 1 and 3 and then moves on to the next
        // file. A file without a valid read is stepped over and takes nothing from the cap of
        // another.
        uint64_t cap;                          // 0: a plain FileManager
        std::vector<std::pair<int, uint64_t>> expected;  // (file, read) in stream order
    };
    const std::vector<bool> five(5, true);
    const Case cases[] = {
        {"first file has no valid read", {{false, false}, {true, false, true}}, 0, {{1, 0}, {1, 2}}},
        {"middle file has no valid read", {{false, true}, {false}, {true}}, 0, {{0, 1}, {2, 0}}},
        {"last files have no valid read", {{true}, {false}, {false, false}}, 0, {{0, 0}}},
        {"no file has a valid read", {{false}, {false, false}}, 0, {}},
        {"two files of five, cap 2", {five, five}, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {"cap 1", {five, five, five}, 1, {{0, 0}, {1, 0}, {2, 0}}},
        {"cap above every file", {five, {true, false, true}}, 9, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {1, 2}}},
        {"cap with a file of no valid read", {{false, false, false}, five}, 2, {{1, 0}, {1, 1}}},
        {"cap counts valid reads only", {{false, true, false, true, true}, five}, 2, {{0, 1}, {0, 3}, {1, 0}, {1, 1}}},
        {"cap with an empty file between", {{true, true, true}, {false}, {true, true, true}}, 2, {{0, 0}, {0, 1}, {2, 0}, {2, 1}}},
    };
    // File f takes kind f % 4, so a case with several files mixes plain and gzip, FASTA and FASTQ,
    // in one stream. The paths below have no extension.
    const Kind kinds[] = {Kind::fasta, Kind::gz_fastq, Kind::fastq, Kind::gz_fasta};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::unique_ptr<FileManager> set =
            c.cap == 0 ? std::make_unique<FileManager>() : std::make_unique<FileManagerMax>(c.cap);
        std::vector<std::vector<std::string>> seqs;
        for (size_t f = 0; f < c.valid.size(); ++f) {
            const std::string path = dir.file(numbered("f", f, ""));
            seqs.push_back(make_seqs(static_cast<int>(f), static_cast<int>(c.valid[f].size())));
            write_reads(path, kinds[f % 4], seqs.back());
            write_vector(path + ".bv", c.valid[f]);
            set->addFile(path, path + ".bv");
        }
        std::vector<Delivered> expected;
        for (auto [f, pos] : c.expected) expected.push_back({seqs[static_cast<size_t>(f)][pos], f, pos});
        // Three passes over one set show that rewind restores everything, the files' own positions
        // as well as the count for the cap; something left over would shorten or shift the second
        // pass.
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(drain(*set), expected);
            EXPECT_EQ(set->current_file(), static_cast<int32_t>(c.valid.size()));
            // Past the end the set stays exhausted and reads nothing further.
            EXPECT_TRUE(set->get_next_read().empty());
            EXPECT_EQ(set->current_file(), static_cast<int32_t>(c.valid.size()));
            set->rewind();
            EXPECT_EQ(set->current_file(), 0);
            if (c.cap != 0) {
                EXPECT_EQ(set->reads_from_current(), 0u);
            }
        }
    }
}

// Here a cap of 0 really means no reads at all, unlike the tables of other tests, where 0 stands
// for a set without a cap.
TEST(FileManagerMaxStream, ZeroCapDeliversNothing) {
    TempDir dir;
    FileManagerMax set(0);
    for (int f = 0; f < 3; ++f) {
        const std::string path = dir.file(numbered("f", f, ".fa"));
        write_reads(path, Kind::fasta, make_seqs(f, 3));
        set.addFile(path);
    }
    EXPECT_TRUE(drain(set).empty());
    // The stream must have moved past all three files rather than stopped at the first, since a
    // caller tells the end by current_file() equal to nb_files().
    EXPECT_EQ(set.current_file(), 3);
    set.rewind();
    EXPECT_TRUE(drain(set).empty());
}

TEST(FileManagerMaxStream, RewindInMidPassRestartsTheCount) {
    TempDir dir;
    const auto a = make_seqs(0, 4);
    const auto b = make_seqs(1, 4);
    write_reads(dir.file("a.fa"), Kind::fasta, a);
    write_reads(dir.file("b.fq"), Kind::gz_fastq, b);
    // With a cap of 2, stopping after 1 read is inside the first file, after 2 exactly at its cap,
    // and after 3 in the second file. A count that survived rewind would make file a give fewer
    // than 2 reads in the next pass, and a file position that survived would skip some.
    for (int stop_after : {1, 2, 3}) {
        SCOPED_TRACE(stop_after);
        FileManagerMax set(2);
        set.addFile(dir.file("a.fa"));
        set.addFile(dir.file("b.fq"));
        for (int i = 0; i < stop_after; ++i) ASSERT_FALSE(set.get_next_read().empty());
        set.rewind();
        EXPECT_EQ(set.reads_from_current(), 0u);
        const std::vector<Delivered> expected = {{a[0], 0, 0}, {a[1], 0, 1}, {b[0], 1, 0}, {b[1], 1, 1}};
        EXPECT_EQ(drain(set), expected);
    }
}

TEST(FileManagerMarks, MarkSetsTheBitOfTheCurrentReadOnly) {
    TempDir dir;
    const auto a = make_seqs(0, 3);
    const auto b = make_seqs(1, 12);
    write_reads(dir.file("a.fq"), Kind::fastq, a);
    write_reads(dir.file("b.fa"), Kind::fasta, b);
    FileManager set;
    set.addFile(dir.file("a.fq"));
    set.addFile(dir.file("b.fa"));
    std::vector<std::pair<int32_t, uint64_t>> marked;
    uint64_t newly = 0;
    // n counts reads over the whole stream, not in one file. File a holds 3 reads, so stream
    // position 5 is read 2 of b, and the marks have to follow from the global to the per-file
    // index.
    for (int n = 0;; ++n) {
        const std::string& r = set.get_next_read();
        if (r.empty()) break;
        if (n % 4 == 1) {
            EXPECT_FALSE(set.marked(set.position()));
            set.mark(set.position());
            EXPECT_TRUE(set.marked(set.position()));
            set.mark(set.position());  // marking twice changes nothing
            EXPECT_TRUE(set.marked(set.position()));
            marked.push_back({set.current_file(), set.file(static_cast<size_t>(set.current_file())).get_read_pos()});
            ++newly;
        }
    }
    // Stream positions 1, 5, 9 and 13: read 1 of a, then reads 2, 6 and 10 of b.
    const std::vector<std::pair<int32_t, uint64_t>> expected = {{0, 1}, {1, 2}, {1, 6}, {1, 10}};
    EXPECT_EQ(marked, expected);
    EXPECT_EQ(newly, 4u);
    EXPECT_EQ(set.marks(0).nb_set_bits(), 1u);
    EXPECT_EQ(set.marks(1).nb_set_bits(), 3u);
    for (auto [f, pos] : marked) EXPECT_TRUE(set.marks(static_cast<size_t>(f)).test_bit(pos));
    // The files' own valid sets are untouched by marking.
    EXPECT_EQ(set.file(0).nb_valid_reads(), 3u);
    EXPECT_EQ(set.file(1).nb_valid_reads(), 12u);
}

TEST(FileManagerSaveBv, MarksWrittenThenApplied) {
    TempDir dir;
    const auto seqs = make_seqs(0, 10);
    const std::string path = dir.file("r.fa");
    write_reads(path, Kind::fasta, seqs);
    std::filesystem::create_directory(dir.file("o"));
    FileManager set;
    set.addFile(path);
    for (;;) {
        const std::string& r = set.get_next_read();
        if (r.empty()) break;
        const uint64_t pos = set.file(0).get_read_pos();
        if (pos == 0 || pos == 9) set.mark(set.position());
    }
    // The expected value is a list with one count of 2 for the single file: braces around one
    // number give that element, not a vector of 2 zeros. The result is then read back from disk,
    // so what was written is checked and not only what is in memory.
    EXPECT_EQ(set.end_pass({dir.file("o"), "B", true, nullptr}), std::vector<uint64_t>{2});
    BooleanVector written;
    written.read(dir.file("o/r.fa_in_B.bv"));
    EXPECT_EQ(written.size, 10u);
    EXPECT_EQ(written.nb_bytes, 2u);
    EXPECT_EQ(written.comment, path + " in B");
    for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(written.test_bit(i), i == 0 || i == 9) << i;
    // Pins the bit order of the file format. Read i is bit i % 8 of byte i / 8, lowest bit first:
    // read 0 gives 0x01 in byte 0, read 9 gives 0x02 in byte 1. The loop above could not notice a
    // changed order, as writing and reading would change together.
    EXPECT_EQ(written.boolean_vector[0], 0x01);
    EXPECT_EQ(written.boolean_vector[1], 0x02);

    // Narrowed: the marks became the valid reads, were cleared, and the
    // stream starts again.
    EXPECT_TRUE(all_zero(set.marks(0)));
    EXPECT_EQ(set.marks(0).size, 10u);
    EXPECT_EQ(set.file(0).nb_valid_reads(), 2u);
    const std::vector<Delivered> expected = {{seqs[0], 0, 0}, {seqs[9], 0, 9}};
    EXPECT_EQ(drain(set), expected);
}

TEST(FileManagerSaveBv, BeforeAnyMarkWritesZeroVectorsOfFullSize) {
    TempDir dir;
    write_reads(dir.file("in/x.fq"), Kind::gz_fastq, make_seqs(0, 8));
    write_reads(dir.file("in/y.fa"), Kind::fasta, make_seqs(1, 3));
    FileManagerMax set(2);
    set.addFile(dir.file("in/x.fq"));
    set.addFile(dir.file("in/y.fa"));
    // An existing file of the output name is replaced.
    write_plain(dir.file("x.fq_in_s2.fa.bv"), std::string(100, 'z'));
    // The set is capped at 2 reads a file, but the vectors must still cover all 8 and 3 records:
    // the cap limits the stream, not the size of the marks. The files go to the given folder under
    // the base names, not beside the inputs in the folder in.
    EXPECT_EQ(set.end_pass({dir.path(), "s2.fa", false, nullptr}), (std::vector<uint64_t>{0, 0}));
    const std::pair<const char*, uint64_t> files[] = {{"x.fq", 8}, {"y.fa", 3}};
    for (auto [base, n] : files) {
        SCOPED_TRACE(base);
        const std::string out = dir.file(std::string(base) + "_in_s2.fa.bv");
        BooleanVector written;
        written.read(out);
        EXPECT_EQ(written.size, n);
        // The size rule adds a byte even when the bits fill the last one exactly: 8 reads take 2
        // bytes, 3 reads take 1.
        EXPECT_EQ(written.nb_bytes, n / 8 + 1);
        EXPECT_EQ(written.comment, dir.file("in/") + base + " in s2.fa");
        EXPECT_TRUE(all_zero(written));
        // The exact length would expose bytes left from the file that stood there before. Besides
        // the comment it has 3 fixed bytes, one byte for each decimal digit of n, and the bits:
        // for x.fq that is the comment plus 3 + 1 + 2.
        EXPECT_EQ(std::filesystem::file_size(out), written.comment.size() + 3 + (n >= 10 ? 2 : 1) + n / 8 + 1);
    }
}

TEST(FileManagerApply, EachFileGetsItsOwnMarksAndMarksAreCleared) {
    TempDir dir;
    const auto a = make_seqs(0, 4);
    const auto b = make_seqs(1, 9);
    write_reads(dir.file("a.fa"), Kind::gz_fasta, a);
    write_reads(dir.file("b.fq"), Kind::fastq, b);
    FileManager set;
    set.addFile(dir.file("a.fa"));
    set.addFile(dir.file("b.fq"));
    // Marks can be set by file and read without streaming up to them. Files 0 and 1 get different
    // bits, so applying the marks of one file to the other would show in both counts.
    set.mark({static_cast<uint32_t>(0), 3});
    set.mark({static_cast<uint32_t>(1), 0});
    set.mark({static_cast<uint32_t>(1), 8});
    set.get_next_read();  // partway: keep_marked starts the stream again
    set.keep_marked();
    EXPECT_EQ(set.file(0).nb_valid_reads(), 1u);
    EXPECT_EQ(set.file(1).nb_valid_reads(), 2u);
    EXPECT_TRUE(all_zero(set.marks(0)) && all_zero(set.marks(1)));
    const std::vector<Delivered> expected = {{a[3], 0, 3}, {b[0], 1, 0}, {b[8], 1, 8}};
    EXPECT_EQ(drain(set), expected);
    // Keeping zero marks leaves nothing valid.
    set.keep_marked();
    EXPECT_TRUE(drain(set).empty());
}

// Two pairs of mates, 11 reads each (the vectors end in a partial byte).
TEST(FileManagerMates, EachPairCombinedByTheRuleAndSetOnBothMates) {
    // Each case marks the four files one by one and lists what both mates of a pair must hold
    // afterwards. Under either, {0, 10} and {3} become {0, 3, 10}; under both, {0, 3, 10} and {3,
    // 10} become {3, 10}. The second pair has other marks, so mixing up the pairs would be
    // noticed.
    TempDir dir;
    const std::string names[] = {"m0.fa", "m1.fa", "m2.fa", "m3.fa"};
    for (int f = 0; f < 4; ++f) write_reads(dir.file(names[f]), Kind::fasta, make_seqs(f, 11));
    struct Case {
        MateRule rule;
        std::vector<uint64_t> marks[4];
        std::vector<uint64_t> expected_first_pair;
        std::vector<uint64_t> expected_second_pair;
    } cases[] = {
        {MateRule::either, {{0, 10}, {3}, {}, {9}}, {0, 3, 10}, {9}},
        {MateRule::both, {{0, 3, 10}, {3, 10}, {5}, {6}}, {3, 10}, {}},
        {MateRule::either, {{}, {}, {}, {}}, {}, {}},
        {MateRule::both, {{1, 2}, {1, 2}, {8}, {8}}, {1, 2}, {8}},
    };
    std::filesystem::create_directory(dir.file("out"));
    const auto bits_of = [](const FileManager& set, size_t f) {
        std::vector<uint64_t> on;
        for (uint64_t i = 0; i < 11; ++i)
            if (set.marks(f).test_bit(i)) on.push_back(i);
        return on;
    };
    for (const auto& c : cases) {
        FileManager set(c.rule);
        for (const std::string& name : names) set.addFile(dir.file(name));
        for (int f = 0; f < 4; ++f)
            for (uint64_t bit : c.marks[f]) set.mark({static_cast<uint32_t>(f), bit});
        // The end of a pass combines before anything sees the marks; a
        // second end combines again and changes nothing.
        for (int round = 0; round < 2; ++round) {
            int seen = 0;
            // narrow is false, so the marks stay after the pass and the second round starts from
            // marks already combined. The checks sit inside the callback because that is the first
            // moment at which anything outside the set sees them; the counter proves that it ran,
            // since checks in a callback never called would pass silently.
            set.end_pass({dir.file("out"), "B", false, [&](const FileManager& final_marks) {
                              ++seen;
                              EXPECT_EQ(bits_of(final_marks, 0), c.expected_first_pair);
                              EXPECT_EQ(bits_of(final_marks, 1), c.expected_first_pair);
                              EXPECT_EQ(bits_of(final_marks, 2), c.expected_second_pair);
                              EXPECT_EQ(bits_of(final_marks, 3), c.expected_second_pair);
                          }});
            EXPECT_EQ(seen, 1);
        }
        // keep_marked pairs the marks first: both mates keep the same reads.
        set.mark({0, 7});
        set.keep_marked();
        EXPECT_EQ(set.file(0).nb_valid_reads(), set.file(1).nb_valid_reads());
        // Read 7 was marked on file 0 only, and no case holds it already. Under either, its mate
        // brings it into both files, one read more than expected_first_pair; under both it is
        // dropped, and the count stays the same.
        EXPECT_EQ(set.file(0).nb_valid_reads(), c.expected_first_pair.size() + (c.rule == MateRule::either ? 1 : 0));
    }
    // Without a rule nothing is combined.
    FileManager plain;
    plain.addFile(dir.file("m0.fa"));
    plain.addFile(dir.file("m1.fa"));
    plain.mark({0, 4});
    plain.end_pass({dir.file("out"), "B", false, nullptr});
    EXPECT_TRUE(plain.marks(0).test_bit(4));
    EXPECT_FALSE(plain.marks(1).test_bit(4));
}

// The end of a pass in its one order: mates combined, then the final marks
// handed on (nothing of the pass written or applied yet), then the vector
// files, then the marks applied and cleared and the stream rewound. Each
// step moved before or after another fails one of these checks.
TEST(FileManagerStages, EndOfPassInItsOrder) {
    // The two marks sit on different mates, read 1 on the first file and read 4 on the second.
    // Under either, both files must end with {1, 4}, so any step that runs before the mates are
    // combined sees a single mark and gives itself away.
    TempDir dir;
    const auto one = make_seqs(0, 6);
    const auto two = make_seqs(1, 6);
    write_reads(dir.file("r1.fq"), Kind::fastq, one);
    write_reads(dir.file("r2.fq.gz"), Kind::gz_fastq, two);
    std::filesystem::create_directory(dir.file("out"));
    const std::string bv1 = dir.file("out/r1.fq_in_B.bv");
    const std::string bv2 = dir.file("out/r2.fq.gz_in_B.bv");
    for (const bool narrow : {true, false}) {
        SCOPED_TRACE(narrow ? "narrow" : "last pass");
        // The files of the round before must go, or the callback's check that nothing is written
        // yet would find them. Removing a path that does not exist is no error, which covers the
        // first round.
        std::filesystem::remove(bv1);
        std::filesystem::remove(bv2);
        FileManager set(MateRule::either);
        set.addFile(dir.file("r1.fq"));
        set.addFile(dir.file("r2.fq.gz"));
        set.mark({0, 1});
        set.mark({1, 4});
        set.get_next_read();  // partway through the stream
        int calls = 0;
        // Tests three things at the moment of the call: the marks are combined, the files still
        // have all 6 reads valid, and neither vector file exists.
        const auto on_final = [&](const FileManager& final_marks) {
            ++calls;
            for (size_t f = 0; f < 2; ++f) {
                SCOPED_TRACE(f);
                EXPECT_TRUE(final_marks.marks(f).test_bit(1) && final_marks.marks(f).test_bit(4));
                EXPECT_EQ(final_marks.marks(f).nb_set_bits(), 2u);
                EXPECT_EQ(final_marks.file(f).nb_valid_reads(), 6u);  // not applied yet
            }
            EXPECT_FALSE(std::filesystem::exists(bv1) || std::filesystem::exists(bv2));  // nothing written yet
        };
        EXPECT_EQ(set.end_pass({dir.file("out"), "B", narrow, on_final}), (std::vector<uint64_t>{2, 2}));
        EXPECT_EQ(calls, 1);
        for (const std::string& path : {bv1, bv2}) {
            BooleanVector written;
            written.read(path);
            EXPECT_EQ(written.nb_set_bits(), 2u) << path;
            EXPECT_TRUE(written.test_bit(1) && written.test_bit(4)) << path;
        }
        // Only a narrowing pass clears the marks and rewinds. drain relies on that rewind: one
        // read was taken before the pass ended, so without it the list would lack a read. The last
        // pass must leave both the marks and the files' reads as they are.
        if (narrow) {
            EXPECT_TRUE(all_zero(set.marks(0)) && all_zero(set.marks(1)));
            const std::vector<Delivered> expected = {{one[1], 0, 1}, {one[4], 0, 4}, {two[1], 1, 1}, {two[4], 1, 4}};
            EXPECT_EQ(drain(set), expected);
        } else {
            EXPECT_EQ(set.marks(0).nb_set_bits(), 2u);
            EXPECT_EQ(set.file(0).nb_valid_reads(), 6u);
            EXPECT_EQ(set.file(1).nb_valid_reads(), 6u);
        }
    }
}

// Another pass from the same reads: the valid reads taken, narrowed, then
// given back.
TEST(FileManagerStages, ValidReadsGivenBack) {
    TempDir dir;
    const auto seqs = make_seqs(0, 5);
    write_reads(dir.file("a.fa"), Kind::gz_fasta, seqs);
    FileManager set;
    set.addFile(dir.file("a.fa"));
    set.mark({0, 0});
    set.mark({0, 2});
    set.mark({0, 3});
    set.keep_marked();
    // Has to be an independent copy. The set is narrowed to read 2 right after, and a view of the
    // files' vectors would shrink with it, leaving nothing to give back.
    const std::vector<BooleanVector> after_filter = set.valid_reads();
    set.mark({0, 2});
    set.keep_marked();
    EXPECT_EQ(drain(set), (std::vector<Delivered>{{seqs[2], 0, 2}}));
    // The stream is already past its end here. restore_valid_reads must therefore rewind by
    // itself, since the drain that follows would otherwise return nothing.
    set.get_next_read();
    set.restore_valid_reads(after_filter);
    EXPECT_EQ(drain(set), (std::vector<Delivered>{{seqs[0], 0, 0}, {seqs[2], 0, 2}, {seqs[3], 0, 3}}));
}

TEST(FileManagerMatesDeathTest, SetsThatCannotPairUp) {
    TempDir dir;
    write_reads(dir.file("x.fa"), Kind::fasta, make_seqs(0, 3));
    write_reads(dir.file("y.fq"), Kind::fastq, make_seqs(1, 3));
    write_reads(dir.file("short.fa"), Kind::gz_fasta, make_seqs(2, 2));
    BooleanVector hide;
    hide.init_all_true(3);
    hide.clear_bit(1);
    hide.print(dir.file("hide.bv"));
    // Each entry is a file name and a vector file name, the latter empty for a file added without
    // one. The three cases break one condition each: an even number of files, equal record counts,
    // and equal valid reads.
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;
    } cases[] = {
        {{{"x.fa", ""}}, "Error, --mates needs an even number of files in read set B, not 1: " + dir.file("x.fa")},
        {{{"x.fa", ""}, {"short.fa", ""}},
         "Error, mates " + dir.file("x.fa") + " and " + dir.file("short.fa") + " hold 3 and 2 records"},
        {{{"x.fa", "hide.bv"}, {"y.fq", ""}},
         "Error, mates " + dir.file("x.fa") + " and " + dir.file("y.fq") +
             " have different valid reads in their boolean vector files"},
    };
    for (const auto& c : cases) {
        FileManager set(MateRule::either);
        for (const auto& [name, bv] : c.files) {
            if (bv.empty())
                set.addFile(dir.file(name));
            else
                set.addFile(dir.file(name), dir.file(bv));
        }
        // The expected text is a plain string here, so it is matched as a regular expression, and
        // the anchors make it cover the whole output. The set is built outside the statement, so a
        // failure while adding files cannot pass for the exit expected of the check.
        EXPECT_EXIT(set.check_mates("B"), ::testing::ExitedWithCode(1), "^" + c.message + "\n$") << c.message;
    }
    // Equal restrictions pair up.
    FileManager set(MateRule::both);
    set.addFile(dir.file("x.fa"), dir.file("hide.bv"));
    set.addFile(dir.file("y.fq"), dir.file("hide.bv"));
    // An accepted set simply returns; a refusal would end the whole test program. The read names
    // agree because records_text numbers them alike in both files.
    set.check_mates("A");
    EXPECT_EQ(set.nb_files(), 2u);
}

// Mates carry the same read names, record by record: the first word of the
// header less /1, /2, .1 or .2; anything else stops the run naming both
// files and the record. Each case as plain files counted by one thread and
// by four, and as gzip files: the digests taken at open decide alone when
// they agree, and a difference is found again, and reported, by reading both.
TEST(FileManagerDeathTest, MateNamesCompared) {
    TempDir dir;
    struct Case {
        const char* first;
        const char* second;
        // What follows the two paths in the error line. Records are counted from 1, and names
        // appear as compared, without a mate suffix: r1/1 against r1/3 is reported as 'r1' and
        // 'r1/3', because /3 is no such suffix and stays part of the name.
        const char* message;  // empty: the pair is accepted
        bool read_again = false;  // accepted, but only once read again
    } const cases[] = {
        {"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nIIII\n", "@r1\nTTTT\n+\nIIII\n@r2\nTTTT\n+\nIIII\n", ""},
        {"@r1/1\nACGT\n+\nIIII\n", "@r1/2\nTTTT\n+\nIIII\n", ""},
        {"@SRR9.7.1 len=4\nACGT\n+\nIIII\n", "@SRR9.7.2 len=4\nTTTT\n+\nIIII\n", ""},
        {"@M1:7:X:1:11:5:9 1:N:0:ACG\nACGT\n+\nIIII\n", "@M1:7:X:1:11:5:9 2:N:0:ACG\r\nTTTT\n+\nIIII\n", ""},
        {">r1\tx\nACGT\n", "@r1\nTTTT\n+\nIIII\n", ""},
        {"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nIIII\n", "@r1\nTTTT\n+\nIIII\n@r3\nTTTT\n+\nIIII\n",
         "differ at record 2: read names 'r2' and 'r3'"},
        {"@r1/1\nACGT\n+\nIIII\n", "@r1/3\nTTTT\n+\nIIII\n", "differ at record 1: read names 'r1' and 'r1/3'"},
        {"@L1:5/1\nACGT\n+\nIIII\n", "@L2:5/1\nTTTT\n+\nIIII\n", "differ at record 1: read names 'L1:5' and 'L2:5'"},
        {"@r10\nACGT\n+\nIIII\n", "@r1\nTTTT\n+\nIIII\n", "differ at record 1: read names 'r10' and 'r1'"},
        // The same names in another order: a digest blind to the order
        // would let it pass.
        {"@a/1\nAC\n+\nII\n@b/1\nAC\n+\nII\n@c/1\nAC\n+\nII\n", "@a/2\nAC\n+\nII\n@c/2\nAC\n+\nII\n@b/2\nAC\n+\nII\n",
         "differ at record 2: read names 'b' and 'c'"},
        {"@a.1\nAC\n+\nII\n@b.1\nAC\n+\nII\n@c.1\nAC\n+\nII\n@d.1\nAC\n+\nII\n",
         "@a.2\nAC\n+\nII\n@b.2\nAC\n+\nII\n@c.2\nAC\n+\nII\n@e.2\nAC\n+\nII\n", "differ at record 4: read names 'd' and 'e'"},
        {"@a/1 x\nAC\n+\nII\n\n@b/1\nAC\n+\nII\n", "@a/2\nAC\n+\nII\n@b/2 y\nAC\n+\nII\n", ""},
        {"", "", ""},
        // A read of length 0 is never streamed: one in a single mate is a
        // read in one file and none in the other; one in both at the same
        // record pairs up whatever its names.
        {"@a\nAC\n+\nII\n@b\n\n+\n\n@c\nAC\n+\nII\n", "@a\nAC\n+\nII\n@b\nAC\n+\nII\n@c\nAC\n+\nII\n",
         "differ at record 2: a read in one file, none in the other"},
        {"@a\nAC\n+\nII\n@b\n\n+\n\n@c\nAC\n+\nII\n", "@a\nAC\n+\nII\n@x\n\n+\n\n@c\nAC\n+\nII\n", "", true},
        // FASTA: a sequence over several lines, blank lines; a record with
        // no sequence line is passed over like a FASTQ read of length 0.
        {">a/1\nAC\n>b/1\nAC\n>c/1\nAC\n", ">a/2\nAC\n>c/2\nAC\n>b/2\nAC\n", "differ at record 2: read names 'b' and 'c'"},
        {">a\nAC\n>b\n\n>c\nAC\n", ">a\nAC\n>b\nAC\n>c\nAC\n", "differ at record 2: a read in one file, none in the other"},
        {">a x\nAC\n\nGT\n>b\nA\n", "@a\nACGT\n+\nIIII\n@b\nT\n+\nI\n", ""},
        {">a\nAC\n>b\n>c\nAC\n", ">a\nAC\n>x\n\n>c\nAC\n", "", true},
    };
    for (const bool gz : {false, true}) {
        for (const unsigned threads : {1u, 4u}) {
            if (gz && threads > 1) continue;  // one count of a compressed file
            // The extension follows the first character of the content: .fa for '>', .fq for
            // anything else, which includes the empty content, whose first character is the
            // terminating zero.
            const auto path = [&](const char* mate, const char* content) {
                return dir.file(std::string(mate) + (*content == '>' ? ".fa" : ".fq") + (gz ? ".gz" : ""));
            };
            for (const Case& c : cases) {
                const std::string first = path("m_1", c.first), two = path("m_2", c.second);
                (gz ? write_gz : write_plain)(first, c.first);
                (gz ? write_gz : write_plain)(two, c.second);
                FileManager set(MateRule::both, FileManager::kAllReads, threads);
                set.addFile(first);
                set.addFile(two);
                const std::string label = std::string(c.first) + (gz ? " gzip" : " plain") + std::to_string(threads);
                if (*c.message == '\0') {
                    uint64_t x = 0, y = 0;
                    // Both files must have taken a digest at all, as the set has a mate rule.
                    // Without this the accepted cases could pass through the slower reading of
                    // both files and show nothing about the digests.
                    ASSERT_TRUE(set.file(0).names_digest(x) && set.file(1).names_digest(y)) << label;
                    // An accepted pair normally has equal digests. The cases with read_again are
                    // the exception: both files hold a record without sequence at the same place,
                    // under names b and x, so the digests differ while the check, which compares
                    // only reads that are streamed, still accepts.
                    EXPECT_EQ(x != y, c.read_again) << label;
                    set.check_mates("A");
                    continue;
                }
                const std::string message = "Error, mates " + first + " and " + two + " " + c.message +
                                            " (the files of a set pair up in path order, 1st with 2nd, 3rd "
                                            "with 4th, ...)\n";
                // The whole of standard error, byte for byte.
                EXPECT_EXIT(set.check_mates("A"), ::testing::ExitedWithCode(1),
                            ::testing::Matcher<const std::string&>(message))
                    << label;
            }
        }
    }
}

// Mates of a few count slices each, counted by one thread and by several,
// and as gzip: the digests of the slices join into that of the whole file,
// the same as one stream of the gzip text gives; and a name, a mate suffix
// or an emptiness changed in a record that a slice border cuts, or two
// records swapped across a border, is judged as one reading of both would.
TEST(FileManagerDeathTest, MatesOverSeveralCountSlices) {
    TempDir dir;
    // One record in parts, so that a change can touch the name, the mate suffix, the comment or
    // the sequence alone before the text is built again.
    struct Record {
        std::string name, suffix, comment, seq;
        bool split = false;  // FASTA: the sequence over two lines
    };
    // An empty sequence still gives its four lines in FASTQ, two of them blank, but in FASTA only
    // the header line. split applies to FASTA alone and needs at least 2 bases, so that neither
    // line is empty.
    const auto text = [](const std::vector<Record>& records, bool fastq) {
        std::string out;
        for (const Record& r : records) {
            out += (fastq ? "@" : ">") + r.name + r.suffix + (r.comment.empty() ? "" : " " + r.comment) + "\n";
            if (fastq) {
                out += r.seq + "\n+\n" + std::string(r.seq.size(), 'I') + "\n";
            } else if (r.split && r.seq.size() > 1) {
                out += r.seq.substr(0, r.seq.size() / 2) + "\n" + r.seq.substr(r.seq.size() / 2) + "\n";
            } else if (!r.seq.empty()) {
                out += r.seq + "\n";
            }
        }
        return out;
    };
    // A fixed seed, with numbers taken by remainder instead of through a library distribution,
    // gives the same records on every platform, so a failure can be repeated.
    std::mt19937_64 rng(21);
    for (const bool fastq : {true, false}) {
        std::vector<Record> first;
        std::vector<uint64_t> starts;  // of each record in the first mate's text
        uint64_t size = 0;
        constexpr uint64_t kLastBorder = 3 * kCountSlice;
        bool padded = false;
        // Stopping at three and a half slices puts exactly three borders inside the text, with
        // records on both sides of the last one.
        while (size < kLastBorder + kCountSlice / 2) {
            Record r;
            r.name = "r" + std::to_string(first.size());
            r.suffix = "/1";
            if (rng() % 3 == 0) r.comment = "1:N:0:" + std::to_string(rng() % 1000);
            // Now and then a record with no sequence, which no reading hands out.
            if (first.size() % 97 != 5) r.seq = std::string(40 + rng() % 160, "ACGT"[rng() % 4]);
            // The last border falls between a header and its sequence line:
            // the header's comment pads it to end right before the border.
            if (size + 1000 > kLastBorder && size + 20 < kLastBorder && !padded) {
                // The header is '@' or '>', the name, /1, a space, the comment and a line break:
                // the name plus 5 bytes, plus the comment. With 100 bytes left before the border
                // and the name r4000, the comment gets 90 characters and the header ends exactly
                // at the border. The window for this record, 1000 to 20 bytes before the border,
                // is wider than any record made here, so one always starts in it.
                r.comment = std::string(kLastBorder - size - (r.name.size() + 5), 'c');
                // Also replaces a sequence that happened to be empty, so the record at the last
                // border always has one to lose in the change that empties it.
                r.seq = "ACGTTGCA";
                padded = true;
            }
            r.split = rng() % 2 == 0;
            starts.push_back(size);
            size += text({r}, fastq).size();
            first.push_back(r);
        }
        // The record in which each of the three borders falls.
        std::vector<size_t> cut;
        // upper_bound finds the first record that starts after the border, and the one before it
        // contains the border. With starts 0, 300 and 700 and a border at 500 it points to index
        // 2, which gives record 1. A record that starts exactly on the border counts as the one
        // found.
        for (uint64_t border = kCountSlice; border < size; border += kCountSlice)
            cut.push_back(static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), border) -
                                              starts.begin() - 1));
        ASSERT_EQ(cut.size(), 3u);
        // Confirms that the padding worked: the sequence line of the third cut record begins at
        // the very first byte after the border.
        ASSERT_EQ(starts[cut[2]] + text({first[cut[2]]}, fastq).find('\n') + 1, kLastBorder);
        // A record without sequence in both mates pairs up whatever its names, so a name changed
        // in such a record would be accepted and the changes below would test nothing.
        for (const size_t j : cut) ASSERT_FALSE(first[j].seq.empty()) << j;
        std::vector<Record> second = first;
        for (Record& r : second) r.suffix = "/2";
        const auto at = [](size_t j) { return "differ at record " + std::to_string(j + 1) + ": "; };
        // A full second mate and the error expected for it. Each entry is pushed with its message
        // first and then edited through back(), so every change starts from the unaltered mate.
        struct Change {
            std::vector<Record> second;
            std::string message;  // empty: the pair is accepted
        };
        std::vector<Change> changes;
        changes.push_back({second, ""});
        changes.push_back({second, ""});  // another mate form and comment at each border
        for (const size_t j : cut) {
            // Only the mate form and the comment change, and neither is part of the compared name.
            // The pair must stay accepted with equal digests, even at the records that the borders
            // cut.
            changes.back().second[j].suffix = ".2";
            changes.back().second[j].comment = "2:N:0:ACGT";
        }
        changes.push_back({second, at(cut[0]) + "read names '" + first[cut[0]].name + "' and '" +
                                       first[cut[0]].name + "x'"});
        changes.back().second[cut[0]].name += "x";
        // Swapping neighbours leaves the same set of names in the file, so only a digest that
        // depends on order can tell. The first difference is at the cut record, where the second
        // file now shows the name of the one after it.
        changes.push_back({second, at(cut[1]) + "read names '" + first[cut[1]].name + "' and '" +
                                       first[cut[1] + 1].name + "'"});
        std::swap(changes.back().second[cut[1]], changes.back().second[cut[1] + 1]);
        changes.push_back({second, at(cut[2]) + "a read in one file, none in the other"});
        changes.back().second[cut[2]].seq.clear();
        // /3 is not taken off like /1 or /2, so the second name keeps it and differs from the
        // first although the base is the same.
        changes.push_back({second, at(cut[0]) + "read names '" + first[cut[0]].name + "' and '" +
                                       first[cut[0]].name + "/3'"});
        changes.back().second[cut[0]].suffix = "/3";

        const std::string first_text = text(first, fastq);
        // Kept outside the loops over compression, changes and threads, because none of them
        // alters the first mate's records. It starts anew for FASTA and FASTQ, whose records are
        // drawn separately.
        std::optional<uint64_t> whole;  // the first mate's digest, the same every time
        for (const bool gz : {false, true}) {
            const std::string one = dir.file(std::string("m_1") + (fastq ? ".fq" : ".fa") + (gz ? ".gz" : ""));
            const std::string two = dir.file(std::string("m_2") + (fastq ? ".fq" : ".fa") + (gz ? ".gz" : ""));
            (gz ? write_gz : write_plain)(one, first_text);
            for (const Change& change : changes) {
                (gz ? write_gz : write_plain)(two, text(change.second, fastq));
                for (const unsigned threads : {1u, 3u}) {
                    if (gz && threads > 1) continue;  // one count of a compressed file
                    FileManager set(MateRule::both, FileManager::kAllReads, threads);
                    set.addFile(one);
                    set.addFile(two);
                    const std::string label = two + " threads " + std::to_string(threads) + ": " + change.message;
                    uint64_t x = 0, y = 0;
                    ASSERT_TRUE(set.file(0).names_digest(x) && set.file(1).names_digest(y)) << label;
                    if (!whole) whole = x;
                    // Compares each count with the first one taken: one thread, three threads and
                    // the gzip stream must all join their parts into the same value, or mates
                    // stored in different forms could never agree.
                    EXPECT_EQ(x, *whole) << label;
                    if (change.message.empty()) {
                        EXPECT_EQ(x, y) << label;
                        set.check_mates("A");
                        continue;
                    }
                    // A refused pair must already differ in its digests. Equal digests are
                    // accepted without reading the files again, so a difference they did not show
                    // would never be reported.
                    EXPECT_NE(x, y) << label;
                    const std::string message = "Error, mates " + one + " and " + two + " " + change.message +
                                                " (the files of a set pair up in path order, 1st with 2nd, 3rd "
                                                "with 4th, ...)\n";
                    EXPECT_EXIT(set.check_mates("A"), ::testing::ExitedWithCode(1),
                                ::testing::Matcher<const std::string&>(message))
                        << label;
                }
            }
        }
    }
}

// The digests cover every record, the check only the valid ones: a name
// that differs in a record both vector files hide makes the digests differ
// but not the check, which reads both files again and accepts them; the
// same name in a visible record stops the run.
TEST(FileManagerDeathTest, MateNamesOfHiddenRecordsNotCompared) {
    TempDir dir;
    const std::string first = "@a/1\nAC\n+\nII\n@b/1\nAC\n+\nII\n@c/1\nAC\n+\nII\n";
    const std::string second = "@a/2\nAC\n+\nII\n@x/2\nAC\n+\nII\n@c/2\nAC\n+\nII\n";
    for (const bool gz : {false, true}) {
        const std::string one = dir.file(gz ? "h_1.fq.gz" : "h_1.fq"), two = dir.file(gz ? "h_2.fq.gz" : "h_2.fq");
        (gz ? write_gz : write_plain)(one, first);
        (gz ? write_gz : write_plain)(two, second);
        // Only record 1, counted from 0, has different names. Hiding it leaves nothing to object
        // to; hiding record 0 keeps the difference visible. Both files take the same vector file,
        // as unequal valid reads would be refused before any name is compared.
        for (const uint64_t hidden : {uint64_t{1}, uint64_t{0}}) {
            BooleanVector shown;
            shown.init_all_true(3);
            shown.clear_bit(hidden);
            shown.print(dir.file("shown.bv"));
            FileManager set(MateRule::both, FileManager::kAllReads, 2);
            set.addFile(one, dir.file("shown.bv"));
            set.addFile(two, dir.file("shown.bv"));
            uint64_t x = 0, y = 0;
            ASSERT_TRUE(set.file(0).names_digest(x) && set.file(1).names_digest(y));
            EXPECT_NE(x, y);
            if (hidden == 1) {
                set.check_mates("A");
                continue;
            }
            // Record 2 counts every record of the file, not only the valid ones: with the first
            // hidden, the differing read is the first valid one, yet it is reported by its place
            // in the file.
            EXPECT_EXIT(set.check_mates("A"), ::testing::ExitedWithCode(1),
                        ::testing::Matcher<const std::string&>(
                            "Error, mates " + one + " and " + two +
                            " differ at record 2: read names 'b' and 'x' (the files of a set pair up in path "
                            "order, 1st with 2nd, 3rd with 4th, ...)\n"));
        }
    }
}

// Mates whose digests agree are not read again: a pair whose files are gone
// once opened still passes, while files opened without digests are read
// again, and the second reading meets the missing file.
TEST(FileManagerDeathTest, AgreeingDigestsReadNothingAgain) {
    TempDir dir;
    const std::string fastq = "@a/1\nAC\n+\nII\n@b/1\nAC\n+\nII\n", fasta = ">a/1\nAC\n>b/2\nAC\n";
    for (const char* first : {"d_1.fq", "d_1.fq.gz", "d_1.fa", "d_1.fa.gz"}) {
        const std::string name = first;
        // Everything from the fourth character on is kept, so d_1.fq.gz becomes d_2.fq.gz and both
        // mates have the same form.
        const std::string one = dir.file(name), two = dir.file("d_2" + name.substr(3));
        const std::string& content = name.find(".fq") != std::string::npos ? fastq : fasta;
        (name.ends_with(".gz") ? write_gz : write_plain)(one, content);
        (name.ends_with(".gz") ? write_gz : write_plain)(two, content);
        FileManager set(MateRule::either, FileManager::kAllReads, 2);
        set.addFile(one);
        set.addFile(two);
        // Adding the files already counted them and took their digests. With both paths gone,
        // check_mates can return only if it opens neither again.
        ASSERT_EQ(std::remove(one.c_str()), 0);
        ASSERT_EQ(std::remove(two.c_str()), 0);
        set.check_mates("A");
    }
    write_plain(dir.file("d_1.fq"), fastq);
    write_plain(dir.file("d_2.fq"), fastq);
    FileManager set(MateRule::either);
    // These files are opened without asking for name digests and then handed to the set. With
    // nothing to compare, check_mates has to read both, which the removed first file turns into a
    // visible failure. This is the counterpart that shows the loop above proves something.
    for (const char* name : {"d_1.fq", "d_2.fq"})
        set.add_opened(dir.file(name), open_sequence_file(dir.file(name), probe_sequence_file(dir.file(name)), 1));
    ASSERT_EQ(std::remove(dir.file("d_1.fq").c_str()), 0);
    EXPECT_EXIT(set.check_mates("A"), ::testing::ExitedWithCode(1), dir.file("d_1.fq") + ": No such file");
}

TEST(FileManagerProgress, HookCalledEveryStepAndCountResetByRewind) {
    TempDir dir;
    const uint64_t step = FileManager::kProgressStep;
    // 4101 and 4096 reads, so neither the end of a file nor the end of the stream falls on a step.
    // The sequences of the two files overlap at this length, which does no harm because only their
    // number matters.
    write_reads(dir.file("a.fa"), Kind::fasta, make_seqs(0, static_cast<int>(step) + 5));
    write_reads(dir.file("b.fa"), Kind::fasta, make_seqs(1, static_cast<int>(step)));
    for (const uint64_t cap : {uint64_t{0}, step - 1}) {
        std::unique_ptr<FileManager> set = cap == 0 ? std::make_unique<FileManager>()
                                                    : std::make_unique<FileManagerMax>(cap);
        set->addFile(dir.file("a.fa"));
        set->addFile(dir.file("b.fa"));
        std::vector<uint64_t> seen;
        // The hook is a plain function pointer, so the lambda cannot capture; the list it fills
        // travels as the context pointer and must outlive the drain.
        set->set_progress_hook(
            [](void* context, const FileManager& s) {
                static_cast<std::vector<uint64_t>*>(context)->push_back(s.reads_streamed());
            },
            &seen);
        const uint64_t streamed = drain(*set).size();
        std::vector<uint64_t> expected;
        // The count runs on across files. Without a cap 8197 reads give calls at 4096 and 8192;
        // capped at 4095 a file, no file reaches a step alone, but the 8190 reads together give
        // one call at 4096. The empty read at the end is not counted.
        for (uint64_t n = step; n <= streamed; n += step) expected.push_back(n);
        EXPECT_EQ(seen, expected) << "cap " << cap;
        EXPECT_EQ(set->reads_streamed(), streamed);
        set->rewind();
        EXPECT_EQ(set->reads_streamed(), 0u);
        // Counted by other means: a call whenever a count crosses a step.
        seen.clear();
        // 4095 reaches no step, the next 1 makes 4096 and calls the hook, 0 does nothing, and 3 *
        // 4096 goes from 4096 to 16384 with a single call although three steps are passed. The
        // last 5 stay below the next step. The hook therefore sees 4096 and 16384.
        for (const uint64_t n : {step - 1, uint64_t{1}, uint64_t{0}, 3 * step, uint64_t{5}}) set->add_streamed(n);
        EXPECT_EQ(seen, (std::vector<uint64_t>{step, 4 * step}));
        EXPECT_EQ(set->reads_streamed(), 4 * step + 5);
    }
}

// Seeded random sets checked against a brute-force model of the stream:
// kinds, vector files, caps, marking in a pass, save_bv, apply and rewind.
TEST(FileManagerModel, RandomSetsMatchTheReference) {
    std::mt19937 rng(20240611);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const Kind kinds[] = {Kind::fasta, Kind::fastq, Kind::gz_fasta, Kind::gz_fastq};
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        TempDir dir;
        const uint64_t caps[] = {0, 1, 2, 3, 1000};
        const uint64_t cap = caps[below(5)];
        std::unique_ptr<FileManager> set =
            cap == 0 ? std::make_unique<FileManager>() : std::make_unique<FileManagerMax>(cap);
        const int nb_files = 1 + static_cast<int>(below(4));
        std::vector<std::vector<std::string>> seqs;
        std::vector<std::vector<bool>> valid;
        std::string name;
        for (int f = 0; f < nb_files; ++f) {
            const int n = 1 + static_cast<int>(below(19));
            seqs.push_back(make_seqs(f, n));
            valid.emplace_back(static_cast<size_t>(n), true);
            const std::string base = numbered("s", f, ".txt");
            const std::string path = dir.file(base);
            write_reads(path, kinds[below(4)], seqs.back());
            // About half the files get a vector file that hides roughly a third of their reads;
            // the others stay fully valid. The expected name grows by the same two rules as in the
            // name test, so mixed forms are covered in random order.
            if (below(2) == 0) {
                for (int i = 0; i < n; ++i) valid.back()[static_cast<size_t>(i)] = below(3) != 0;
                write_vector(path + ".bv", valid.back());
                set->addFile(path, path + ".bv");
                name += base;
            } else {
                set->addFile(path);
                name += (name.empty() ? "" : "-") + base;
            }
        }
        EXPECT_EQ(set->name(), name);

        // The reference for the stream: valid reads in file order, at most cap from each. It reads
        // valid by reference, so after each stage the same function describes the narrowed set.
        auto model = [&] {
            std::vector<Delivered> out;
            for (int f = 0; f < nb_files; ++f) {
                uint64_t taken = 0;
                for (size_t i = 0; i < valid[static_cast<size_t>(f)].size(); ++i) {
                    if (!valid[static_cast<size_t>(f)][i] || (cap != 0 && taken == cap)) continue;
                    out.push_back({seqs[static_cast<size_t>(f)][i], f, i});
                    ++taken;
                }
            }
            return out;
        };

        for (int stage = 0; stage < 3; ++stage) {
            SCOPED_TRACE(stage);
            const std::vector<Delivered> expected = model();
            EXPECT_EQ(drain(*set), expected);
            set->rewind();
            // A stage marks a random subset in two passes, so that some reads
            // are met marked already.
            std::vector<std::vector<bool>> marks;
            for (auto& v : valid) marks.emplace_back(v.size(), false);
            // Marks must survive the rewind between the two passes. In the second pass some reads
            // are met already marked, and marking those again must leave the result unchanged.
            for (int pass = 0; pass < 2; ++pass) {
                size_t k = 0;
                for (;;) {
                    const std::string& r = set->get_next_read();
                    if (r.empty()) break;
                    const size_t f = static_cast<size_t>(set->current_file());
                    const uint64_t pos = set->file(f).get_read_pos();
                    // A stream longer than the model must stop the test here, before expected[k]
                    // is read past its end.
                    ASSERT_LT(k, expected.size());
                    EXPECT_EQ(Delivered({r, set->current_file(), pos}), expected[k]);
                    ++k;
                    const bool before = set->marked(set->position());
                    EXPECT_EQ(before, marks[f][pos]);
                    if (below(3) == 0) {
                        set->mark(set->position());
                        EXPECT_TRUE(set->marked(set->position()));
                        marks[f][pos] = true;
                    }
                }
                EXPECT_EQ(k, expected.size());
                set->rewind();
            }

            // Reads beyond the cap were never streamed, so they carry no mark and become invalid
            // here, as the model expects. Each stage uses another name, O0 to O2, so no vector
            // file replaces that of an earlier stage.
            const std::vector<uint64_t> kept = set->end_pass({dir.path(), numbered("O", stage, ""), true, nullptr});
            ASSERT_EQ(kept.size(), static_cast<size_t>(nb_files));
            for (int f = 0; f < nb_files; ++f) {
                BooleanVector written;
                const std::string path = dir.file(numbered("s", f, ".txt"));
                written.read(path + "_in_O" + std::to_string(stage) + ".bv");
                EXPECT_EQ(written.comment, path + " in O" + std::to_string(stage));
                ASSERT_EQ(written.size, marks[static_cast<size_t>(f)].size());
                for (size_t i = 0; i < written.size; ++i) EXPECT_EQ(written.test_bit(i), marks[static_cast<size_t>(f)][i]);
            }
            for (int f = 0; f < nb_files; ++f) {
                EXPECT_TRUE(all_zero(set->marks(static_cast<size_t>(f))));
                uint64_t n = 0;
                for (bool b : marks[static_cast<size_t>(f)]) n += b;
                EXPECT_EQ(set->file(static_cast<size_t>(f)).nb_valid_reads(), n);
                EXPECT_EQ(kept[static_cast<size_t>(f)], n);
            }
            // The marks of this stage are the valid reads of the next one, the same step that the
            // set took in end_pass. Later stages can only lose reads, often down to none, which
            // tests empty files too.
            valid = marks;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// sample: a seeded random sample of the set's valid reads.

namespace {

// The sequences a pass over the set streams, in order.
std::vector<std::string> streamed_seqs(FileManager& set) {
    // Rewinds afterwards, unlike drain, so it can be called again on the same set. It compares
    // sequences only, because the tests that use it may have split the same reads into different
    // files.
    std::vector<std::string> out;
    for (const Delivered& d : drain(set)) out.push_back(d.seq);
    set.rewind();
    return out;
}

// A set of the given files, each file's valid reads those of its vector
// file when `valid` holds one for it.
std::unique_ptr<FileManager> sample_set(const TempDir& dir, MateRule rule, const std::vector<std::string>& names,
                                        const std::vector<std::vector<bool>>& valid = {}) {
    auto set = std::make_unique<FileManager>(rule);
    for (size_t f = 0; f < names.size(); ++f) {
        // The list may be shorter than the names, and an empty entry also means a file without a
        // vector file; the case with {every_other} restricts the first file and leaves the second
        // whole.
        if (f < valid.size() && !valid[f].empty()) {
            write_vector(dir.file(names[f] + ".bv"), valid[f]);
            set->addFile(dir.file(names[f]), dir.file(names[f] + ".bv"));
        } else {
            set->addFile(dir.file(names[f]));
        }
    }
    return set;
}

}  // namespace

// The sample keeps exactly the reads asked for (pairs as units under a mate
// rule), only among the valid reads, both mates of each pair, and the same
// reads for the same seed.
TEST(FileManagerSample, SizeSubsetMatesAndSeed) {
    TempDir dir;
    for (int f = 0; f < 4; ++f) write_reads(dir.file(numbered("s", f, ".fa")), Kind::fasta, make_seqs(f, 30));
    std::vector<bool> every_other(30);
    for (size_t i = 0; i < 30; ++i) every_other[i] = i % 2 == 0;
    struct Case {
        MateRule rule;
        size_t files;
        std::vector<std::vector<bool>> valid;
        // Under a mate rule this number is halved, rounding down, to whole pairs: 25 gives 12
        // pairs and 24 reads, 7 gives 3 pairs and 6 reads, 1 gives none. Without a rule it is met
        // exactly, unless the set has fewer valid reads: 99 asked of 15 + 30 leaves all 45.
        uint64_t reads;
        uint64_t expected;  // valid reads left
    } cases[] = {
        {MateRule::none, 1, {}, 10, 10},
        {MateRule::none, 3, {}, 31, 31},
        {MateRule::none, 2, {every_other}, 20, 20},   // 15 + 30 valid
        {MateRule::none, 2, {every_other}, 45, 45},   // all of them: not sampled
        {MateRule::none, 2, {every_other}, 99, 45},
        {MateRule::either, 2, {}, 10, 10},            // 5 pairs
        {MateRule::both, 4, {}, 25, 24},              // 12 pairs
        {MateRule::either, 4, {every_other, every_other}, 7, 6},
        {MateRule::both, 2, {}, 1, 0},                // no whole pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "files " << c.files << ", reads " << c.reads);
        std::vector<std::string> names;
        for (size_t f = 0; f < c.files; ++f) names.push_back(numbered("s", static_cast<int>(f), ".fa"));
        auto set = sample_set(dir, c.rule, names, c.valid);
        // Taken before sampling, as the sample replaces the valid reads in the files and the check
        // that it is a subset needs the earlier state.
        const std::vector<BooleanVector> before = set->valid_reads();
        EXPECT_EQ(set->sample(c.reads, 7), c.expected);
        EXPECT_EQ(set->nb_valid_reads(), c.expected);
        for (size_t f = 0; f < c.files; ++f) {
            EXPECT_TRUE(all_zero(set->marks(f)));
            for (uint64_t r = 0; r < 30; ++r) {
                if (set->file(f).get_bv().test_bit(r)) {
                    EXPECT_TRUE(before[f].test_bit(r)) << "file " << f << " read " << r;
                }
                if (c.rule != MateRule::none && f % 2 == 0) {
                    EXPECT_EQ(set->file(f).get_bv().test_bit(r), set->file(f + 1).get_bv().test_bit(r));
                }
            }
        }
        // A fresh set is needed, since sampling narrows the one it is called on: asking the first
        // set for the same number again would leave it as it is and prove nothing about the seed.
        auto again = sample_set(dir, c.rule, names, c.valid);
        again->sample(c.reads, 7);
        EXPECT_EQ(streamed_seqs(*again), streamed_seqs(*set));
    }
}

// The seed changes the sample; the split of the reads into files does not.
TEST(FileManagerSample, SeedMattersFileSplitDoesNot) {
    TempDir dir;
    std::vector<std::string> all = make_seqs(0, 40);
    // The split falls at 13 of 40 reads, and the parts differ from the whole in format and
    // compression too, so the sample may depend only on the order of the reads over the set.
    const std::vector<std::string> first(all.begin(), all.begin() + 13), rest(all.begin() + 13, all.end());
    write_reads(dir.file("whole.fq"), Kind::fastq, all);
    write_reads(dir.file("part1.fq.gz"), Kind::gz_fastq, first);
    write_reads(dir.file("part2.fa"), Kind::fasta, rest);
    std::vector<std::string> previous;
    // The seeds include both ends of the 64-bit range, 0 and the largest value.
    for (const uint64_t seed : {0ULL, 1ULL, 2ULL, 18446744073709551615ULL}) {
        auto whole = sample_set(dir, MateRule::none, {"whole.fq"});
        auto split = sample_set(dir, MateRule::none, {"part1.fq.gz", "part2.fa"});
        whole->sample(12, seed);
        split->sample(12, seed);
        const std::vector<std::string> sampled = streamed_seqs(*whole);
        EXPECT_EQ(streamed_seqs(*split), sampled) << "seed " << seed;
        // Each seed is compared with the one before it; for the first, previous is still empty and
        // differs from any 12 reads.
        EXPECT_NE(sampled, previous) << "seed " << seed;
        previous = sampled;
    }
}

// Every read is as likely to be taken: over many seeds each of 20 reads
// is in about a quarter of the samples of 5 (1000 of 4000; a sample that
// favoured the first or the last reads would be far off).
TEST(FileManagerSample, EveryReadEquallyLikely) {
    TempDir dir;
    write_reads(dir.file("u.fa"), Kind::fasta, make_seqs(0, 20));
    std::vector<int> taken(20);
    auto set = sample_set(dir, MateRule::none, {"u.fa"});
    const std::vector<BooleanVector> all = set->valid_reads();
    for (uint64_t seed = 0; seed < 4000; ++seed) {
        // Without this the set would keep the 5 reads of seed 0, each later sample of 5 would
        // leave it unchanged, and 5 reads would be counted 4000 times while the rest stayed at 0.
        set->restore_valid_reads(all);
        ASSERT_EQ(set->sample(5, seed), 5u);
        for (uint64_t r = 0; r < 20; ++r) taken[r] += set->file(0).get_bv().test_bit(r) ? 1 : 0;
    }
    for (int r = 0; r < 20; ++r) {
        // The number of times a read is taken has a standard deviation of about 27, the root of
        // 4000 * 1/4 * 3/4, so the limits lie more than 4 deviations from 1000. The seeds are
        // fixed, so the outcome is the same in every run and can change only with the sampling
        // itself.
        EXPECT_GT(taken[r], 880) << "read " << r;
        EXPECT_LT(taken[r], 1120) << "read " << r;
    }
}
