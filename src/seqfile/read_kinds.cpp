/*
 * Reads sequence records one after another from plain or gzip FASTA and FASTQ input, passes over
 * those whose bit is off, and writes the valid ones to a new file. Construction opens the input,
 * notes the file's identity, counts the records, then rewinds and sets up the bit vector, in that
 * order, as the vector's size is tied to the count. Reading then goes through get_next_read, which
 * steers the kind's read_record and flush_next_read by the shared read_pos, nb_returned and bv.
 * The identity is compared again at rewinds and at the end of a save, so that a changed file stops
 * the run.
 */
#include "read_kinds.h"

#include "base.h"
#include "fastq_grammar.h"
#include "parallel_count.h"
#include "record_writer.h"
#include "verdict_taker.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char* kFastaFormatError = "Error in Fasta format !!\n";

// Takes off one line feed at most: "ACGT\n" gives "ACGT", and a last line without a feed comes
// back as it is. A carriage return stays in the line.
std::string_view without_line_feed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// The feed is added even when the line had none in the file, so a record taken from an
// unterminated end of file can still be followed by another in a saved file.
void append_line(std::string& text, std::string_view line) {
    text.append(line);
    text.push_back('\n');
}

}  // namespace

// ---- common protocol -------------------------------------------------------

std::string& ReadFileCommon::get_next_read() {
    // The position moves on at the start of the next call, not on return, so that between two
    // calls read_pos is the index of the record just returned. tag_current_read and
    // untag_current_read rely on this.
    if (first_read) {
        first_read = false;
    } else {
        ++read_pos;
    }
    data.clear();
    seq.clear();
    // At the end of the stream the input is not read again before a rewind:
    // its buffers (and a compressed file's inflaters) are given back now,
    // so that a set of many files holds those of the one being read only.
    if (nb_returned >= nb_valid) {
        release_input();
        // An empty sequence is the sign of the end for callers; write_valid_records stops on it.
        return seq;
    }
    // With four non-empty records and bits 0 1 0 1, the first call skips record 0 and returns
    // record 1; the second starts at 2, skips it and returns 3. nb_returned is then 2, equal to
    // nb_valid, so a third call ends above without touching the input.
    for (;;) {
        // The bound is tested before the bit, as bv holds nb_reads bits. A skipped record must
        // still be read through, since its length is known only from its text.
        while (read_pos < nb_reads && input_usable() && !bv.test_bit(read_pos)) {
            flush_next_read();
            ++read_pos;
        }
        // The count at open and the records read must agree: a content that
        // ends before a counted record has changed since.
        if (read_pos < nb_reads) {
            if (!input_usable()) die_shorter();
            read_record();
        }
        // This relies on flush_next_read leaving seq empty: when the skipping runs past the last
        // record, nothing is read here, and a leftover sequence would be returned as if valid.
        if (!seq.empty()) {
            ++nb_returned;
            return seq;
        }
        // Either the last record had no sequence or the skipping reached the end. The sum on the
        // left keeps the test right for nb_reads of 0, where nb_reads - 1 would wrap if unsigned.
        if (read_pos + 1 >= nb_reads) {
            release_input();
            return seq;
        }
        if (!input_usable()) {
            // The record at read_pos was read, though empty; the missing one is the next, and the
            // message must name that one.
            ++read_pos;
            die_shorter();
        }
        // A valid record with an empty sequence (a header followed at once by
        // another header) is passed over, not taken for the end of the file:
        // the records after it stay reachable. It is never returned, so
        // nb_returned may stay below nb_valid; the end then comes from
        // read_pos or the input, never from that count.
        data.clear();
        ++read_pos;
    }
}

// read_pos counts from 0 and the message from 1: with read_pos 4 and nb_reads 10 it names record 5
// of the 10.
void ReadFileCommon::die_shorter() const {
    die(fname + ": the file has changed since it was opened: its content ends before record " +
        std::to_string(read_pos + 1) + " of the " + std::to_string(nb_reads) + " counted then\n");
}

void ReadFileCommon::die_unopened(const char* message) const {
    // Saved first, because building the message may itself change errno.
    const int error = errno;
    die(message + fname + ": " + open_failure_cause(fname, error) + "\n");
}

// Expects nb_reads to be set and the input to be used up by the count. The rewind also checks the
// identity, so a file altered during the count is caught here.
void ReadFileCommon::finish_construction(const std::string* bv_path) {
    rewind();
    if (bv_path == nullptr) {
        bv.init_all_true(nb_reads);
    } else {
        bv.read(*bv_path);
        // Bit i stands for record i, so a vector of another length cannot belong to this file.
        if (bv.size != nb_reads)
            die("Number of reads in " + fname + " and boolean vector size are not equal -> quit\n");
    }
    nb_valid = bv.nb_set_bits();
    reset_position();
}

namespace {

// On failure out is left untouched and error holds the errno. stat follows symbolic links, so the
// identity is that of the target, and pointing a link at another file shows as a change.
bool identity_of(const std::string& path, FileIdentity& out, int& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = static_cast<uint64_t>(st.st_size);
    out.seconds = st.st_mtim.tv_sec;
    out.nanoseconds = st.st_mtim.tv_nsec;
    out.change_seconds = st.st_ctim.tv_sec;
    out.change_nanoseconds = st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

void ReadFileCommon::take_identity() {
    int error = 0;
    if (!identity_of(fname, identity, error)) die(read_error_message(fname, error));
}

// The tests run from the most telling cause to the least, and the first that differs is reported:
// a file grown from 1000 to 1200 bytes is reported by its size, though its times moved too. At the
// last comparison only the change time can still differ.
void ReadFileCommon::check_unchanged() const {
    FileIdentity now;
    int error = 0;
    std::string how;
    if (!identity_of(fname, now, error))
        how = std::strerror(error);
    else if (now.device != identity.device || now.inode != identity.inode)
        how = "another file has taken its name";
    else if (now.size != identity.size)
        how = "its size went from " + std::to_string(identity.size) + " to " + std::to_string(now.size) + " bytes";
    else if (now.seconds != identity.seconds || now.nanoseconds != identity.nanoseconds)
        how = "it was written to";
    else if (!(now == identity))
        how = "its change time moved: it was written to in place, or its attributes were changed";
    else
        return;
    die(fname + ": the file has changed since it was opened (" + how + "); the run stops, as its results would be "
                "wrong\n");
}

// The identity comes from the source and not from a new stat, so the copy's checks measure against
// the file as the source first opened it. The records are not counted again.
void ReadFileCommon::take_valid_set(const ReadFileCommon& from) {
    identity = from.identity;
    nb_reads = from.nb_reads;
    bv = from.bv;
    nb_valid = from.nb_valid;
    reset_position();
}

std::string ReadFileCommon::save_path(const std::string& folder, const std::string& other_name) const {
    return result_path(folder, fname, other_name, save_extension());
}

// ---- plain files -----------------------------------------------------------

PlainReadFile::PlainReadFile(const std::string& path, const char* open_message) {
    // Set before the opening, since the failure message and the identity both use fname.
    fname = path;
    if (!input.open(path)) die_unopened(open_message);
    take_identity();
}

// A failed opening does not end the process here: it is reported through opened, and
// copy_if_opened then drops the object and returns null.
PlainReadFile::PlainReadFile(const PlainReadFile& from, bool& opened) : input(kCopyLineBlock) {
    fname = from.fname;
    opened = input.open(fname) && input.same_file(from.input);
    take_valid_set(from);
}

// The check goes by path, so it notices a file that has been replaced under the same name even
// while the open input still refers to the earlier one.
void PlainReadFile::rewind() {
    check_unchanged();
    input.rewind();
    reset_position();
}

void PlainReadFile::save_plain(const std::string& folder, const std::string& other_name, const SaveSettings& how) {
    const std::string path = save_path(folder, other_name);
    // Done before the writer is made, so a changed input stops the run before any output is begun.
    // It also makes the save start at record 0 wherever reading stood; afterwards the position is
    // at the end, and a new pass needs a rewind.
    rewind();
    PlainRecordWriter out(path, how);
    write_valid_records(out);
}

// ---- FastaFile -------------------------------------------------------------

FastaFile::FastaFile(const std::string& path, unsigned threads, NameDigest names)
    : PlainReadFile(path, "Error: Cannot open Fasta File ") {
    count_records(threads, names);
    finish_construction(nullptr);
}

FastaFile::FastaFile(const std::string& path, const std::string& bv_path, unsigned threads, NameDigest names)
    : PlainReadFile(path, "Error: Cannot open Fasta File ") {
    count_records(threads, names);
    finish_construction(&bv_path);
}

// Tries the parallel count by path first; when that returns false, the lines are counted one by
// one through input.
void FastaFile::count_records(unsigned threads, NameDigest names) {
    names_digested = names == NameDigest::take;
    if (names_digested ? count_fasta_records(fname, threads, nb_reads, names_sum)
                       : count_lines_starting_with(fname, '>', threads, nb_reads))
        return;
    names_digest::FastaAccumulator digest;
    // Starts again from zero, whatever the parallel attempt left in nb_reads.
    nb_reads = 0;
    std::string_view line;
    while (input.good()) {
        input.getline(line);
        // Only headers count: ">a", "ACGT", ">b" gives 2. Text ahead of the first header is not
        // refused here but by the first record read.
        if (!line.empty() && line[0] == '>') ++nb_reads;
        if (names_digested) digest.line(line);
    }
    // The last record has no following header to close it, so without this its name would be
    // absent from the sum. With no digest asked for, the sum is 0.
    digest.close();
    names_sum = digest.sum();
}

// For ">r1\nACGT\n\nGGA\n>r2", seq becomes "ACGTGGA" and data ">r1\nACGT\nGGA\n": sequence lines
// are joined in seq but keep their breaks in data.
void FastaFile::read_record() {
    std::string_view line;
    input.getline(line);
    if (line.empty() || line[0] != '>') die(kFastaFormatError);
    append_line(data, line);
    if (!input.good()) return;
    for (;;) {
        // Only peeked at, so that the next record's header stays in the input for the call that
        // reads that record.
        const int next = input.peek();
        if (next == '>' || next == EOF) return;
        input.getline(line);
        if (!line.empty()) {
            seq.append(line);
            append_line(data, line);
        }
        if (!input.good()) return;
    }
}

// Moves the input past one record and leaves seq and data empty. read_pos is not changed here;
// get_next_read advances it itself.
void FastaFile::flush_next_read() {
    data.clear();
    seq.clear();
    std::string_view line;
    if (input.good()) {
        input.getline(line);
        if (line.empty() || line[0] != '>') die(kFastaFormatError);
    }
    while (input.good()) {
        if (input.peek() == '>') break;
        input.getline(line);
    }
}

void FastaFile::save(const std::string& folder, const std::string& other_name, const SaveSettings& how) {
    save_plain(folder, other_name, how);
}

// ---- FastqFile -------------------------------------------------------------

FastqFile::FastqFile(const std::string& path, unsigned threads, NameDigest names)
    : PlainReadFile(path, "Error: Cannot open Fastq File ") {
    count_records(threads, names);
    finish_construction(nullptr);
}

FastqFile::FastqFile(const std::string& path, const std::string& bv_path, unsigned threads, NameDigest names)
    : PlainReadFile(path, "Error: Cannot open Fastq File ") {
    count_records(threads, names);
    finish_construction(&bv_path);
}

void FastqFile::count_records(unsigned threads, NameDigest names) {
    FastqBreak fault;
    // A null pointer tells the counters that no digest is wanted.
    uint64_t* const digest = names == NameDigest::take ? &names_sum : nullptr;
    names_digested = digest != nullptr;
    switch (count_fastq_records(fname, threads, nb_reads, fault, digest)) {
        case SliceCount::counted: return;
        case SliceCount::broken: die_on_fastq_break(fname, fault);
        case SliceCount::unread: break;
    }
    // Reached when the parallel count could not read the file: the same count is made from input,
    // line by line.
    nb_reads = count_fastq_lines(
        [this](std::string_view& line) { return input.getline(line); }, fname, false, digest);
}

// A false result means the content ran out before a record that the count had found.
void FastqFile::read_record() {
    if (!scan_fastq_record([this](std::string_view& line) { return input.getline(line); }, read_pos, fname, true,
                           seq, data))
        die_shorter();
}

void FastqFile::flush_next_read() {
    data.clear();
    seq.clear();
    if (!scan_fastq_record([this](std::string_view& line) { return input.getline(line); }, read_pos, fname, false,
                           seq, data))
        die_shorter();
}

void FastqFile::save(const std::string& folder, const std::string& other_name, const SaveSettings& how) {
    save_plain(folder, other_name, how);
}

// ---- compressed files ------------------------------------------------------

GzReadFile::GzReadFile(const std::string& path, const char* message, unsigned threads)
    : input(GzLineReader::kDefaultBlock, GzLineReader::inflaters_for(threads)), open_message(message) {
    fname = path;
    if (!input.open(path)) die_unopened(open_message);
    take_identity();
}

// Unlike the plain copy, this does not compare the two files at once. The identity taken from the
// source does it later, when save rewinds the copy.
GzReadFile::GzReadFile(const GzReadFile& from, bool& opened)
    : input(kCopyLineBlock, 1, kCopyReadAhead), open_message(from.open_message) {
    fname = from.fname;
    opened = input.open(fname);
    take_valid_set(from);
}

GzReadFile::~GzReadFile() { input.close(); }

void GzReadFile::rewind() {
    // The file is reopened before the check. In the other order, a file put in place between the
    // two steps would be read unnoticed.
    if (!input.open(fname)) die_unopened(open_message);
    check_unchanged();
    reset_position();
}

void GzReadFile::save(const std::string& folder, const std::string& other_name, const SaveSettings& how) {
    const std::string path = save_path(folder, other_name);
    rewind();
    GzRecordWriter out(path, how);
    write_valid_records(out);
}

// ---- GzFastaFile -----------------------------------------------------------

GzFastaFile::GzFastaFile(const std::string& path, unsigned threads, NameDigest names, const ReadJudge* judge)
    : GzReadFile(path, "Error: Cannot open Fasta File ", threads) {
    // The thread count is not passed on, as the base constructor has already used it to choose the
    // input's inflaters.
    count_records(names, judge);
    finish_construction(nullptr);
}

GzFastaFile::GzFastaFile(const std::string& path, const std::string& bv_path, unsigned threads, NameDigest names,
                          const ReadJudge* judge)
    : GzReadFile(path, "Error: Cannot open Fasta File ", threads) {
    count_records(names, judge);
    finish_construction(&bv_path);
}

// One pass over the inflated text gives the count, the name digest and, with a judge, the
// verdicts, so the file need not be inflated again for them.
void GzFastaFile::count_records(NameDigest names, const ReadJudge* judge) {
    // The lines that begin with '>', read whole as a pass reads them (and
    // as the plain kind counts them).
    names_digested = names == NameDigest::take;
    names_digest::FastaAccumulator digest;
    std::unique_ptr<VerdictTaker> verdicts;
    if (judge != nullptr) verdicts = std::make_unique<VerdictTaker>(*judge);
    bool text_before_header = false;
    nb_reads = 0;
    std::string_view line;
    while (input.gets(line, GzLineReader::kWholeLine)) {
        const bool header = !line.empty() && line[0] == '>';
        if (header) ++nb_reads;
        if (names_digested) digest.line(without_line_feed(line));
        if (verdicts == nullptr) continue;
        if (header) {
            // A header closes the record before it. With three records, the second and third
            // headers close records 1 and 2, and the end of the input closes record 3.
            if (nb_reads > 1) verdicts->end_record();
        } else if (nb_reads == 0) {
            // Even a blank line counts here, as read_record also refuses a first line that does
            // not begin with '>'.
            text_before_header = true;
        } else {
            // A sequence may span several lines: "AC" and "GT" are appended in turn and judged as
            // one record when it ends.
            verdicts->append(without_line_feed(line));
        }
    }
    digest.close();
    names_sum = digest.sum();
    if (verdicts == nullptr) return;
    // Text before the first of the records (a file that the probe did not
    // open): a pass stops on it with the format error, in its turn.
    if (nb_reads > 0) text_before_header ? verdicts->drop() : verdicts->end_record();
    verdicts_ = verdicts->finish();
}

// Lines are read whole, however long, and empty lines are left out of the
// record: its data are the bytes the plain kind gives for the same content.
void GzFastaFile::read_record() {
    std::string_view line;
    if (!input.gets(line, GzLineReader::kWholeLine)) return;
    if (line.empty() || line[0] != '>') die(kFastaFormatError);
    append_line(data, without_line_feed(line));
    for (;;) {
        const int next = input.peek();
        if (next == -1 || next == '>') return;
        // The result can be ignored, as the peek has just shown that a byte remains.
        input.gets(line, GzLineReader::kWholeLine);
        line = without_line_feed(line);
        if (line.empty()) continue;
        seq.append(line);
        append_line(data, line);
    }
}

// The sequence lines are read and dropped up to the next header or the end; only the header is
// checked.
void GzFastaFile::flush_next_read() {
    data.clear();
    seq.clear();
    std::string_view line;
    if (!input.gets(line, GzLineReader::kWholeLine)) return;
    if (line.empty() || line[0] != '>') die(kFastaFormatError);
    for (;;) {
        const int next = input.peek();
        if (next == -1 || next == '>') return;
        input.gets(line, GzLineReader::kWholeLine);
    }
}

// ---- GzFastqFile -----------------------------------------------------------

GzFastqFile::GzFastqFile(const std::string& path, unsigned threads, NameDigest names, const ReadJudge* judge)
    : GzReadFile(path, "Error: Cannot open Fastq File ", threads) {
    count_records(names, judge);
    finish_construction(nullptr);
}

GzFastqFile::GzFastqFile(const std::string& path, const std::string& bv_path, unsigned threads, NameDigest names,
                          const ReadJudge* judge)
    : GzReadFile(path, "Error: Cannot open Fastq File ", threads) {
    count_records(names, judge);
    finish_construction(&bv_path);
}

void GzFastqFile::count_records(NameDigest names, const ReadJudge* judge) {
    // The records of the grammar, read as a pass reads them; a break ends
    // the process naming the file.
    uint64_t* const digest = names == NameDigest::take ? &names_sum : nullptr;
    names_digested = digest != nullptr;
    const auto lines = [this](std::string_view& line) { return next_line(line); };
    if (judge == nullptr) {
        nb_reads = count_fastq_lines(lines, fname, true, digest);
        return;
    }
    VerdictTaker verdicts(*judge);
    // Hands over the sequences as they are counted. The parameter seq hides the member of that
    // name, which the count leaves alone.
    nb_reads = count_fastq_lines(lines, fname, true, digest, [&](std::string_view seq) { verdicts.add(seq); });
    verdicts_ = verdicts.finish();
}

// A blank line gives true with an empty view, which keeps it distinct from the end of the input,
// where the result is false.
bool GzFastqFile::next_line(std::string_view& line) {
    // Lines are read whole, however long: a sequence line is never cut into
    // pieces.
    if (!input.gets(line, GzLineReader::kWholeLine)) return false;
    line = without_line_feed(line);
    return true;
}

void GzFastqFile::read_record() {
    if (!scan_fastq_record([this](std::string_view& line) { return next_line(line); }, read_pos, fname, true, seq,
                           data))
        die_shorter();
}

// Runs the same scanner as read_record, so a skipped record also has to be present; if the content
// ends first, the run stops.
void GzFastqFile::flush_next_read() {
    data.clear();
    seq.clear();
    if (!scan_fastq_record([this](std::string_view& line) { return next_line(line); }, read_pos, fname, false, seq,
                           data))
        die_shorter();
}
