// The four kinds of sequence file. Each has a constructor taking the path of
// the sequence file (every record valid) and one taking that path and the
// path of a boolean vector file restricting it.
#pragma once

#include "read_file.h"

class FastaFile;    // plain FASTA
class FastqFile;    // plain FASTQ
class GzFastaFile;  // gzip-compressed FASTA
class GzFastqFile;  // gzip-compressed FASTQ
