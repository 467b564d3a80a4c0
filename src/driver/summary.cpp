/*
 * Turns the settings and counts of a run into ordered JSON text, and checks and writes the run's
 * text results. The summary and the table of scores go through the same check and the same writer;
 * only the word passed as what tells them apart in messages. The checks look at the target and its
 * folder without creating anything. Failures end the process, with the system's reason taken from
 * errno where a system call gave one.
 */
#include "summary.h"

#include "base.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes null and its key stays, unlike "sampled", whose key is left out.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// "sampled" follows "valid_after_filter" only in a run with --depth.
Json set_json(const SetSummary& set) {
    Json files = Json::array();
    for (const FileSummary& f : set.files) {
        Json file = {{"path", f.path},
                     {"restriction", optional_json(f.restriction)},
                     {"reads", f.reads},
                     {"valid_after_filter", f.valid_after_filter}};
        // Keys come out in the order they are added, so this must stay between the initial keys
        // and "kept".
        if (f.sampled) file["sampled"] = *f.sampled;
        file["kept"] = f.kept;
        file["written"] = optional_json(f.written);
        files.push_back(std::move(file));
    }
    Json out = {{"name", set.name}, {"files", files}, {"valid_after_filter", set.valid_after_filter}};
    if (set.sampled) out["sampled"] = *set.sampled;
    out["kept"] = set.kept;
    return out;
}

// --depth as asked, the depth of the pair's sample, and the seed.
Json depth_json(const RunSettings& s, const RunSummary& r) {
    return {{"asked", s.depth_smaller ? Json("smaller") : Json(s.depth)}, {"reads", r.depth}, {"seed", s.sample_seed()}};
}

// Returns a null pointer for no rule; summary_json tests it before making a Json string of it.
const char* mates_name(MateRule rule) {
    switch (rule) {
        case MateRule::either: return "either";
        case MateRule::both: return "both";
        case MateRule::none: break;
    }
    return nullptr;
}

// The printed score as a number: "nan" has no JSON form.
Json score_json(const std::string& text) {
    if (text == "nan") return nullptr;
    return std::strtod(text.c_str(), nullptr);
}

// A single-precision value by its shortest decimal form that reads back to
// it: 0.1 rather than the 0.10000000149 of its double.
Json float_json(float value) {
    char text[32];
    // Nine significant digits identify any finite float, so the loop ends with an exact text. For
    // 1.25 it tries "1", then "1.2", and stops at "1.25".
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    // Read back as a double, because the library prints the shortest form of a double; a float
    // here would bring the long digits back.
    return std::strtod(text, nullptr);
}

}  // namespace

std::string summary_json(const RunSettings& s, const RunSummary& r) {
    Json passes = Json::array();
    for (int i = 0; i < 3; ++i) {
        const PassCounts& p = r.passes[i];
        passes.push_back({{"indexed", p.indexed},
                          {"searched", p.searched},
                          {"shared", p.shared},
                          {"index_fill", r.index_fill[i]},
                          {"false_match", r.false_match[i]}});
    }
    const char* mates = mates_name(s.mates);
    Json out = {
        {"version", version},
        {"k", s.k},
        {"t", s.min_hits},
        {"threads", r.threads},
        {"max_kmers_in_bds", s.max_kmers_in_bds},
        {"max_reads", s.max_reads ? Json(*s.max_reads) : Json(nullptr)},
        {"filter", {{"min_length", s.min_length}, {"max_n", s.max_n}, {"min_shannon", float_json(s.min_shannon)}}},
        {"mates", mates ? Json(mates) : Json(nullptr)},
    };
    if (s.sampled()) out["depth"] = depth_json(s, r);
    const Json rest = {
        {"compression_level", s.compression_level},
        {"bitmap_bytes", r.bitmap_bytes},
        {"set_a", set_json(r.set_a)},
        {"set_b", set_json(r.set_b)},
        {"passes", passes},
        {"score", score_json(r.score_text)},
        {"output_dir", r.output_dir},
        {"log", r.log_path},
        {"wall_seconds", r.wall_seconds},
        {"cpu_seconds", r.cpu_seconds},
    };
    // Appended key by key, since "depth", when present, has to come before these.
    for (const auto& item : rest.items()) out[item.key()] = item.value();
    // Paths are bytes; a name that is not UTF-8 is written with U+FFFD
    // rather than refused at the end of a long run.
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// Device and inode together identify a file, so another spelling of the path or a link to it is
// caught too. A path that stat cannot reach counts as different.
bool same_file(const struct stat& a, const std::string& path) {
    struct stat b;
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_an_input(const RunSettings& s, const struct stat& st) {
    for (const auto* files : {&s.files_a, &s.files_b}) {
        for (const auto& [path, bvpath] : *files) {
            if (same_file(st, path)) return true;
            if (!bvpath.empty() && same_file(st, bvpath)) return true;
        }
    }
    return false;
}

// With the system's reason, errno as the failed call left it.
[[noreturn]] void cannot_write(const std::string& what, const std::string& path, int error) {
    die("Error, cannot write " + what + " file " + path + ": " + std::strerror(error) + "\n");
}

}  // namespace

void check_text_result_path(const RunSettings& s, const std::string& path, const std::string& what) {
    if (path.empty() || is_standard_output(path)) return;
    struct stat st;
    // A failed stat is no error here, as the file usually does not exist yet; the folder checks
    // below then decide.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) die("Error, " + what + " file " + path + " is a folder\n");
        // Tested before the return for devices and FIFOs, so that a FIFO the run reads from is
        // refused as well.
        if (names_an_input(s, st)) die("Error, " + what + " file " + path + " is an input of the run\n");
        if (!S_ISREG(st.st_mode)) return;  // a device or a FIFO is written as it stands
    }
    const std::string folder = folder_of(path);
    if (::stat(folder.c_str(), &st) != 0) cannot_write(what, path, errno);
    // stat succeeded here and left no reason in errno, so the code is given by hand.
    if (!S_ISDIR(st.st_mode)) cannot_write(what, path, ENOTDIR);
    // Needed even when the file exists and is writable: a regular file is replaced by renaming a
    // temporary made in this folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) cannot_write(what, path, errno);
    // As for the result names: refused now, not when the run is over.
    const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when there is no limit or it cannot tell, so only a positive value is
    // compared. With a limit of 255, a name of 255 bytes passes and one of 256 is refused.
    // PATH_MAX counts the ending null byte, hence >= for the whole path.
    if ((name_max > 0 && base_name(path).size() > static_cast<size_t>(name_max)) || path.size() >= PATH_MAX)
        cannot_write(what, path, ENAMETOOLONG);
}

void check_summary_path(const RunSettings& s) {
    check_text_result_path(s, s.summary_path, "summary");
    check_text_result_path(s, s.scores_path, "scores");
}

void write_text_result(const std::string& path, const std::string& text, const std::string& what,
                       ResultBatch* batch) {
    if (is_standard_output(path)) {
        // fwrite may only fill the buffer, so an error such as a full disk can first show at the
        // flush.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            die("Error, cannot write the " + what + " on standard output: " + std::strerror(errno) + "\n");
        return;
    }
    // The message relies on errno as write_result leaves it when it returns false.
    if (!write_result(path, text, batch)) cannot_write(what, path, errno);
}

void write_file_atomically(const std::string& path, const std::string& text, ResultBatch* batch) {
    write_text_result(path, text, "summary", batch);
}
