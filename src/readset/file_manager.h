// FileManager: one read set, its files read as one stream of reads, and the
// stages of a run over it.
//
// path(i), file(i) and marks(i) refer to the same file. marks(i) holds the
// marks of the current stage for file i (bit j = read j of that file passed)
// and has the size of the file's own vector; between stages every mark
// vector is all zero. A file's kind is chosen from the first byte of its
// content: '@' FASTQ, '>' FASTA, looked for plainly and then through zlib.
//
// Stages. A stage (the filter, a pass of compare) streams the set and marks
// reads; one call of the set ends it, and that call alone decides in which
// order the marks are combined, handed on, saved and applied: keep_marked
// (the marks become the valid reads) or end_pass (the marks are a result).
// The state is the set's own; a stage sees it through the stream, the marks
// and these calls only.
//
// Mates: with a rule other than none, the files pair up in the order the set
// holds them (files 0 and 1, 2 and 3, ...): read j of one file is the mate of
// read j of the other. The end of every stage first combines the marks of
// every pair (either: a read stays if it or its mate is marked; both: only
// if both are) and sets the result on both mates, so the two files of a pair
// keep the same valid reads, record for record. check_mates refuses a set
// whose files cannot pair up that way.
//
// Opening. addFile opens (probes, counts, restricts) a file in the calling
// thread. OrderedOpen opens a list of files a few at once and hands them
// back in the order of the list, each with the failure that addFile would
// have ended on, so that a run adds them in that order and meets every
// failure at the same point as when it opens them one after another.
#pragma once

#include "boolean_vector.h"
#include "kmer.h"
#include "seqfile.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class MateRule { none, either, both };

// A file opened for a set as addFile opens it, or the message with which
// addFile ends the process on it.
struct OpenedFile {
    std::string path;
    bool with_bv = false;
    std::unique_ptr<ReadFile> file;  // null when failure is set
    std::string failure;
};

// One input file of a set and its boolean vector file (empty: none).
struct InputFile {
    std::string path;
    std::string bv_path;
};

// Opens the files in the background, up to `parallel` at once, each with
// `threads` reading threads, digesting their names as `names` says; take
// gives them in the order of the list, a failure as its message. With fewer
// than 2 at once, take opens each file itself, in the calling thread.
class OrderedOpen {
public:
    // judge: when given, the compressed files take its verdicts as they are
    // counted; it must outlive the files.
    OrderedOpen(std::vector<InputFile> files, unsigned parallel, unsigned threads, NameDigest names,
                const ReadJudge* judge = nullptr);
    OrderedOpen(const OrderedOpen&) = delete;
    OrderedOpen& operator=(const OrderedOpen&) = delete;
    // Waits for the files being opened; what was not taken is closed.
    ~OrderedOpen();

    // The next file of the list; waits until it is opened. Memory refused
    // to its opening is thrown here as std::bad_alloc.
    OpenedFile take();

private:
    struct Slot {
        OpenedFile opened;
        bool done = false;           // guarded by mutex_
        bool out_of_memory = false;  // written before done is set
    };
    void work();
    void open_slot(size_t i);

    const std::vector<InputFile> files_;
    const unsigned threads_;
    const NameDigest names_;
    const ReadJudge* const judge_;
    std::vector<Slot> slots_;  // slot i: taken by one worker, then by take
    size_t next_taken_ = 0;    // calling thread only
    std::mutex mutex_;
    std::condition_variable done_;
    size_t next_opened_ = 0;  // guarded by mutex_
    bool stop_ = false;       // guarded by mutex_
    std::vector<std::thread> workers_;
};

class FileManager : public ReadStream {
public:
    // Every read of each file in each pass, or at most max_reads of each.
    static constexpr uint64_t kAllReads = UINT64_MAX;
    // reading_threads: how many may count a file of the set and inflate it
    // at once.
    explicit FileManager(MateRule mates = MateRule::none, uint64_t max_reads = kAllReads, unsigned reading_threads = 1)
        : mates_(mates), max_reads_(max_reads), reading_threads_(reading_threads) {}

    // ---- Building ----------------------------------------------------------
    // A file that cannot be opened or recognised ends the run with its cause.
    void addFile(const std::string& path);
    void addFile(const std::string& path, const std::string& bvpath);
    // A file opened by other means joins the set as addFile(path) would.
    void add_opened(const std::string& path, std::unique_ptr<ReadFile> file);
    // A file opened for the set (OrderedOpen), with its form; ends the
    // process with its failure, if any.
    void add_opened(OpenedFile&& opened);
    // Under a mate rule, ends the process (one line, status 1) when the set
    // holds an odd number of files ("A" or "B" names the set), or when the
    // two files of a pair hold different numbers of records or, after their
    // boolean vector files, different valid reads, or when the mate names
    // (seqfile.h) of their valid reads differ. The names are compared by
    // the digests the files took when counted; only when these differ, or
    // a file has none, are both files read again side by side, to find the
    // first record that differs.
    void check_mates(const char* set_label) const;
    // Whether files opened for this set should digest their names: under a
    // mate rule.
    NameDigest names_to_digest() const { return mates_ == MateRule::none ? NameDigest::skip : NameDigest::take; }
    // The set's name is the base names of its files as they join (see
    // addFile); a name the user gives the set replaces it, once the files
    // are added.
    void give_name(std::string name) { name_ = std::move(name); }

    // ---- What the set holds ------------------------------------------------
    const std::string& name() const { return name_; }
    const std::vector<std::string>& paths() const { return paths_; }
    size_t nb_files() const { return files_.size(); }
    ReadFile& file(size_t i) { return *files_[i]; }
    const ReadFile& file(size_t i) const { return *files_[i]; }
    const BooleanVector& marks(size_t i) const { return vectors_[i]; }
    MateRule mates() const { return mates_; }
    uint64_t nb_valid_reads() const;
    // The path that end_pass writes as the vector file of file i.
    std::string bv_path(size_t i, const std::string& folder, const std::string& other_name) const;

    // ---- The stream (ReadStream) -------------------------------------------
    std::string& get_next_read() override;
    void rewind() override;
    ReadPosition position() const override {
        return {static_cast<uint32_t>(current_), files_[static_cast<size_t>(current_)]->get_read_pos()};
    }
    bool marked(ReadPosition at) const override { return vectors_[at.file].test_bit(at.read); }
    void mark(ReadPosition at) override { vectors_[at.file].set_bit(at.read); }
    // The file being streamed (-1 before the first, nb_files() past the
    // last) and the reads it has given in this stream.
    int32_t current_file() const { return current_; }
    uint64_t reads_from_current() const { return reads_from_current_; }

    // ---- Progress ----------------------------------------------------------
    // When set, hook(context, set) is called by get_next_read on the
    // streaming thread every kProgressStep reads: a progress display looks
    // at reads_streamed. A stage that reads the set's files by other means
    // counts its reads with add_streamed, on the thread that runs the stage.
    static constexpr uint64_t kProgressStep = 4096;
    using ProgressHook = void (*)(void* context, const FileManager& set);
    void set_progress_hook(ProgressHook hook, void* context) {
        progress_hook_ = hook;
        progress_context_ = context;
    }
    uint64_t reads_streamed() const { return reads_streamed_; }  // since the last rewind
    void add_streamed(uint64_t n) {
        const uint64_t before = reads_streamed_;
        reads_streamed_ += n;
        if (progress_hook_ != nullptr && before / kProgressStep != reads_streamed_ / kProgressStep)
            progress_hook_(progress_context_, *this);
    }

    // ---- A stage without a stream ------------------------------------------
    // Marks what a stage would mark by streaming the set and marking every
    // read that judge passes, from the verdicts of judge that the files took
    // at open (ReadFile::verdicts), without reading them: false, with nothing
    // marked, unless every file holds such verdicts. passed: the reads
    // marked. The set must be rewound; it stays so, and the stage ends as a
    // streamed one does.
    bool mark_by_verdicts(const ReadJudge& judge, uint64_t& passed);

    // ---- The ends of stages ------------------------------------------------
    // The end of a stage whose marks become the set's reads (the filter;
    // pass 1, where B keeps the reads found): the marks of mates combined,
    // made the valid reads of the files and cleared; the stream rewound.
    void keep_marked();

    // The end of a pass whose marks are a result (pass 2 for A, pass 3 for
    // B), always in this order:
    //   1. the marks of mates combined, so that nothing after sees one
    //      mate's marks alone;
    //   2. on_final(*this), when given: the marks are final, and the read
    //      files may begin from them (their writers copy the marks) before
    //      anything of the pass is written;
    //   3. the marks written as the vector files, bv_path(i, folder,
    //      other_name), each commented "<file> in <other_name>" (with a
    //      batch, added to it: they appear with the batch's other results);
    //   4. with narrow, the marks made the files' valid reads (the next pass
    //      searches only them) and cleared, and the stream rewound; without,
    //      the files keep their reads and the marks stay (no pass follows).
    // Returns the marks of each file, counted between 3 and 4.
    struct PassEnd {
        std::string folder;
        std::string other_name;
        bool narrow = true;
        std::function<void(const FileManager&)> on_final;
        ResultBatch* batch = nullptr;
    };
    std::vector<uint64_t> end_pass(const PassEnd& end);

    // ---- A sample of the set ----------------------------------------------
    // Keeps a seeded random sample of `reads` of the set's valid reads and
    // makes the others invalid, as a restriction would; a set of `reads` or
    // fewer is left as it is. The set is taken as one list of its valid
    // reads, file after file in the set's order, and the sample is drawn by
    // selection sampling over that list with one stream of numbers from
    // seed: so it depends on the seed and on that list only, neither on the
    // threads nor on how the reads are split into files. Under a mate rule
    // the units are pairs (the valid reads of each pair's first file, with
    // their mates): reads / 2 of them are kept, both mates of each. Ends as
    // keep_marked does (marks applied, stream rewound); the set must hold
    // no marks. Returns the valid reads left.
    uint64_t sample(uint64_t reads, uint64_t seed);

    // The valid reads of every file as they are now, and the set given them
    // back (a set searched again from the same reads), rewound.
    std::vector<BooleanVector> valid_reads() const;
    void restore_valid_reads(const std::vector<BooleanVector>& valid);

private:
    void count_streamed() {
        if ((++reads_streamed_ & (kProgressStep - 1)) == 0 && progress_hook_ != nullptr)
            progress_hook_(progress_context_, *this);
    }
    // True when current_ names no file: before the first file, or past the
    // last one. get_next_read then never touches the file list.
    bool stream_past_end() const;
    // The next read of the current file, empty once it has given max_reads_.
    std::string& next_of_current();
    // The empty read that ends the stream (also for a set without files).
    std::string& end_of_stream();
    void record_file(const std::string& path, std::unique_ptr<ReadFile> file, bool with_bv);
    // Under a mate rule: combines the marks of each pair and sets them on
    // both mates. Nothing without a rule; combining twice changes nothing.
    void combine_mates();
    void apply_marks();  // the marks made the valid reads, and cleared

    std::string name_;
    std::vector<std::string> paths_;
    std::vector<std::unique_ptr<ReadFile>> files_;
    std::vector<BooleanVector> vectors_;
    const MateRule mates_;
    // The names of the mates read once: a --b-sets run checks set A with
    // every pair.
    mutable bool mate_names_checked_ = false;
    const uint64_t max_reads_;
    const unsigned reading_threads_;
    int32_t current_ = -1;
    uint64_t reads_from_current_ = 0;
    uint64_t reads_streamed_ = 0;
    ProgressHook progress_hook_ = nullptr;
    void* progress_context_ = nullptr;
    std::string empty_read_;
};

// The capped set: at most max_reads reads from each file in each pass (0:
// every file delivers nothing).
class FileManagerMax : public FileManager {
public:
    explicit FileManagerMax(uint64_t max_reads, MateRule mates = MateRule::none) : FileManager(mates, max_reads) {}
};
