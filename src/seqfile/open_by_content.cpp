#include "seqfile.h"

#include "base.h"
#include "gz.h"
#include "read_kinds.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <zlib.h>

namespace {

enum class Kind { unknown, fasta, fastq };

Kind kind_of(int first_byte) {
    if (first_byte == '@') return Kind::fastq;
    if (first_byte == '>') return Kind::fasta;
    return Kind::unknown;
}

// First byte of the file as stored, EOF for an empty file.
FileProbe::Access probe_plain(const std::string& path, int& first_byte) {
    first_byte = EOF;
    const RegularFile file = open_regular_file(path);
    if (file.status == RegularFile::cannot_open) return FileProbe::cannot_open;
    if (file.status != RegularFile::opened) return FileProbe::not_regular;
    unsigned char byte;
    ssize_t n;
    while ((n = ::read(file.fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        const int error = errno;
        ::close(file.fd);
        die(read_error_message(path, error));
    }
    if (n == 1) first_byte = byte;
    ::close(file.fd);
    return FileProbe::opened;
}

// First byte of the file as zlib decompresses it (an uncompressed file reads
// through unchanged); false when gzopen fails.
bool probe_gzip(const std::string& path, int& first_byte) {
    gzFile gz = gzopen(path.c_str(), "r");
    if (gz == nullptr) return false;
    errno = 0;
    first_byte = gzgetc(gz);
    const int read_errno = errno;
    int err = Z_OK;
    if (first_byte < 0) gzerror(gz, &err);
    gzclose(gz);
    // A file that begins like gzip but whose header or first block is cut
    // or damaged is a damaged compressed file, not one of unknown format.
    if (err == Z_ERRNO) die(read_error_message(path, read_errno != 0 ? read_errno : EIO));
    if (err != Z_OK) die("Error: damaged or truncated compressed file " + path + "\n");
    return true;
}

template <typename... BvPath>
std::unique_ptr<ReadFile> make_file(const FileProbe& probe, const std::string& path, const BvPath&... bv_path) {
    if (probe.outcome == FileProbe::compressed) {
        if (probe.fastq) return std::make_unique<GzFastqFile>(path, bv_path...);
        return std::make_unique<GzFastaFile>(path, bv_path...);
    }
    if (probe.fastq) return std::make_unique<FastqFile>(path, bv_path...);
    return std::make_unique<FastaFile>(path, bv_path...);
}

}  // namespace

FileProbe probe_sequence_file(const std::string& path) {
    FileProbe probe;
    int first = EOF;
    probe.access = probe_plain(path, first);
    Kind kind = kind_of(first);
    if (kind != Kind::unknown) {
        probe.outcome = FileProbe::plain;
    } else if (probe.access == FileProbe::not_regular || !probe_gzip(path, first)) {
        // A path that is not a regular file is not handed to gzopen, which
        // could block on it.
        probe.outcome = FileProbe::gzip_refused;
    } else {
        kind = kind_of(first);
        probe.outcome = kind == Kind::unknown ? FileProbe::unknown : FileProbe::compressed;
    }
    probe.fastq = kind == Kind::fastq;
    return probe;
}

std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe) {
    return make_file(probe, path);
}

std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe,
                                             const std::string& bv_path) {
    return make_file(probe, path, bv_path);
}
