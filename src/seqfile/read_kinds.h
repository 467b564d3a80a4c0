// The four kinds of sequence file behind open_sequence_file; their record
// grammars are stated in seqfile.h. Each has a constructor taking the path
// of the sequence file (every record valid) and one taking that path and
// the path of a boolean vector file restricting it.
#pragma once

#include "line_reader.h"
#include "seqfile.h"

#include <string>

// Why the path could not be opened as an input (error: the errno of the
// failed opening): the system's reason, or what the path is instead of a
// regular file; the cause a probe gives.
std::string open_failure_cause(const std::string& path, int error);

// A file as stat finds it at its path.
struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;                // modification time
    int64_t change_seconds = 0, change_nanoseconds = 0;  // change time
    bool operator==(const FileIdentity&) const = default;
};

// What the four kinds share: the reading protocol of get_next_read, the bit
// operations and the vector file operations. A kind supplies the input
// (input_usable, read_record, flush_next_read, rewind) and save.
class ReadFileCommon : public ReadFile {
public:
    std::string& get_next_read() override;
    const std::string& get_data() const override { return data; }
    void tag_current_read() override { bv.set_bit(read_pos); }
    void untag_current_read() override { bv.clear_bit(read_pos); }
    void save_bv(const std::string& path) override { bv.print(path); }
    void save_bv() override { bv.print(fname + ".bv"); }
    void tag(const uint64_t& i) override { bv.set_bit(i); }
    void untag(const uint64_t& i) override { bv.clear_bit(i); }
    void set_bv_comment(const std::string& text) override { bv.comment = text; }
    // The read file's result_path, with the kind's extension.
    std::string save_path(const std::string& folder, const std::string& other_name) const override;

protected:
    // True while records can still be read from the input.
    virtual bool input_usable() = 0;
    // Reads the record at the input position into seq and data (both empty
    // on entry); the input is usable.
    virtual void read_record() = 0;
    // Gives back the buffers of the input, which is not read again before
    // the next rewind.
    virtual void release_input() = 0;

    // The content ended before record read_pos, which the count at open
    // found: the file has changed since.
    [[noreturn]] void die_shorter() const;
    // The input could not be opened (errno says why): message, the path and
    // the cause.
    [[noreturn]] void die_unopened(const char* message) const;

    // Constructor steps after counting: rewind, then the valid set (all
    // records, or the vector file, whose size must equal nb_reads).
    void finish_construction(const std::string* bv_path);
    // A saving copy's state: the count, the valid set and a fresh position.
    void take_valid_set(const ReadFileCommon& from);
    // The buffers of a saving copy: its line block, and the blocks that its
    // one inflater keeps ready.
    static constexpr size_t kCopyLineBlock = size_t{256} << 10;
    static constexpr size_t kCopyReadAhead = size_t{1} << 20;
    template <class Kind>
    static std::unique_ptr<ReadFile> copy_if_opened(const Kind& from) {
        bool opened = false;
        std::unique_ptr<Kind> copy(new Kind(from, opened));
        if (!opened) return nullptr;
        return copy;
    }
    // The extension of the kind's read file: ".fa", ".fq", ".fa.gz", ".fq.gz".
    virtual const char* save_extension() const = 0;
    void reset_position() {
        read_pos = 0;
        nb_returned = 0;
        first_read = true;
    }
    // Saving protocol after the rewind and the opening of the output: the
    // data of every valid record, in file order, then the checked close.
    template <class Writer>
    void write_valid_records(Writer& out) {
        for (;;) {
            const std::string& read = get_next_read();
            if (read.empty()) break;
            out.write(get_data());
        }
        check_unchanged();  // a read file of an input changed meanwhile never appears
        out.close();
    }

    // The file as it was when opened: device, inode, size, modification and
    // change times, taken before the count. A change found at a later
    // opening (each rewind), where a stream of the file ends, or at the end
    // of a read file stops the run: a vector or read file of a changed input
    // would be wrong. The change time is what a rewrite in place that keeps
    // the size and sets the modification time back (cp -p, rsync -t
    // --inplace) cannot set back.
    void take_identity();
    FileIdentity identity;

public:
    void check_unchanged() const override;
};

// A plain file read through LineReader, which gives it the states of a
// buffered input stream; rewind clears them and seeks to byte 0.
class PlainReadFile : public ReadFileCommon {
public:
    void rewind() override;

protected:
    PlainReadFile(const std::string& path, const char* open_message);
    // A saving copy: opened is false unless it reads the same file.
    PlainReadFile(const PlainReadFile& from, bool& opened);
    bool input_usable() override { return input.good(); }
    void release_input() override { input.release(); }
    void save_plain(const std::string& folder, const std::string& other_name, const SaveSettings& how);

    LineReader input;
};

// A gzip file read through GzLineReader; rewind closes and reopens it.
class GzReadFile : public ReadFileCommon {
public:
    ~GzReadFile() override;
    void rewind() override;
    // Writes the valid records as blocked gzip at the level of how.
    void save(const std::string& folder, const std::string& other_name, const SaveSettings& how) override;
    // Whether the input holds buffers (or inflaters) now.
    bool input_buffered() const { return input.buffered(); }
    // The access points found when the file was counted.
    const GzipIndex& access_points() const { return input.index(); }

protected:
    // threads: of the reading (see GzLineReader::inflaters_for).
    GzReadFile(const std::string& path, const char* open_message, unsigned threads);
    // A saving copy: opened is false when the path cannot be opened again.
    GzReadFile(const GzReadFile& from, bool& opened);
    bool input_usable() override { return !input.past_end(); }
    void release_input() override { input.release(); }

    GzLineReader input;
    const char* open_message;
};

class FastaFile final : public PlainReadFile {
public:
    // threads: how many may count it and inflate it at once; names: whether
    // the count digests the records' names.
    FastaFile(const std::string& path, unsigned threads, NameDigest names = NameDigest::skip);
    FastaFile(const std::string& path, const std::string& bv_path, unsigned threads,
              NameDigest names = NameDigest::skip);

    void flush_next_read() override;
    void save(const std::string& folder, const std::string& other_name, const SaveSettings& how) override;
    std::unique_ptr<ReadFile> saving_copy() const override { return copy_if_opened(*this); }

private:
    friend class ReadFileCommon;
    FastaFile(const FastaFile& from, bool& opened) : PlainReadFile(from, opened) {}
    const char* save_extension() const override { return ".fa"; }
    void count_records(unsigned threads, NameDigest names);
    void read_record() override;
};

class FastqFile final : public PlainReadFile {
public:
    // threads: how many may count it and inflate it at once; names: whether
    // the count digests the records' names.
    FastqFile(const std::string& path, unsigned threads, NameDigest names = NameDigest::skip);
    FastqFile(const std::string& path, const std::string& bv_path, unsigned threads,
              NameDigest names = NameDigest::skip);

    void flush_next_read() override;
    void save(const std::string& folder, const std::string& other_name, const SaveSettings& how) override;
    std::unique_ptr<ReadFile> saving_copy() const override { return copy_if_opened(*this); }

private:
    friend class ReadFileCommon;
    FastqFile(const FastqFile& from, bool& opened) : PlainReadFile(from, opened) {}
    const char* save_extension() const override { return ".fq"; }
    void count_records(unsigned threads, NameDigest names);
    void read_record() override;
};

class GzFastaFile final : public GzReadFile {
public:
    // threads: how many may count it and inflate it at once; names: whether
    // the count digests the records' names; judge: when given, the count
    // takes its verdicts (ReadFile::verdicts).
    GzFastaFile(const std::string& path, unsigned threads, NameDigest names = NameDigest::skip,
                const ReadJudge* judge = nullptr);
    GzFastaFile(const std::string& path, const std::string& bv_path, unsigned threads,
                NameDigest names = NameDigest::skip, const ReadJudge* judge = nullptr);

    void flush_next_read() override;
    std::unique_ptr<ReadFile> saving_copy() const override { return copy_if_opened(*this); }

private:
    friend class ReadFileCommon;
    GzFastaFile(const GzFastaFile& from, bool& opened) : GzReadFile(from, opened) {}
    const char* save_extension() const override { return ".fa.gz"; }
    void count_records(NameDigest names, const ReadJudge* judge);
    void read_record() override;
};

class GzFastqFile final : public GzReadFile {
public:
    // threads: how many may count it and inflate it at once; names: whether
    // the count digests the records' names; judge: when given, the count
    // takes its verdicts (ReadFile::verdicts).
    GzFastqFile(const std::string& path, unsigned threads, NameDigest names = NameDigest::skip,
                const ReadJudge* judge = nullptr);
    GzFastqFile(const std::string& path, const std::string& bv_path, unsigned threads,
                NameDigest names = NameDigest::skip, const ReadJudge* judge = nullptr);

    void flush_next_read() override;
    std::unique_ptr<ReadFile> saving_copy() const override { return copy_if_opened(*this); }

private:
    friend class ReadFileCommon;
    GzFastqFile(const GzFastqFile& from, bool& opened) : GzReadFile(from, opened) {}
    const char* save_extension() const override { return ".fq.gz"; }
    void count_records(NameDigest names, const ReadJudge* judge);
    void read_record() override;
    // The next line, whole, without its line feed; false at the end.
    bool next_line(std::string_view& line);
};
