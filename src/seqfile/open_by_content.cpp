#include "seqfile.h"

#include "base.h"
#include "gz.h"
#include "read_kinds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

enum class Kind { unknown, fasta, fastq };

Kind kind_of(int first_byte) {
    if (first_byte == '@') return Kind::fastq;
    if (first_byte == '>') return Kind::fasta;
    return Kind::unknown;
}

constexpr const char* kWhatWeRead = "; morvane reads FASTA or FASTQ, plain or gzip";

bool begins_with(std::string_view head, std::string_view magic) { return head.substr(0, magic.size()) == magic; }

bool gzip_magic(std::string_view head) { return begins_with(head, "\x1f\x8b"); }

// The byte as a message shows it: itself when printable, else escaped.
std::string shown_byte(unsigned char byte) {
    switch (byte) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        default: break;
    }
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + static_cast<char>(byte) + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return hex;
}

// Why a file beginning with these bytes (as stored, or the content of a
// gzip file when inside_gzip) is no FASTA or FASTQ; head is not empty.
std::string unknown_format(std::string_view head, bool inside_gzip) {
    struct Magic {
        std::string_view bytes;
        const char* what;
    };
    static const Magic known[] = {
        {"BZh", "bzip2-compressed"},
        {std::string_view("\xfd" "7zXZ\0", 6), "xz-compressed"},
        {"\x28\xb5\x2f\xfd", "zstd-compressed"},
        {"\x04\x22\x4d\x18", "lz4-compressed"},
        {"PK\x03\x04", "a zip archive"},
        {"\xef\xbb\xbf", "text that begins with a byte-order mark"},
        {"\xff\xfe", "UTF-16 text (it begins with a byte-order mark)"},
        {"\xfe\xff", "UTF-16 text (it begins with a byte-order mark)"},
        {"\n", "text that begins with a blank line"},
        {"\r\n", "text that begins with a blank line"},
    };
    std::string what;
    if (inside_gzip && gzip_magic(head)) return "gzip-compressed twice" + std::string(kWhatWeRead);
    if (inside_gzip && begins_with(head, std::string_view("BAM\1", 4)))
        return "a BAM file of aligned reads" + std::string(kWhatWeRead);
    for (const Magic& m : known)
        if (begins_with(head, m.bytes)) what = m.what;
    if (!what.empty()) return (inside_gzip ? "gzip-compressed " : "") + what + kWhatWeRead;
    what = std::string(inside_gzip ? "gzip-compressed, but neither FASTA nor FASTQ: its content begins with "
                                   : "neither FASTA nor FASTQ: its first byte is ") +
           shown_byte(static_cast<unsigned char>(head[0])) + ", not '>' or '@'";
    return what + kWhatWeRead;
}

// Why a path that open_regular_file did not open cannot be an input.
std::string unopenable(const std::string& path, const RegularFile& file, int error) {
    if (file.status != RegularFile::not_regular) {
        if (error == ENOENT && path == "-")
            return "no such file, and standard input cannot be one: every input is read several times, "
                   "write it to a file first";
        return std::strerror(error);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "a folder, not a file of reads";
    const bool pipe = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    return std::string(pipe ? "a pipe, " : "") +
           "not a regular file; every input is read several times, write it to a file first";
}

// Up to 8 first bytes of the file as stored; false (with the cause) when
// it cannot be opened as a regular file.
bool stored_head(const std::string& path, std::string& head, std::string& cause) {
    const RegularFile file = open_regular_file(path);
    const int open_error = errno;
    if (file.status != RegularFile::opened) {
        cause = unopenable(path, file, open_error);
        return false;
    }
    // A short read is not the end: only a read of nothing is.
    char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::pread(file.fd, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(file.fd);
            die(read_error_message(path, error));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(file.fd);
    head.assign(bytes, got);
    return true;
}

// Up to 8 first bytes of the content of a gzip file.
std::string gzip_head(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "r");
    if (gz == nullptr) die(read_error_message(path, errno != 0 ? errno : EIO));
    errno = 0;
    char bytes[8];
    const int n = gzread(gz, bytes, sizeof bytes);
    const int read_errno = errno;
    int err = Z_OK;
    gzerror(gz, &err);
    gzclose(gz);
    // A file that begins like gzip but whose header or first block is cut
    // or damaged is a damaged compressed file, not one of unknown format.
    if (err == Z_ERRNO) die(read_error_message(path, read_errno != 0 ? read_errno : EIO));
    if (err != Z_OK || n < 0) die("Error: damaged or truncated compressed file " + path + "\n");
    return std::string(bytes, static_cast<size_t>(n));
}

// The kind of an empty file, from its name alone.
bool fastq_by_name(std::string_view path) {
    if (path.ends_with(".gz")) path.remove_suffix(3);
    return path.ends_with(".fq") || path.ends_with(".fastq");
}

// Only the compressed kinds take verdicts: their count is one serial
// inflation, beside which the judging is nearly free, where a plain file is
// counted in parallel slices.
template <typename... BvPath>
std::unique_ptr<ReadFile> make_file(const FileProbe& probe, unsigned threads, NameDigest names,
                                    const ReadJudge* judge, const std::string& path, const BvPath&... bv_path) {
    if (probe.outcome == FileProbe::compressed) {
        if (probe.fastq) return std::make_unique<GzFastqFile>(path, bv_path..., threads, names, judge);
        return std::make_unique<GzFastaFile>(path, bv_path..., threads, names, judge);
    }
    if (probe.fastq) return std::make_unique<FastqFile>(path, bv_path..., threads, names);
    return std::make_unique<FastaFile>(path, bv_path..., threads, names);
}

}  // namespace

std::string open_failure_cause(const std::string& path, int error) {
    RegularFile file;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) file.status = RegularFile::not_regular;
    return unopenable(path, file, error);
}

FileProbe probe_sequence_file(const std::string& path) {
    FileProbe probe;
    std::string head;
    if (!stored_head(path, head, probe.cause)) return probe;
    const bool gzip = gzip_magic(head);
    if (gzip) head = gzip_head(path);
    if (head.empty()) {
        probe.fastq = fastq_by_name(path);
    } else if (kind_of(static_cast<unsigned char>(head[0])) != Kind::unknown) {
        probe.fastq = kind_of(static_cast<unsigned char>(head[0])) == Kind::fastq;
    } else {
        probe.cause = unknown_format(head, gzip);
        return probe;
    }
    probe.outcome = gzip ? FileProbe::compressed : FileProbe::plain;
    return probe;
}

std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe, unsigned threads,
                                             NameDigest names, const ReadJudge* judge) {
    return make_file(probe, threads, names, judge, path);
}

std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe,
                                             const std::string& bv_path, unsigned threads, NameDigest names,
                                             const ReadJudge* judge) {
    return make_file(probe, threads, names, judge, path, bv_path);
}
