#include "file_manager.h"

#include "base.h"
#include "byte_source.h"
#include "seqfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

// A passed-over input is reported but is no failure: the message goes to
// standard error in one write and the run goes on.
void warn(const std::string& message) { std::fwrite(message.data(), 1, message.size(), stderr); }

enum class PlainProbe { opened, cannot_open, not_regular };

// First byte of the file as stored. Anything but a regular file is refused,
// so that neither this probe nor the zlib one ever waits on a FIFO or reads
// a folder.
PlainProbe probe_plain(const std::string& path, int& first_byte) {
    first_byte = EOF;
    const RegularFile file = open_regular_file(path);
    if (file.status == RegularFile::cannot_open) return PlainProbe::cannot_open;
    if (file.status != RegularFile::opened) return PlainProbe::not_regular;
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
    return PlainProbe::opened;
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
std::unique_ptr<ReadFile> make_file(Kind kind, bool compressed, const std::string& path, const BvPath&... bv_path) {
    if (compressed) {
        if (kind == Kind::fastq) return std::make_unique<GzFastqFile>(path, bv_path...);
        return std::make_unique<GzFastaFile>(path, bv_path...);
    }
    if (kind == Kind::fastq) return std::make_unique<FastqFile>(path, bv_path...);
    return std::make_unique<FastaFile>(path, bv_path...);
}

}  // namespace

void FileManager::record_file(const std::string& path, std::unique_ptr<ReadFile> file, bool with_bv) {
    files.push_back(std::move(file));
    paths.push_back(path);
    // The two forms differ on purpose: only files added without a vector file
    // are separated by "-".
    if (!with_bv && !name.empty()) name += '-';
    name += base_name(path);
    if (current < 0) current = 0;
    // Growth moves the existing vectors (noexcept move constructor), so only
    // the new entry is allocated; its copy has an empty comment.
    vectors.emplace_back(files.back()->get_bv());
    vectors.back().reset_all_false();
}

void FileManager::addFile(const std::string& path) {
    int first = EOF;
    bool compressed = false;
    const PlainProbe plain = probe_plain(path, first);
    if (plain != PlainProbe::opened) warn("Cannot open file file " + path + " -> ignore\n");
    Kind kind = kind_of(first);
    if (kind == Kind::unknown) {
        // A non-regular path is not handed to gzopen, which could block on it;
        // it ends like a file zlib cannot open.
        if (plain == PlainProbe::not_regular || !probe_gzip(path, first))
            die("Cannot open file " + path + " -> ignore\n");
        kind = kind_of(first);
        compressed = true;
    }
    if (kind == Kind::unknown) {
        warn("Unknown format: " + path + " -> ignore\n");
        return;
    }
    record_file(path, make_file(kind, compressed, path), false);
}

void FileManager::addFile(const std::string& path, const std::string& bvpath) {
    int first = EOF;
    bool compressed = false;
    if (probe_plain(path, first) != PlainProbe::opened) {
        warn("Cannot open file " + path + " -> ignore\n");
        return;
    }
    Kind kind = kind_of(first);
    if (kind == Kind::unknown) {
        if (!probe_gzip(path, first)) {
            warn("Cannot open file " + path + " -> ignore\n");
            return;
        }
        kind = kind_of(first);
        compressed = true;
    }
    if (kind == Kind::unknown) {
        warn("Unknown format: " + path + " -> ignore\n");
        return;
    }
    record_file(path, make_file(kind, compressed, path, bvpath), true);
}

std::string& FileManager::end_of_stream() {
    empty_read.clear();  // a caller may have written into it
    return empty_read;
}

bool FileManager::stream_past_end() const {
    return current < 0 || static_cast<size_t>(current) >= files.size();
}

std::string& FileManager::get_next_read() {
    if (stream_past_end()) return end_of_stream();
    std::string* r = &files[static_cast<size_t>(current)]->get_next_read();
    while (r->empty()) {
        ++current;
        reads_from_current = 0;
        if (stream_past_end()) return end_of_stream();
        r = &files[static_cast<size_t>(current)]->get_next_read();
    }
    ++reads_from_current;
    count_streamed();
    return *r;
}

void FileManager::rewind() {
    current = 0;
    reads_streamed = 0;
    for (auto& file : files) file->rewind();
}

void FileManager::apply_bv_on_files() {
    combine_mates();
    for (size_t i = 0; i < files.size(); ++i) {
        files[i]->apply_bv(vectors[i]);
        vectors[i].reset_all_false();
    }
}

void FileManager::save_bv(const std::string& folder, const std::string& other_name) {
    combine_mates();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i]->get_fname();
        vectors[i].comment = f + " in " + other_name;
        vectors[i].print(bv_path(i, folder, other_name));
    }
}

std::string FileManager::bv_path(size_t i, const std::string& folder, const std::string& other_name) const {
    return folder + "/" + base_name(files[i]->get_fname()) + "_in_" + other_name + ".bv";
}

void FileManager::combine_mates() {
    if (mates == MateRule::none) return;
    for (size_t i = 0; i + 1 < vectors.size(); i += 2) {
        BooleanVector& first = vectors[i];
        BooleanVector& second = vectors[i + 1];
        // check_mates made the sizes equal; the byte count follows the size.
        const uint64_t n = std::min(first.nb_bytes, second.nb_bytes);
        unsigned char* x = first.boolean_vector;
        unsigned char* y = second.boolean_vector;
        if (mates == MateRule::either) {
            for (uint64_t b = 0; b < n; ++b) x[b] = y[b] = static_cast<unsigned char>(x[b] | y[b]);
        } else {
            for (uint64_t b = 0; b < n; ++b) x[b] = y[b] = static_cast<unsigned char>(x[b] & y[b]);
        }
    }
}

namespace {

bool same_valid_reads(const BooleanVector& x, const BooleanVector& y) {
    for (uint64_t i = 0; i < x.size; ++i)
        if (x.test_bit(i) != y.test_bit(i)) return false;
    return true;
}

}  // namespace

void FileManager::check_mates(const char* set_label) const {
    if (mates == MateRule::none) return;
    if (paths.size() % 2 != 0) {
        std::string list;
        for (const auto& path : paths) list += (list.empty() ? "" : ", ") + path;
        die(std::string("Error, --mates needs an even number of files in read set ") + set_label + ", not " +
            std::to_string(paths.size()) + ": " + list + "\n");
    }
    for (size_t i = 0; i + 1 < files.size(); i += 2) {
        const std::string& one = paths[i];
        const std::string& two = paths[i + 1];
        const uint64_t n1 = files[i]->get_nb_reads();
        const uint64_t n2 = files[i + 1]->get_nb_reads();
        if (n1 != n2)
            die("Error, mates " + one + " and " + two + " hold " + std::to_string(n1) + " and " +
                std::to_string(n2) + " records\n");
        if (!same_valid_reads(files[i]->get_bv(), files[i + 1]->get_bv()))
            die("Error, mates " + one + " and " + two + " have different valid reads in their boolean vector files\n");
    }
}

std::string& FileManagerMax::get_next_read() {
    if (stream_past_end()) return end_of_stream();
    std::string* r = &files[static_cast<size_t>(current)]->get_next_read();
    // The read just taken is dropped once the file has given max_reads. The
    // test also guards the first read of each next file: it never fires there
    // when max_reads >= 1 (the count is 0), and with max_reads 0 it makes
    // every file deliver nothing.
    if (reads_from_current >= max_reads) r->clear();
    while (r->empty()) {
        ++current;
        reads_from_current = 0;
        if (stream_past_end()) return end_of_stream();
        r = &files[static_cast<size_t>(current)]->get_next_read();
        if (reads_from_current >= max_reads) r->clear();
    }
    ++reads_from_current;
    count_streamed();
    return *r;
}

void FileManagerMax::addFile(const std::string& path) { FileManager::addFile(path); }

void FileManagerMax::addFile(const std::string& path, const std::string& bvpath) {
    FileManager::addFile(path, bvpath);
}

void FileManagerMax::rewind() {
    reads_from_current = 0;
    FileManager::rewind();
}
