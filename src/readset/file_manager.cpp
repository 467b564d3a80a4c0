#include "file_manager.h"

#include "base.h"
#include "seqfile.h"

#include <algorithm>
#include <cstdio>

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

// Every input is used or the run stops: a file that cannot be opened or
// recognised ends it here, before any work, with the cause.
void FileManager::addFile(const std::string& path) {
    const FileProbe probe = probe_sequence_file(path);
    if (probe.outcome == FileProbe::refused) die(path + ": " + probe.cause + "\n");
    record_file(path, open_sequence_file(path, probe), false);
}

void FileManager::addFile(const std::string& path, const std::string& bvpath) {
    const FileProbe probe = probe_sequence_file(path);
    if (probe.outcome == FileProbe::refused) die(path + ": " + probe.cause + "\n");
    record_file(path, open_sequence_file(path, probe, bvpath), true);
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
    return result_path(folder, files[i]->get_fname(), other_name, ".bv");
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


void FileManagerMax::rewind() {
    reads_from_current = 0;
    FileManager::rewind();
}
