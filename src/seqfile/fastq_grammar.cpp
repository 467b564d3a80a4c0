/*
 * Turns a break of the FASTQ grammar into its one-line message and ends the process with it. A
 * caller holding a filled FastqBreak uses die_on_fastq_break; one that reads line by line hands
 * the offending line to die_on_fastq_line, which completes its own copy first, so both paths word
 * a break alike.
 */
#include "fastq_grammar.h"

#include "base.h"

#include <cstdio>

namespace {

// The byte as a message shows it: itself when printable, else escaped.
std::string shown(unsigned char byte) {
    if (byte == '\r') return "'\\r'";
    if (byte == '\t') return "'\\t'";
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + static_cast<char>(byte) + "'";
    // Four characters and the terminator fit: byte 0xef gives 0xef, without quotes.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return hex;
}

}  // namespace

std::string fastq_break_message(const std::string& path, const FastqBreak& fault) {
    std::string what;
    switch (fault.kind) {
        case FastqBreak::header:
            what = "the header line begins with " + shown(fault.first) + ", not '@'";
            // A blank line of a file with Windows line ends.
            if (fault.first == '\r') what += ": the file has Windows line ends (CR LF); convert it first";
            break;
        case FastqBreak::separator:
            // An empty line leaves first at 0, which would otherwise be shown as a zero byte,
            // 0x00.
            what = fault.empty_line ? std::string("the line after the sequence is empty, not a '+' line")
                                    : "the line after the sequence begins with " + shown(fault.first) +
                                          ", not '+'";
            break;
        case FastqBreak::quality:
            what = "quality of " + std::to_string(fault.quality_length) + " characters for a sequence of " +
                   std::to_string(fault.sequence_length);
            break;
        case FastqBreak::cut_short: {
            static const char* const after[] = {"", "its header", "its sequence", "its separator"};
            // lines must be 1 to 3, as it indexes the table: 2 gives "its sequence line".
            what = std::string("the file ends after ") + after[fault.lines] + " line: the record is cut short";
            break;
        }
        case FastqBreak::none:
            break;
    }
    return path + ", record " + std::to_string(fault.record) + ": " + what + "\n";
}

void die_on_fastq_break(const std::string& path, const FastqBreak& fault) { die(fastq_break_message(path, fault)); }

// The caller must already have set record, and the lengths or lines its kind reports; only the
// other fields are filled here.
void die_on_fastq_line(const std::string& path, FastqBreak fault, FastqBreak::Kind kind, std::string_view text) {
    fault.kind = kind;
    fault.empty_line = text.empty();
    fault.first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    die_on_fastq_break(path, fault);
}
