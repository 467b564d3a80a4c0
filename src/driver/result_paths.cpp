// The check of every path a run will write, made once the sets are built and
// before the log is opened, the filter reads anything or a result is written.
//
// A path is identified by the file it reaches, so that symlinks and hard
// links count: an existing path by the device and inode it resolves to, a
// path not yet taken by the device and inode of its folder and its name.
#include "driver.h"

#include "base.h"
#include "file_manager.h"
#include "seqfile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

struct Written {
    std::string path;
    std::string input;  // the input file the result belongs to; empty for the log and the summary
    std::string kind = "log";  // what the result is when input is empty: "log", "summary", "report" or "scores"
    size_t line = 0;    // with --b-sets: the line of the pair it belongs to; 0: no pair
};

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for an existing file; else its name in the folder dev:ino
    bool operator<(const FileKey& o) const { return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name); }
};

bool existing_key(const std::string& path, FileKey& key) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    key = FileKey{st.st_dev, st.st_ino, {}};
    return true;
}

// The key of a path that may not exist yet; false when neither the path nor
// its folder can be reached (the folder check reports that).
bool result_key(const std::string& path, FileKey& key) {
    if (existing_key(path, key)) return true;
    if (!existing_key(folder_of(path), key)) return false;
    key.name = base_name(path);
    return true;
}

std::vector<Written> written_paths(const RunSettings& s, const FileManager& a, const FileManager& b,
                                   const std::string& log_path) {
    std::vector<Written> out;
    for (const auto& [set, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (size_t i = 0; i < set->nb_files(); ++i) {
            out.push_back({set->bv_path(i, s.output_dir, other->name()), set->paths()[i]});
            if (s.write_reads) out.push_back({set->file(i).save_path(s.output_dir, other->name()), set->paths()[i]});
        }
    }
    out.push_back({log_path, {}});
    return out;
}

bool regular_or_missing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

std::string owner_of(const Written& w) { return w.input.empty() ? "the " + w.kind : w.input; }

// Every file the run reads: the sequence files of both sets, skipped ones
// included, and their vector files.
void add_read_paths(const std::map<std::string, std::string>& files, std::map<FileKey, std::string>& inputs) {
    for (const auto& [path, bvpath] : files) {
        FileKey key;
        if (existing_key(path, key)) inputs.emplace(key, path);
        if (!bvpath.empty() && existing_key(bvpath, key)) inputs.emplace(key, bvpath);
    }
}

void check_not_an_input(const std::vector<Written>& written, const std::map<FileKey, std::string>& inputs) {
    for (const Written& w : written) {
        FileKey key;
        if (!existing_key(w.path, key)) continue;
        const auto hit = inputs.find(key);
        if (hit == inputs.end()) continue;
        const std::string what = w.input.empty() ? w.kind : "result";
        die("Error: " + what + " file " + w.path + " would overwrite input file " + hit->second + "\n");
    }
}

void check_no_shared_result(const std::vector<Written>& written, const std::string& list_path = {}) {
    std::map<FileKey, const Written*> seen;
    for (const Written& w : written) {
        FileKey key;
        if (!result_key(w.path, key)) continue;
        const auto [it, added] = seen.emplace(key, &w);
        if (added) continue;
        const Written& first = *it->second;
        // A device or a FIFO (summaries on /dev/stdout) is written in place by
        // each pair in turn.
        if (first.line != w.line && !regular_or_missing(w.path)) continue;
        if (first.line != w.line && first.line != 0 && w.line != 0)
            die("Error: the pairs of lines " + std::to_string(first.line) + " and " + std::to_string(w.line) +
                " of " + list_path + " would both write " + w.path + "\n");
        if (w.input.empty() && w.kind != "log")
            die("Error: " + w.kind + " file " + w.path + " would replace a result of " + owner_of(first) + "\n");
        const std::string one = owner_of(first);
        const std::string two = owner_of(w);
        if (one == two)
            die("Error: two results of " + one + " would both be written to " + w.path + "\n");
        die("Error: inputs " + one + " and " + two + " would both write result file " + w.path + "\n");
    }
}

// A folder results are written to ("output", "log"): refused with the
// system's reason when missing, not a folder or not writable. Returns the
// longest name it takes.
long check_folder(const char* what, const std::string& folder) {
    const std::string shown = folder.empty() ? "/" : folder;
    struct stat st;
    int error = 0;
    if (::stat(shown.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (::access(shown.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error != 0) die(std::string("Error: ") + what + " folder " + shown + ": " + std::strerror(error) + "\n");
    return ::pathconf(shown.c_str(), _PC_NAME_MAX);
}

bool name_too_long(const std::string& path, long name_max) {
    return (name_max > 0 && base_name(path).size() > static_cast<size_t>(name_max)) || path.size() >= PATH_MAX;
}

void check_output_folder(const std::string& folder, const std::vector<Written>& written) {
    const long name_max = check_folder("output", folder);
    for (const Written& w : written) {
        if (w.input.empty()) continue;  // the log and the summary are checked on their own
        if (name_too_long(w.path, name_max))
            die("Error: result file " + w.path + ": " + std::strerror(ENAMETOOLONG) + "\n");
    }
}

void check_log_folder(const std::string& log_path) {
    if (name_too_long(log_path, check_folder("log", folder_of(log_path))))
        die("Error: log file " + log_path + ": " + std::strerror(ENAMETOOLONG) + "\n");
}

}  // namespace

void check_result_paths(const RunSettings& s, const FileManager& a, const std::vector<PairResults>& pairs) {
    // Every file any pair reads, the list itself included: one pair's
    // result must not replace what a later pair still has to read.
    std::map<FileKey, std::string> inputs;
    add_read_paths(s.files_a, inputs);
    add_read_paths(s.files_b, inputs);
    for (const BSet& line : s.b_sets) add_read_paths(line.files, inputs);
    FileKey list_key;
    if (!s.b_sets_path.empty() && existing_key(s.b_sets_path, list_key)) inputs.emplace(list_key, s.b_sets_path);

    std::vector<Written> written;
    for (const PairResults& pair : pairs) {
        if (pair.b == nullptr) continue;
        const RunSettings& ps = *pair.settings;
        std::vector<Written> mine = written_paths(ps, a, *pair.b, pair.log_path);
        // The summary is checked against the inputs on its own, before the
        // sets are built; here it must not take the path of another result.
        if (!ps.summary_path.empty() && !is_standard_output(ps.summary_path))
            mine.push_back({ps.summary_path, {}, "summary"});
        if (!pair.report_path.empty()) mine.push_back({pair.report_path, {}, "report"});
        for (Written& w : mine) w.line = pair.line;
        check_not_an_input(mine, inputs);
        check_output_folder(ps.output_dir, mine);
        check_log_folder(pair.log_path);
        // Within a pair, the messages of a run of its own.
        check_no_shared_result(mine);
        written.insert(written.end(), mine.begin(), mine.end());
    }
    // The table of scores belongs to no pair (line 0): it must not replace
    // an input of any pair, the list, or a result of any pair.
    if (!s.scores_path.empty() && !is_standard_output(s.scores_path)) {
        const std::vector<Written> table{{s.scores_path, {}, "scores"}};
        check_not_an_input(table, inputs);
        written.insert(written.end(), table.begin(), table.end());
    }
    check_no_shared_result(written, s.b_sets_path);
}

void check_extract_paths(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& results,
                         const std::map<std::string, std::string>& inputs) {
    std::map<FileKey, std::string> read;
    add_read_paths(inputs, read);
    std::vector<Written> written;
    for (const auto& [path, input] : results) written.push_back({path, input});
    check_not_an_input(written, read);
    check_output_folder(folder, written);
    check_no_shared_result(written);
}

namespace {

// The lock of an output folder: a file in it that its runs share.
const char kFolderLock[] = ".morvane.lock";

// The folders with their keys, each once, in the order of their keys (two
// runs then meet at the same first lock).
std::vector<std::pair<FileKey, std::string>> distinct_folders(const std::vector<std::string>& folders) {
    std::map<FileKey, std::string> keyed;
    for (const std::string& folder : folders) {
        FileKey key;
        const std::string shown = folder.empty() ? "/" : folder;
        if (existing_key(shown, key)) keyed.emplace(key, shown);
    }
    return {keyed.begin(), keyed.end()};
}

std::string other_run(const std::string& holder) {
    return holder.empty() ? std::string("another run") : "another run (" + holder + ")";
}

std::vector<std::string> output_folders(const std::vector<const RunSettings*>& pairs) {
    std::vector<std::string> folders;
    for (const RunSettings* p : pairs) folders.push_back(p->output_dir);
    return folders;
}

}  // namespace

void lock_output_folders(const std::vector<const RunSettings*>& pairs, RunLocks& locks) {
    for (const auto& [key, folder] : distinct_folders(output_folders(pairs))) {
        std::string holder;
        if (!locks.take(folder + "/" + kFolderLock, false, holder))
            die("Error: output folder " + folder + " is in use by " + other_run(holder) +
                "; one run at a time writes a folder\n");
    }
}

void lock_other_results(const RunSettings& s, const std::vector<PairResults>& pairs, RunLocks& locks) {
    std::vector<const RunSettings*> settings;
    for (const PairResults& p : pairs) settings.push_back(p.settings);
    std::set<FileKey> outputs;
    for (const auto& [key, folder] : distinct_folders(output_folders(settings))) outputs.insert(key);
    std::set<FileKey> shared;
    // The log, the summary, the report and the table: in a folder that is
    // not an output folder of the run (the current folder, where runs with
    // other output folders put their logs too), each is locked by a file of
    // its own name, and the folder's lock is shared with such runs: a run
    // whose output folder it is excludes them all.
    std::vector<std::pair<std::string, std::string>> texts;  // what, path
    for (const PairResults& p : pairs) {
        if (p.b == nullptr) continue;
        texts.emplace_back("log", p.log_path);
        texts.emplace_back("summary", p.settings->summary_path);
        texts.emplace_back("report", p.report_path);
    }
    texts.emplace_back("scores", s.scores_path);
    std::vector<std::string> folders = output_folders(settings);
    std::vector<std::pair<std::string, std::string>> outside;
    for (const auto& [what, path] : texts) {
        if (path.empty() || is_standard_output(path) || !ResultFile::replaced_whole(path)) continue;
        const std::string folder = folder_of(path);
        folders.push_back(folder);
        if (base_name(path) == kFolderLock)
            die("Error: " + what + " file " + path + " would replace the lock of its folder\n");
        FileKey key;
        if (!existing_key(folder, key) || outputs.count(key) != 0) continue;
        outside.emplace_back(what, path);
        if (!shared.insert(key).second) continue;
        std::string holder;
        if (!locks.take(folder + "/" + kFolderLock, true, holder))
            die("Error: " + what + " file " + path + ": its folder " + folder + " is in use by " + other_run(holder) +
                "; one run at a time writes a folder\n");
    }
    for (const auto& [what, path] : outside) {
        const std::string folder = folder_of(path);
        std::string holder;
        if (!locks.take(folder + "/." + base_name(path) + ".lock", false, holder))
            die("Error: " + what + " file " + path + " is being written by " + other_run(holder) + "\n");
    }
    // What runs killed outright left in these folders.
    for (const auto& [key, folder] : distinct_folders(folders)) remove_stale_temporaries(folder);
}
