// The list file of --b-sets: one set B a line, as tab-separated fields
//   OUTPUT_DIR  LOG_DIR  SUMMARY  FILE  [FILE ...]
// the first three possibly empty, each FILE as -b takes it (path or
// path,vector). One field among the files may be ",name=NAME", the set's
// name as --name-b gives it, and one ",report=PATH", a file that gets the
// pair's report: a file field never starts with a comma, so a list without
// them reads as it always did. The form is strict (a file once a line; no
// carriage return; no byte-order mark before the first line): a fault is
// refused with one line naming the file and the line, before anything is
// read or written.
#include "driver.h"

#include "base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The longest line a list may hold: thousands of files with long paths.
// A file that is no list (a FASTQ given by mistake, /dev/zero) is refused
// at its first line instead of being read whole.
constexpr size_t kMaxLineBytes = size_t{1} << 20;

[[noreturn]] void cannot_read(const std::string& path, int error) {
    die("Error, --b-sets file " + path + " cannot be read: " + std::strerror(error) + "\n");
}

// The next line of f into line, without its line feed; false at the end of
// the file. A line longer than kMaxLineBytes ends the process.
bool next_line(std::FILE* f, std::string& line, size_t number, const std::string& path) {
    line.clear();
    int c;
    while ((c = getc_unlocked(f)) != EOF && c != '\n') {
        if (line.size() == kMaxLineBytes)
            die("Error, --b-sets file " + path + ", line " + std::to_string(number) + ": longer than " +
                std::to_string(kMaxLineBytes) + " bytes; is it a list of sets B?\n");
        line += static_cast<char>(c);
    }
    if (c == EOF && std::ferror(f)) cannot_read(path, errno);
    return c != EOF || !line.empty();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

const std::string name_field = ",name=";

void take_name(BSet& set, const std::string& name, const std::string& where) {
    if (!set.name.empty()) die(where + " names the set again; one ,name= field a line\n");
    if (!valid_set_name(name))
        die(where + ": a set name takes " + set_name_rule() + ", not '" + shown_name(name) + "'\n");
    set.name = name;
}

const std::string report_field = ",report=";

void take_report(BSet& set, const std::string& path, const std::string& where) {
    if (!set.report_path.empty()) die(where + " gives the report path again; one ,report= field a line\n");
    if (path.empty()) die(where + ": ,report= needs a file name\n");
    if (is_standard_output(path)) die(where + ": ,report= takes a file name, not - (the report is on standard error)\n");
    set.report_path = path;
}

BSet parse_line(const std::string& line, size_t number, const std::string& path) {
    const std::string where = "Error, --b-sets file " + path + ", line " + std::to_string(number) + ": ";
    // Invisible in an editor, the mark would become part of the first folder.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
        die(where + "begins with a UTF-8 byte-order mark (EF BB BF); save the list without it\n");
    if (line.find('\r') != std::string::npos) die(where + "holds a carriage return; lines end with a line feed\n");
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() < 4)
        die(where + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
            "; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more files, separated by tabs\n");
    BSet set;
    set.line = number;
    set.output_dir = fields[0];
    set.log_dir = fields[1];
    set.summary_path = fields[2];
    for (size_t i = 3; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        const std::string field_where = where + "field " + std::to_string(i + 1);
        if (field.rfind(name_field, 0) == 0) {
            take_name(set, field.substr(name_field.size()), field_where);
            continue;
        }
        if (field.rfind(report_field, 0) == 0) {
            take_report(set, field.substr(report_field.size()), field_where);
            continue;
        }
        const size_t comma = field.find(',');
        const std::string file = field.substr(0, comma);
        if (file.empty())
            die(field_where + (field.empty() ? " is empty" : " has no path before its comma") +
                "; fields 4 on are files\n");
        if (!set.files.emplace(file, comma == std::string::npos ? std::string() : field.substr(comma + 1)).second)
            die(field_where + ": file " + file + " is given twice on the line; give each file once\n");
        set.paths.push_back(file);
    }
    if (set.paths.empty())
        die(where + (set.name.empty() ? "gives its report path" : "names its set") +
            " but gives no file; fields 4 on are files\n");
    return set;
}

}  // namespace

std::vector<BSet> read_b_sets(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) cannot_read(path, errno);
    std::vector<BSet> sets;
    std::string line;
    // Each line is checked as it is read, so that the first bad one stops
    // the reading there.
    for (size_t number = 1; next_line(f, line, number, path); ++number)
        sets.push_back(parse_line(line, number, path));
    std::fclose(f);
    if (sets.empty()) die("Error, --b-sets file " + path + " holds no line\n");
    return sets;
}
