// The four kinds of read file, as the seqfile tests go through them: their
// names, endings, messages, and opening one by kind.
#pragma once

#include "read_kinds.h"

#include <memory>
#include <string>

namespace kind_testing {

enum class Kind { Fasta, Fastq, GzFasta, GzFastq };
inline constexpr Kind kAllKinds[] = {Kind::Fasta, Kind::Fastq, Kind::GzFasta, Kind::GzFastq};

inline const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Fasta: return "FastaFile";
        case Kind::Fastq: return "FastqFile";
        case Kind::GzFasta: return "GzFastaFile";
        case Kind::GzFastq: return "GzFastqFile";
    }
    return "";
}
inline bool compressed(Kind kind) { return kind == Kind::GzFasta || kind == Kind::GzFastq; }
inline bool fasta(Kind kind) { return kind == Kind::Fasta || kind == Kind::GzFasta; }
inline const char* extension(Kind kind) {
    switch (kind) {
        case Kind::Fasta: return ".fa";
        case Kind::Fastq: return ".fq";
        case Kind::GzFasta: return ".fa.gz";
        case Kind::GzFastq: return ".fq.gz";
    }
    return "";
}
// The message of a result that cannot be written; reason: the system's, when
// it gave one.
inline std::string write_message(Kind kind, const std::string& path, const std::string& reason = "") {
    return std::string(compressed(kind) ? "Error, cannot open file " : "Cannot write on file ") + path +
           (reason.empty() ? "" : ": " + reason) + "\n";
}

// The reading threads of a file the tests open: its count in slices, and
// after the first read the inflaters of a run on several cores.
inline constexpr unsigned kReadingThreads = 3;

inline std::unique_ptr<ReadFile> open_kind(Kind kind, const std::string& path) {
    switch (kind) {
        case Kind::Fasta: return std::make_unique<FastaFile>(path, kReadingThreads);
        case Kind::Fastq: return std::make_unique<FastqFile>(path, kReadingThreads);
        case Kind::GzFasta: return std::make_unique<GzFastaFile>(path, kReadingThreads);
        case Kind::GzFastq: return std::make_unique<GzFastqFile>(path, kReadingThreads);
    }
    return nullptr;
}
inline std::unique_ptr<ReadFile> open_kind(Kind kind, const std::string& path, const std::string& bv_path) {
    switch (kind) {
        case Kind::Fasta: return std::make_unique<FastaFile>(path, bv_path, kReadingThreads);
        case Kind::Fastq: return std::make_unique<FastqFile>(path, bv_path, kReadingThreads);
        case Kind::GzFasta: return std::make_unique<GzFastaFile>(path, bv_path, kReadingThreads);
        case Kind::GzFastq: return std::make_unique<GzFastqFile>(path, bv_path, kReadingThreads);
    }
    return nullptr;
}

}  // namespace kind_testing
