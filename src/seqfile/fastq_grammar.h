// The record grammar of FASTQ, line by line, shared by every path that
// counts or reads FASTQ records (the serial and the sliced counts at open,
// the compressed count, the reading and skipping of a pass), so that a count
// at open and the reads of a pass always agree.
//
// A record is four lines: a header beginning with '@', the sequence (any
// bytes, possibly empty), a separator beginning with '+', and a quality line
// of exactly the sequence's length (a carriage return before the line feed
// counts on both lines). An empty sequence with an empty quality is a read of
// length 0. Empty lines where a header is due belong to no record. The last
// line may lack its line feed; so a content that ends right after the
// separator of a read of length 0 ends with its (empty) quality line.
// Anything else is a break, reported with the file and the record (counted
// from 1): a header without '@', a separator without '+', a quality of
// another length, or a content that ends inside a record.
#pragma once

#include "read_names.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct FastqBreak {
    enum Kind { none, header, separator, quality, cut_short };
    Kind kind = none;
    uint64_t record = 0;        // counted from 1
    unsigned char first = 0;    // header, separator: the first byte of the line
    bool empty_line = false;    // header, separator: the line was empty
    size_t sequence_length = 0; // quality, cut_short
    size_t quality_length = 0;  // quality
    int lines = 0;              // cut_short: lines of the record read (1-3)
};

// "path, record N: what is wrong\n", and the die with that message.
std::string fastq_break_message(const std::string& path, const FastqBreak& fault);
[[noreturn]] void die_on_fastq_break(const std::string& path, const FastqBreak& fault);
// The same for a break of that kind found on the line text.
[[noreturn]] void die_on_fastq_line(const std::string& path, FastqBreak fault, FastqBreak::Kind kind,
                                    std::string_view text);

// The two tests of a line's first byte; the quality test is its length.
inline bool fastq_header_line(std::string_view text) { return !text.empty() && text[0] == '@'; }
inline bool fastq_separator_line(std::string_view text) { return !text.empty() && text[0] == '+'; }

class FastqScanner {
public:
    enum Role : uint8_t { header, sequence, separator, quality };
    enum Step : uint8_t { more, record, fault };
    // Unknown: the sequence line came before the scanner started (a slice
    // of a file entered after it); the first quality length is then kept
    // for the caller to check.
    static constexpr size_t kUnknown = SIZE_MAX;

    // Before the line of role `at` of the record numbered first_record + 1;
    // with digest_names, the names of the records read are digested (see
    // read_names.h), the first one read at index 0.
    explicit FastqScanner(uint64_t first_record = 0, Role at = header, bool digest_names = false)
        : role_(at),
          digest_(digest_names),
          records_(first_record),
          sequence_length_(at == header || at == sequence ? 0 : kUnknown) {}

    Role role() const { return role_; }
    // Complete records so far, first_record included.
    uint64_t records() const { return records_; }
    size_t sequence_length() const { return sequence_length_; }
    const FastqBreak& fault_found() const { return fault_; }
    // The length of the first quality line met while the sequence length was
    // unknown, or kUnknown.
    size_t first_unchecked_quality() const { return unchecked_quality_; }
    // The digest of the names read, when asked for.
    const names_digest::Accumulator& names() const { return names_; }

    // One line, without its line feed. record: it ended a record; fault: a
    // break (fault_found() says which), and the scanner must not be fed again.
    Step line(std::string_view text) {
        switch (role_) {
            case header:
                if (text.empty()) return more;
                if (!fastq_header_line(text)) return broken(FastqBreak::header, text);
                if (digest_) names_.header(text);
                role_ = sequence;
                return more;
            case sequence:
                sequence_length_ = text.size();
                if (digest_) names_.sequence(text);
                role_ = separator;
                return more;
            case separator:
                if (!fastq_separator_line(text)) return broken(FastqBreak::separator, text);
                role_ = quality;
                return more;
            case quality:
                if (sequence_length_ == kUnknown) {
                    if (unchecked_quality_ == kUnknown) unchecked_quality_ = text.size();
                } else if (text.size() != sequence_length_) {
                    fault_.quality_length = text.size();
                    return broken(FastqBreak::quality, text);
                }
                role_ = header;
                ++records_;
                if (digest_) names_.record_done();
                return record;
        }
        return more;
    }

    // The end of the content: more when it ends between records, record when
    // it completes a read of length 0 whose empty quality line is the last.
    Step end() {
        if (role_ == header) return more;
        if (role_ == quality && sequence_length_ == 0) {
            role_ = header;
            ++records_;
            if (digest_) names_.record_done();
            return record;
        }
        fault_.kind = FastqBreak::cut_short;
        fault_.record = records_ + 1;
        fault_.lines = static_cast<int>(role_);
        fault_.sequence_length = sequence_length_;
        return fault;
    }

private:
    Step broken(FastqBreak::Kind kind, std::string_view text) {
        fault_.kind = kind;
        fault_.record = records_ + 1;
        fault_.empty_line = text.empty();
        fault_.first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
        fault_.sequence_length = sequence_length_;
        return fault;
    }

    Role role_;
    bool digest_;
    uint64_t records_;
    size_t sequence_length_;
    size_t unchecked_quality_ = kUnknown;
    FastqBreak fault_;
    names_digest::Accumulator names_;
};

// Reads one record through next_line(std::string_view&) -> bool (false at
// the end of the content, with nothing read), numbering it index + 1. With
// keep, seq gets its sequence and data its lines, each + '\n' (empty lines
// before the header left out). False when the content ends before a record
// begins; a break ends the process with its message. The four lines are
// read one after another rather than through FastqScanner: a pass reads
// every record this way, and the unrolled form is the faster.
template <class NextLine>
bool scan_fastq_record(NextLine&& next_line, uint64_t index, const std::string& path, bool keep, std::string& seq,
                       std::string& data) {
    FastqBreak fault;
    fault.record = index + 1;
    std::string_view text;
    const auto keep_line = [&] {
        if (!keep) return;
        data.append(text);
        data.push_back('\n');
    };
    do {
        if (!next_line(text)) return false;
    } while (text.empty());
    if (!fastq_header_line(text)) die_on_fastq_line(path, fault, FastqBreak::header, text);
    keep_line();
    fault.lines = 1;
    if (!next_line(text)) die_on_fastq_line(path, fault, FastqBreak::cut_short, {});
    fault.sequence_length = text.size();
    if (keep) seq.assign(text);
    keep_line();
    fault.lines = 2;
    if (!next_line(text)) die_on_fastq_line(path, fault, FastqBreak::cut_short, {});
    if (!fastq_separator_line(text)) die_on_fastq_line(path, fault, FastqBreak::separator, text);
    keep_line();
    fault.lines = 3;
    if (!next_line(text)) {
        // A read of length 0 whose empty quality line is the last, without
        // its line feed.
        if (fault.sequence_length != 0) die_on_fastq_line(path, fault, FastqBreak::cut_short, {});
        text = {};
    } else if (text.size() != fault.sequence_length) {
        fault.quality_length = text.size();
        die_on_fastq_line(path, fault, FastqBreak::quality, text);
    }
    keep_line();
    return true;
}

// The records of a whole content read through next_line, as above; a break
// ends the process with its message. With read_on, the content is read to
// its end first: in a compressed file, damage that inflated into the break
// is found at the end of its member and reported as what it is. Unless
// null, names_digest gets the digest of the records' names. on_sequence is
// given the sequence line of every record as it is read: since a break ends
// the process, the n-th call is the sequence of record n.
template <class NextLine, class OnSequence>
uint64_t count_fastq_lines(NextLine&& next_line, const std::string& path, bool read_on, uint64_t* names_digest,
                           OnSequence&& on_sequence) {
    FastqScanner check(0, FastqScanner::header, names_digest != nullptr);
    std::string_view text;
    bool broken = false;
    while (next_line(text)) {
        if (check.role() == FastqScanner::sequence) on_sequence(text);
        if (check.line(text) != FastqScanner::fault) continue;
        if (!read_on) die_on_fastq_break(path, check.fault_found());
        broken = true;
        while (next_line(text)) {
        }
    }
    if (broken || check.end() == FastqScanner::fault) die_on_fastq_break(path, check.fault_found());
    if (names_digest != nullptr) *names_digest = check.names().sum();
    return check.records();
}

template <class NextLine>
uint64_t count_fastq_lines(NextLine&& next_line, const std::string& path, bool read_on, uint64_t* names_digest) {
    return count_fastq_lines(next_line, path, read_on, names_digest, [](std::string_view) {});
}
