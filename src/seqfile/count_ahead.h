// Counting compressed inputs ahead of their opening. A run opens its files
// one after another, and a compressed file is inflated whole to count its
// records; while the first is counted, the next ones can be counted too.
// CountAhead counts the gzip files among the paths, a few at once, in the
// order given; the constructor of a compressed file kind then takes its
// count (and the access points found) instead of counting itself, once that
// file is done. A file whose count ahead failed (damage, a read error, a
// file that changed since) is counted by its constructor as before, so every
// failure is still reported in the order of the opening, and only there.
#pragma once

#include "seqfile.h"

#include <cstdint>
#include <string>

class GzLineReader;

// For a compressed kind's constructor: when the file at path was counted
// ahead as FASTQ (fastq) or FASTA and is unchanged since, its records and
// the access points found go to records and input. False when the caller
// must count.
bool take_count_ahead(const std::string& path, bool fastq, GzLineReader& input, uint64_t& records);

// The counts of the compressed kinds, on a reader opened at the start of the
// content: FASTQ, the records of its grammar (a break ends the process with
// its message, naming path); FASTA, the pieces (lines of at most 1,048,575
// bytes) that begin with '>'.
uint64_t count_gz_fastq_records(GzLineReader& input, const std::string& path);
uint64_t count_gz_fasta_records(GzLineReader& input);
