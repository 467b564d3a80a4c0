// FileManager: one read set, its files read as one stream of reads.
//
// paths[i], files[i] and vectors[i] refer to the same file. vectors[i] holds
// the marks of the current stage for file i (bit j = read j of that file
// passed) and has the size of the file's own vector; between stages every
// mark vector is all zero. A file's kind is chosen from the first byte of
// its content: '@' FASTQ, '>' FASTA, looked for plainly and then through zlib.
//
// Mates: with a rule other than none, the files pair up in the order the set
// holds them (files 0 and 1, 2 and 3, ...): read j of one file is the mate of
// read j of the other. apply_bv_on_files and save_bv first combine the marks
// of every pair (either: a read stays if it or its mate is marked; both: only
// if both are) and set the result on both mates, so the two files of a pair
// keep the same valid reads, record for record. check_mates refuses a set
// whose files cannot pair up that way.
#pragma once

#include "boolean_vector.h"
#include "kmer.h"
#include "seqfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class MateRule { none, either, both };

class FileManager : public ReadStream {
public:
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<ReadFile>> files;
    std::vector<BooleanVector> vectors;
    MateRule mates = MateRule::none;
    int32_t current = -1;
    uint64_t reads_from_current = 0;
    uint64_t reads_streamed = 0;  // by get_next_read since the last rewind

    // When set, called by get_next_read on the streaming thread every
    // kProgressStep reads: a progress display looks at reads_streamed. A
    // stage that reads the set's files by other means counts its reads
    // with add_streamed, on the thread that runs the stage.
    static constexpr uint64_t kProgressStep = 4096;
    void (*progress_hook)(void* context, const FileManager& set) = nullptr;
    void* progress_context = nullptr;
    void add_streamed(uint64_t n) {
        const uint64_t before = reads_streamed;
        reads_streamed += n;
        if (progress_hook != nullptr && before / kProgressStep != reads_streamed / kProgressStep)
            progress_hook(progress_context, *this);
    }

    FileManager() = default;

    std::string& get_next_read() override;
    void addFile(const std::string& path);
    void addFile(const std::string& path, const std::string& bvpath);
    void rewind() override;

    ReadPosition position() const override {
        return {static_cast<uint32_t>(current), files[static_cast<size_t>(current)]->get_read_pos()};
    }
    bool marked(ReadPosition at) const override { return vectors[at.file].test_bit(at.read); }
    void mark(ReadPosition at) override { vectors[at.file].set_bit(at.read); }

    void apply_bv_on_files();
    void save_bv(const std::string& folder, const std::string& other_name);
    // The path that save_bv writes for file i.
    std::string bv_path(size_t i, const std::string& folder, const std::string& other_name) const;
    // Under a mate rule: combines the marks of each pair and sets them on
    // both mates. Nothing without a rule; combining twice changes nothing.
    void combine_mates();
    // Under a mate rule, ends the process (one line, status 1) when the set
    // holds an odd number of files ("A" or "B" names the set), or when the
    // two files of a pair hold different numbers of records or, after their
    // boolean vector files, different valid reads.
    void check_mates(const char* set_label) const;

protected:
    void count_streamed() {
        if ((++reads_streamed & (kProgressStep - 1)) == 0 && progress_hook != nullptr)
            progress_hook(progress_context, *this);
    }
    // True when current names no file: before the first file, or past the
    // last one. get_next_read then never touches the file list.
    bool stream_past_end() const;
    // The empty read that ends the stream (also for a set without files).
    std::string& end_of_stream();

private:
    void record_file(const std::string& path, std::unique_ptr<ReadFile> file, bool with_bv);

    std::string empty_read;
};

// The capped set: at most max_reads reads from each file in each pass.
class FileManagerMax : public FileManager {
public:
    explicit FileManagerMax(uint64_t max_reads) : max_reads(max_reads) {}

    std::string& get_next_read() override;
    void rewind() override;

    const uint64_t max_reads;
};
