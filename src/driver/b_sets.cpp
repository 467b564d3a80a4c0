// The list file of --b-sets: one set B a line, as tab-separated fields
//   OUTPUT_DIR  LOG_DIR  SUMMARY  FILE  [FILE ...]
// the first three possibly empty, each FILE as -b takes it (path or
// path,vector). The form is strict: a fault is refused with one line naming
// the file and the line, before anything is read or written.
#include "driver.h"

#include "base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string read_whole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("Error, --b-sets file " + path + " cannot be read: " + std::strerror(errno) + "\n");
    std::string text;
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (failed) die("Error, --b-sets file " + path + " cannot be read: " + std::strerror(error) + "\n");
    return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

BSet parse_line(const std::string& line, size_t number, const std::string& path) {
    const std::string where = "Error, --b-sets file " + path + ", line " + std::to_string(number) + ": ";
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
        const size_t comma = field.find(',');
        const std::string file = field.substr(0, comma);
        if (file.empty())
            die(where + "field " + std::to_string(i + 1) + (field.empty() ? " is empty" : " has no path before its comma") +
                "; fields 4 on are files\n");
        set.paths.push_back(file);
        set.files[file] = comma == std::string::npos ? std::string() : field.substr(comma + 1);
    }
    return set;
}

}  // namespace

std::vector<BSet> read_b_sets(const std::string& path) {
    const std::string text = read_whole(path);
    std::vector<std::string> lines = split(text, '\n');
    if (!text.empty() && text.back() == '\n') lines.pop_back();  // the last line's end
    if (text.empty()) die("Error, --b-sets file " + path + " holds no line\n");
    std::vector<BSet> sets;
    for (size_t i = 0; i < lines.size(); ++i) sets.push_back(parse_line(lines[i], i + 1, path));
    return sets;
}
