// Counting the records of a plain file with several threads: the file is cut
// into slices read with pread, each slice counted on its own; a slice also
// reads the byte before it, so a line start is known at every slice border.
#pragma once

#include "fastq_grammar.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kCountSlice = size_t{1} << 20;

// The records of a FASTQ file by the grammar of fastq_grammar.h, each slice
// scanned from every role its first line may have and the slices chained
// in order: the count is that of one pass over the lines. unread when the
// file cannot be read whole as its size says (a read error, a file that
// shrinks or grows): the caller then counts serially; broken, with the
// first break of the file. Unless null, names_digest gets the digest of
// the records' names (read_names.h) when the file is counted.
enum class SliceCount { counted, broken, unread };
SliceCount count_fastq_records(const std::string& path, unsigned threads, uint64_t& records, FastqBreak& fault,
                               uint64_t* names_digest, size_t slice = kCountSlice);

// The records of a FASTA file (its lines that begin with '>') and the digest
// of their names (read_names.h). False when the file cannot be read whole as
// its size says: the caller then counts serially.
bool count_fasta_records(const std::string& path, unsigned threads, uint64_t& records, uint64_t& names_digest,
                         size_t slice = kCountSlice);

// The lines whose first byte is `first`. False when the file cannot be read
// whole as its size says: the caller then counts serially.
bool count_lines_starting_with(const std::string& path, char first, unsigned threads, uint64_t& count,
                               size_t slice = kCountSlice);
