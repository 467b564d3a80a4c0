#include "read_kinds.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <typeinfo>

namespace {

TEST(SeqFile, ProbeAndOpenByContent) {
    TempDir dir;
    write_plain(dir.file("reads.txt"), ">r0\nACGT\n");
    write_plain(dir.file("reads.gz"), "@r0\nACGT\n+\nIIII\n");  // the name says nothing
    write_gz(dir.file("a"), ">r0\nACGT\n");
    write_gz(dir.file("q"), "@r0\nACGT\n+\nIIII\n");
    write_gz(dir.file("gz_text"), "hello\n");
    write_plain(dir.file("text"), "hello\n");
    write_plain(dir.file("empty"), "");
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        FileProbe::Access access;
        FileProbe::Outcome outcome;
        bool fastq;
        const std::type_info* kind;  // of the file opened, for plain and compressed
    } const cases[] = {
        {"reads.txt", FileProbe::opened, FileProbe::plain, false, &typeid(FastaFile)},
        {"reads.gz", FileProbe::opened, FileProbe::plain, true, &typeid(FastqFile)},
        {"a", FileProbe::opened, FileProbe::compressed, false, &typeid(GzFastaFile)},
        {"q", FileProbe::opened, FileProbe::compressed, true, &typeid(GzFastqFile)},
        {"gz_text", FileProbe::opened, FileProbe::unknown, false, nullptr},
        {"text", FileProbe::opened, FileProbe::unknown, false, nullptr},  // zlib reads it as stored
        {"empty", FileProbe::opened, FileProbe::unknown, false, nullptr},
        {"missing", FileProbe::cannot_open, FileProbe::gzip_refused, false, nullptr},
        {"folder", FileProbe::not_regular, FileProbe::gzip_refused, false, nullptr},
        {"fifo", FileProbe::not_regular, FileProbe::gzip_refused, false, nullptr},  // never waits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileProbe probe = probe_sequence_file(dir.file(c.name));
        EXPECT_EQ(probe.access, c.access);
        EXPECT_EQ(probe.outcome, c.outcome);
        EXPECT_EQ(probe.fastq, c.fastq);
        if (c.kind == nullptr) continue;
        const auto file = open_sequence_file(dir.file(c.name), probe);
        const ReadFile& opened = *file;
        EXPECT_EQ(typeid(opened), *c.kind);
        EXPECT_EQ(file->get_nb_reads(), 1u);
        EXPECT_EQ(file->get_next_read(), "ACGT");
    }
    // With a vector file, the file opened is restricted by it.
    BooleanVector none;
    none.init_all_true(1);
    none.clear_bit(0);
    none.print(dir.file("none.bv"));
    const auto restricted = open_sequence_file(dir.file("q"), probe_sequence_file(dir.file("q")), dir.file("none.bv"));
    EXPECT_EQ(restricted->nb_valid_reads(), 0u);
    EXPECT_TRUE(restricted->get_next_read().empty());
}

}  // namespace
