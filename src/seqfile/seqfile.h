// seqfile: sequence files of reads (FASTA or FASTQ, plain or gzip), opened
// by their content, streamed read by read and written back.
//
// A file counts its records when it is opened and keeps the set of valid
// reads as a BooleanVector with one bit per record (bit i = record i, zero
// based, in file order). get_next_read streams the sequences of the valid
// records in file order and returns an empty string at the end; read_pos is
// then the index of the record returned last. The text of the current record
// (its lines, each ended by one line feed) is in data, which save writes back.
//
// Kind. probe_sequence_file looks at the first byte of the file as stored:
// '>' FASTA, '@' FASTQ; a file that begins with the gzip magic bytes is
// looked at through zlib, and a kind found that way is the compressed one.
// Anything else is refused with its cause, named where it is known (another
// compression, gzip twice, a byte-order mark, a blank first line): no input
// is ever passed over. Only a regular file is opened, so no probe waits on a
// FIFO or reads a folder.
//
// Record grammars (record i is the i-th record of the file, zero based):
//   FastaFile    a line starting '>' and the lines up to the next such line;
//                seq = its non-empty lines joined; data = header and the
//                non-empty lines, each + '\n'. Lines: bytes up to '\n', any
//                length, CR and NUL ordinary bytes.
//   GzFastaFile  the same over gzip content, but lines are read in pieces of
//                at most 1,048,575 bytes (each piece a line of its own), and
//                empty lines stay in data; NUL is an ordinary byte here too.
//   FastqFile,   four lines read by their structure (fastq_grammar.h):
//   GzFastqFile  a header beginning '@', the sequence, a separator beginning
//                '+', a quality of the sequence's length; empty lines where a
//                header is due belong to no record; any other break stops
//                with the file and the record. Both read each line whole, CR
//                and NUL ordinary bytes.
// A FASTA record whose sequence is empty is passed over: it is never handed
// out, and the stream goes on with the next valid record.
//
// Verdicts. A compressed file given a ReadJudge at open judges the sequence
// of every record while it is counted (its one serial inflation) and keeps
// one verdict per record, so that the read filter needs not inflate it
// again; mark_by_verdicts then gives what a stream of the file would hand
// out, from the verdicts alone.
#pragma once

#include "base.h"
#include "boolean_vector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DeflatePool;
class ResultHold;

// The libdeflate level of the compressed read files when the run names none
// (FASTQ and FASTA alike): about 1.04 times the size of one zlib stream at
// level 6 of the same text, for a third of level 6's processor time.
constexpr int kDefaultDeflateLevel = 4;

// How save writes a read file. The caller decides it for each call: nothing
// else (no setting of the thread or of the process) changes it.
struct SaveSettings {
    // Deflates the blocks of a compressed read file; null: the calling
    // thread deflates them. The pool must outlive the call.
    DeflatePool* pool = nullptr;
    // When not 0, bounds the blocks that the file has in the pool at once.
    size_t window = 0;
    // Null: the read file is renamed over its name once complete. Otherwise
    // it is closed, checked, and handed to the hold, which renames it later.
    ResultHold* hold = nullptr;
    int level = kDefaultDeflateLevel;  // of a compressed read file, 1 to 12
};

// The name that two mates share, from the header line of a record (its
// text from the '@' or '>' on; a line feed may end it): the first word,
// after the '@' or '>', up to a blank, a tab, a carriage return or the line
// end, less a trailing "/1" or "/2" (the old Illumina form) or ".1" or ".2"
// (the SRA's, SRR001.7.1 and SRR001.7.2). Illumina's "1:N:0:..." comment of
// the mates comes after the first blank, so it is not part of it.
std::string_view mate_name(std::string_view header);

// The read filter's rule on one sequence, as a compressed file applies it
// while it is counted at open, when it is given one: the filter implements
// it, and the file only keeps what it says, one verdict per record.
class ReadJudge {
public:
    enum Verdict : uint8_t {
        fail,
        pass,
        // Deciding it would end the run (a byte the rule refuses): the
        // filter must meet the read in its own stream, in its turn.
        undecided,
    };
    virtual Verdict judge(std::string_view sequence) const = 0;

protected:
    ~ReadJudge() = default;
};

// The verdicts of one judge on every record of a file, in record order,
// and which records have an empty sequence (a stream passes them over and
// the judge never sees them).
class RecordVerdicts {
public:
    explicit RecordVerdicts(const ReadJudge& by) : by_(&by) {}
    const ReadJudge& judge() const { return *by_; }

    void add(bool passes, bool empty) {
        if ((size_ & 63) == 0) {
            passes_.push_back(0);
            empty_.push_back(0);
        }
        passes_.back() |= uint64_t{passes} << (size_ & 63);
        empty_.back() |= uint64_t{empty} << (size_ & 63);
        ++size_;
    }
    uint64_t size() const { return size_; }
    bool passes(uint64_t i) const { return (passes_[i >> 6] >> (i & 63)) & 1; }
    bool empty(uint64_t i) const { return (empty_[i >> 6] >> (i & 63)) & 1; }

private:
    const ReadJudge* by_;
    std::vector<uint64_t> passes_, empty_;  // bit i & 63 of word i >> 6: record i
    uint64_t size_ = 0;
};

class ReadFile {
public:
    virtual ~ReadFile();

    virtual std::string& get_next_read() = 0;
    virtual const std::string& get_data() const = 0;
    virtual void flush_next_read() = 0;
    virtual void tag_current_read() = 0;
    virtual void untag_current_read() = 0;
    virtual void rewind() = 0;
    virtual void save_bv(const std::string& path) = 0;
    virtual void save_bv() = 0;
    virtual void save(const std::string& folder, const std::string& other_name, const SaveSettings& how) = 0;
    virtual const uint64_t& get_nb_reads() const { return nb_reads; }
    virtual const uint64_t& get_read_pos() const { return read_pos; }
    virtual void tag(const uint64_t& i) = 0;
    virtual void untag(const uint64_t& i) = 0;
    virtual void set_bv_comment(const std::string& text) = 0;
    virtual const BooleanVector& get_bv() const { return bv; }
    virtual uint64_t nb_valid_reads() const { return nb_valid; }
    virtual const std::string& get_fname() const { return fname; }
    virtual void apply_bv(const BooleanVector& vector);
    // The path that save(folder, other_name, ...) writes, so that a run can check
    // every result path before it writes any.
    virtual std::string save_path(const std::string& folder, const std::string& other_name) const = 0;
    // A second reader of this file, for writing its read file in another
    // thread while this object goes on being read: it holds the valid set
    // as it is now, so its save writes what this file's save would write
    // now. It counts nothing and reads with small buffers and one inflater.
    // Null when the file cannot be opened again as the same file (and for
    // a kind that makes none): its own save then writes it, later.
    virtual std::unique_ptr<ReadFile> saving_copy() const { return nullptr; }
    // Ends the process, naming the file and the change, when the file at the
    // path is no longer the one opened as it was then (device, inode, size,
    // modification and change times): what was read of it may mix two
    // contents. Called where a reading of it ends; the kinds check it at
    // each rewind and before a read file appears too.
    virtual void check_unchanged() const {}
    // The digest of the mate names of all the file's records, in order,
    // each with whether its sequence is empty, taken when the file was
    // counted (asked for with NameDigest::take): two files
    // whose lists differ have equal digests with a chance of about 2^-60.
    // False when none was taken.
    bool names_digest(uint64_t& digest) const {
        digest = names_sum;
        return names_digested;
    }
    // The verdicts that the judge given at open took on every record while
    // the file was counted; null when none were taken (no judge given, a
    // plain kind, or a record the judge left undecided).
    const RecordVerdicts* verdicts() const { return verdicts_.get(); }
    // The reads that get_next_read would hand out from here to the end of
    // the stream, found from the verdicts without reading the file: the valid
    // records whose sequence is not empty, in file order, at most max_reads
    // of them. Those that pass are set in marks (one bit per record); returns
    // how many were handed out, and passed the count of those set. Needs
    // verdicts and a rewound file.
    uint64_t mark_by_verdicts(BooleanVector& marks, uint64_t max_reads, uint64_t& passed) const;

protected:
    std::string fname;
    std::string data;
    std::string seq;
    uint64_t nb_valid = 0;
    uint64_t nb_returned = 0;
    uint64_t read_pos = 0;
    uint64_t nb_reads = 0;
    BooleanVector bv;
    bool first_read = true;
    uint64_t names_sum = 0;
    bool names_digested = false;
    std::unique_ptr<RecordVerdicts> verdicts_;
};

// What probe_sequence_file found at a path: a kind to open, or the cause
// that the file cannot be used. An empty file (or gzip file whose content is
// empty) holds no record and is opened like any other; as no byte names its
// kind, its name does: FASTQ when it ends in .fq or .fastq (before a .gz).
struct FileProbe {
    enum Outcome {
        plain,       // the stored first byte names the kind
        compressed,  // gzip, and the first byte of its content names it
        refused,     // missing, unreadable, not a regular file, or no kind
    };
    Outcome outcome = refused;
    bool fastq = false;  // plain and compressed: FASTQ, else FASTA
    // For refused: the cause, as the line "path: cause" ends, such as "No
    // such file or directory" or "bzip2-compressed; morvane reads ...".
    std::string cause;
};
FileProbe probe_sequence_file(const std::string& path);

// Whether the count at open also digests the records' names (see
// ReadFile::names_digest): a run whose mates are paired asks for it.
enum class NameDigest { skip, take };

// The file of the kind the probe found (outcome plain or compressed), every
// record valid, or restricted by the boolean vector file at bv_path.
// threads: how many may count the file and inflate it at once. judge: when
// given, a compressed file takes its verdicts while it is counted (see
// ReadFile::verdicts); it must outlive the file.
std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe, unsigned threads,
                                             NameDigest names = NameDigest::skip, const ReadJudge* judge = nullptr);
std::unique_ptr<ReadFile> open_sequence_file(const std::string& path, const FileProbe& probe,
                                             const std::string& bv_path, unsigned threads,
                                             NameDigest names = NameDigest::skip, const ReadJudge* judge = nullptr);

// Read files that must not appear yet: a save given a hold closes its
// result, checked, and hands it over instead of renaming it over its name;
// publish renames them later, from any thread, and what is still held when
// the hold goes is removed. Once stop has been called, every write of a save
// given this hold fails, so that a writer can be ended early.
class ResultHold {
public:
    ResultHold() = default;
    ResultHold(const ResultHold&) = delete;
    ResultHold& operator=(const ResultHold&) = delete;

    void take(ResultFile&& file, std::string failure);
    // Renames what is held, in the order it was taken; false, with the
    // writer's failure message, at the first rename that fails.
    bool publish(std::string& failure);
    // Hands what is held to batch, in the order it was taken, instead.
    void pass_to(ResultBatch& batch);
    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    std::vector<std::pair<ResultFile, std::string>> held_;
    std::atomic<bool> stopped_{false};
};
