#include "file_manager.h"

#include "base.h"
#include "seqfile.h"

#include <algorithm>
#include <cstdio>

void FileManager::record_file(const std::string& path, std::unique_ptr<ReadFile> file, bool with_bv) {
    files_.push_back(std::move(file));
    paths_.push_back(path);
    // The two forms differ on purpose: only files added without a vector file
    // are separated by "-".
    if (!with_bv && !name_.empty()) name_ += '-';
    name_ += base_name(path);
    if (current_ < 0) current_ = 0;
    // Growth moves the existing vectors (noexcept move constructor), so only
    // the new entry is allocated; its copy has an empty comment.
    vectors_.emplace_back(files_.back()->get_bv());
    vectors_.back().reset_all_false();
}

void FileManager::add_opened(const std::string& path, std::unique_ptr<ReadFile> file) {
    record_file(path, std::move(file), false);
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
    empty_read_.clear();  // a caller may have written into it
    return empty_read_;
}

bool FileManager::stream_past_end() const {
    return current_ < 0 || static_cast<size_t>(current_) >= files_.size();
}

std::string& FileManager::next_of_current() {
    std::string& r = files_[static_cast<size_t>(current_)]->get_next_read();
    // The read just taken is dropped once the file has given max_reads_. The
    // test also guards the first read of each next file: it never fires there
    // when max_reads_ >= 1 (the count is 0), and with max_reads_ 0 it makes
    // every file deliver nothing.
    if (reads_from_current_ >= max_reads_) r.clear();
    return r;
}

std::string& FileManager::get_next_read() {
    if (stream_past_end()) return end_of_stream();
    std::string* r = &next_of_current();
    while (r->empty()) {
        ++current_;
        reads_from_current_ = 0;
        if (stream_past_end()) return end_of_stream();
        r = &next_of_current();
    }
    ++reads_from_current_;
    count_streamed();
    return *r;
}

void FileManager::rewind() {
    current_ = 0;
    reads_from_current_ = 0;
    reads_streamed_ = 0;
    for (auto& file : files_) file->rewind();
}

uint64_t FileManager::nb_valid_reads() const {
    uint64_t total = 0;
    for (const auto& file : files_) total += file->nb_valid_reads();
    return total;
}

void FileManager::apply_marks() {
    for (size_t i = 0; i < files_.size(); ++i) {
        files_[i]->apply_bv(vectors_[i]);
        vectors_[i].reset_all_false();
    }
}

void FileManager::keep_marked() {
    combine_mates();
    apply_marks();
    rewind();
}

std::vector<uint64_t> FileManager::end_pass(const PassEnd& end) {
    combine_mates();
    if (end.on_final) end.on_final(*this);
    std::vector<uint64_t> marked;
    for (size_t i = 0; i < files_.size(); ++i) {
        vectors_[i].comment = files_[i]->get_fname() + " in " + end.other_name;
        vectors_[i].print(bv_path(i, end.folder, end.other_name));
        marked.push_back(vectors_[i].nb_set_bits());
    }
    if (end.narrow) {
        apply_marks();
        rewind();
    }
    return marked;
}

std::vector<BooleanVector> FileManager::valid_reads() const {
    std::vector<BooleanVector> valid;
    for (const auto& file : files_) valid.push_back(file->get_bv());
    return valid;
}

void FileManager::restore_valid_reads(const std::vector<BooleanVector>& valid) {
    for (size_t i = 0; i < files_.size(); ++i) files_[i]->apply_bv(valid[i]);
    rewind();
}

std::string FileManager::bv_path(size_t i, const std::string& folder, const std::string& other_name) const {
    return result_path(folder, files_[i]->get_fname(), other_name, ".bv");
}

void FileManager::combine_mates() {
    if (mates_ == MateRule::none) return;
    for (size_t i = 0; i + 1 < vectors_.size(); i += 2) {
        BooleanVector& first = vectors_[i];
        BooleanVector& second = vectors_[i + 1];
        // check_mates made the sizes equal; the byte count follows the size.
        const uint64_t n = std::min(first.nb_bytes, second.nb_bytes);
        unsigned char* x = first.boolean_vector;
        unsigned char* y = second.boolean_vector;
        if (mates_ == MateRule::either) {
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
    if (mates_ == MateRule::none) return;
    if (paths_.size() % 2 != 0) {
        std::string list;
        for (const auto& path : paths_) list += (list.empty() ? "" : ", ") + path;
        die(std::string("Error, --mates needs an even number of files in read set ") + set_label + ", not " +
            std::to_string(paths_.size()) + ": " + list + "\n");
    }
    for (size_t i = 0; i + 1 < files_.size(); i += 2) {
        const std::string& one = paths_[i];
        const std::string& two = paths_[i + 1];
        const uint64_t n1 = files_[i]->get_nb_reads();
        const uint64_t n2 = files_[i + 1]->get_nb_reads();
        if (n1 != n2)
            die("Error, mates " + one + " and " + two + " hold " + std::to_string(n1) + " and " +
                std::to_string(n2) + " records\n");
        if (!same_valid_reads(files_[i]->get_bv(), files_[i + 1]->get_bv()))
            die("Error, mates " + one + " and " + two + " have different valid reads in their boolean vector files\n");
    }
}
