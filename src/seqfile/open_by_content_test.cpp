/*
 * Checks that a file's first bytes, not its name, decide how it is opened, and that a refusal says
 * why. One folder is filled with small files, each is probed, and each accepted one is opened from
 * its probe to check the class chosen, the number of reads and the first sequence. The expected
 * texts repeat the messages word for word, so a change of wording there has to be made here too. A
 * last part opens a file with a vector that masks its one read.
 */
#include "read_kinds.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <typeinfo>

namespace {

TEST(SeqFile, ProbeAndOpenByContent) {
    TempDir dir;
    const std::string gzip_of_fasta = gzip_bytes(">r0\nACGT\n", dir.file("scratch.gz"));
    write_plain(dir.file("reads.txt"), ">r0\nACGT\n");
    write_plain(dir.file("reads.gz"), "@r0\nACGT\n+\nIIII\n");  // the name says nothing
    write_gz(dir.file("a"), ">r0\nACGT\n");
    write_gz(dir.file("q"), "@r0\nACGT\n+\nIIII\n");
    write_gz(dir.file("gz_text"), "hello\n");
    write_gz(dir.file("gz_blank"), "\n@r0\nACGT\n+\nIIII\n");
    write_gz(dir.file("twice.fq.gz"), gzip_of_fasta);
    // The BAM signature is looked for only inside gzip. The explicit length keeps the zero bytes,
    // at which a plain literal would end.
    write_gz(dir.file("x.bam"), std::string("BAM\1\0\0\0\0", 8));
    write_plain(dir.file("text"), "hello\n");
    write_plain(dir.file("semi"), ";comment\n>r0\nACGT\n");
    // The first byte alone decides: the '>' right after it does not help. As it is not printable,
    // the message shows it as 0x01.
    write_plain(dir.file("ctl"), std::string("\x01>r0\n", 5));
    // Without a first byte the name decides, after a final .gz is dropped: empty.fq.gz counts as
    // FASTQ, while empty.gz has no FASTQ ending left and counts as FASTA.
    write_plain(dir.file("empty.fa"), "");
    write_plain(dir.file("empty.fastq"), "");
    write_gz(dir.file("empty.fq.gz"), "");
    write_gz(dir.file("empty.gz"), "");
    // At most eight stored bytes are looked at, so a signature with a little filler is enough and
    // no real archive is needed.
    write_plain(dir.file("r.fq.bz2"), "BZh91AY&SY\x01\x02");
    // The literal is split because "\xfd7" would be read as one longer hex escape. The signature
    // includes a zero byte, so the length must be given for it to match.
    write_plain(dir.file("r.fq.xz"), std::string("\xfd" "7zXZ\0\0\x04", 8));
    write_plain(dir.file("r.fq.zst"), "\x28\xb5\x2f\xfd\x04\x58");
    write_plain(dir.file("r.fq.lz4"), "\x04\x22\x4d\x18\x64");
    write_plain(dir.file("r.zip"), "PK\x03\x04\x14\x00");
    write_plain(dir.file("bom.fa"), "\xef\xbb\xbf>r0\nACGT\n");
    write_plain(dir.file("utf16.fa"), std::string("\xff\xfe>\0r\0", 6));
    write_plain(dir.file("blank.fq"), "\n@r0\nACGT\n+\nIIII\n");
    // The carriage return comes first here, so this needs a signature of its own beside the one
    // for a bare line feed.
    write_plain(dir.file("crlf_blank.fq"), "\r\n@r0\r\nACGT\r\n+\r\nIIII\r\n");
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string reads = "; morvane reads FASTA or FASTQ, plain or gzip";
    const std::string pipe = "not a regular file; every input is read several times, write it to a file first";
    struct Case {
        const char* name;
        FileProbe::Outcome outcome;
        // A refused probe returns before the kind is set, so false is expected in those rows
        // whatever the name suggests.
        bool fastq;
        const std::type_info* kind;  // of the file opened, when not refused
        uint64_t records;
        std::string cause;
    } const cases[] = {
        {"reads.txt", FileProbe::plain, false, &typeid(FastaFile), 1, ""},
        {"reads.gz", FileProbe::plain, true, &typeid(FastqFile), 1, ""},
        {"a", FileProbe::compressed, false, &typeid(GzFastaFile), 1, ""},
        {"q", FileProbe::compressed, true, &typeid(GzFastqFile), 1, ""},
        {"empty.fa", FileProbe::plain, false, &typeid(FastaFile), 0, ""},
        {"empty.fastq", FileProbe::plain, true, &typeid(FastqFile), 0, ""},
        {"empty.fq.gz", FileProbe::compressed, true, &typeid(GzFastqFile), 0, ""},
        {"empty.gz", FileProbe::compressed, false, &typeid(GzFastaFile), 0, ""},
        {"gz_text", FileProbe::refused, false, nullptr, 0,
         "gzip-compressed, but neither FASTA nor FASTQ: its content begins with 'h', not '>' or '@'" + reads},
        {"gz_blank", FileProbe::refused, false, nullptr, 0,
         "gzip-compressed text that begins with a blank line" + reads},
        {"twice.fq.gz", FileProbe::refused, false, nullptr, 0, "gzip-compressed twice" + reads},
        {"x.bam", FileProbe::refused, false, nullptr, 0, "a BAM file of aligned reads" + reads},
        {"text", FileProbe::refused, false, nullptr, 0,
         "neither FASTA nor FASTQ: its first byte is 'h', not '>' or '@'" + reads},
        {"semi", FileProbe::refused, false, nullptr, 0,
         "neither FASTA nor FASTQ: its first byte is ';', not '>' or '@'" + reads},
        {"ctl", FileProbe::refused, false, nullptr, 0,
         "neither FASTA nor FASTQ: its first byte is 0x01, not '>' or '@'" + reads},
        {"r.fq.bz2", FileProbe::refused, false, nullptr, 0, "bzip2-compressed" + reads},
        {"r.fq.xz", FileProbe::refused, false, nullptr, 0, "xz-compressed" + reads},
        {"r.fq.zst", FileProbe::refused, false, nullptr, 0, "zstd-compressed" + reads},
        {"r.fq.lz4", FileProbe::refused, false, nullptr, 0, "lz4-compressed" + reads},
        {"r.zip", FileProbe::refused, false, nullptr, 0, "a zip archive" + reads},
        {"bom.fa", FileProbe::refused, false, nullptr, 0, "text that begins with a byte-order mark" + reads},
        {"utf16.fa", FileProbe::refused, false, nullptr, 0,
         "UTF-16 text (it begins with a byte-order mark)" + reads},
        {"blank.fq", FileProbe::refused, false, nullptr, 0, "text that begins with a blank line" + reads},
        {"crlf_blank.fq", FileProbe::refused, false, nullptr, 0, "text that begins with a blank line" + reads},
        {"missing", FileProbe::refused, false, nullptr, 0, "No such file or directory"},
        {"folder", FileProbe::refused, false, nullptr, 0, "a folder, not a file of reads"},
        {"fifo", FileProbe::refused, false, nullptr, 0, "a pipe, " + pipe},  // never waits
        {"-", FileProbe::refused, false, nullptr, 0,
         "no such file, and standard input cannot be one: every input is read several times, write it to a file "
         "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The special message is given when the path is exactly "-", so that name is passed
        // without the folder in front of it.
        const FileProbe probe = probe_sequence_file(c.name[0] == '-' ? c.name : dir.file(c.name));
        EXPECT_EQ(probe.outcome, c.outcome);
        EXPECT_EQ(probe.fastq, c.fastq);
        EXPECT_EQ(probe.cause, c.cause);
        // A refused probe must not be opened: the choice of class looks only at compressed and
        // fastq, so it would be taken for plain FASTA.
        if (c.kind == nullptr) continue;
        const auto file = open_sequence_file(dir.file(c.name), probe, 1);
        // typeid gives the class of the object behind a reference to a polymorphic type. Naming
        // the object first keeps the pointer's dereference out of the typeid operand.
        const ReadFile& opened = *file;
        EXPECT_EQ(typeid(opened), *c.kind);
        EXPECT_EQ(file->get_nb_reads(), c.records);
        // The sequence comes back without its name line, and an empty string stands for no more
        // reads.
        EXPECT_EQ(file->get_next_read(), c.records == 0 ? "" : "ACGT");
    }
    // With a vector file, the file opened is restricted by it.
    BooleanVector none;
    // One bit for the one read in "q", then cleared. The loop above found that read when no vector
    // was given, so the zero below comes from the vector.
    none.init_all_true(1);
    none.clear_bit(0);
    none.print(dir.file("none.bv"));
    // The string in third place selects the overload that takes a vector path; the probe is made
    // the same way in both.
    const auto restricted = open_sequence_file(dir.file("q"), probe_sequence_file(dir.file("q")), dir.file("none.bv"), 1);
    EXPECT_EQ(restricted->nb_valid_reads(), 0u);
    EXPECT_TRUE(restricted->get_next_read().empty());
}

}  // namespace
