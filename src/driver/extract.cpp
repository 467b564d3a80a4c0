// morvane --extract: the reads that boolean vector files mark, written as a
// run writes its read files. Each -a FILE,VECTOR gives one read file:
// FILE opened by its content as a run opens it, the vector made its valid
// set, and its save writing the valid records as they were read (a
// compressed input compressed as a run compresses, at its level), so that
// the vector a run wrote for FILE gives the bytes of the read file it wrote.
//
// The result of FILE,dir/NAME.bv is OUT/NAME plus the extension the run
// gives FILE's kind (".fq", ".fa.gz", ...). A save names its result after
// the input; it is written in a temporary folder of OUT, under that name,
// then renamed onto its own, so that it is complete when it appears.
#include "driver.h"

#include "base.h"
#include "boolean_vector.h"
#include "gz.h"
#include "seqfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The name a save in the temporary folder gives its result: the input's
// base name, "_in_", this, the extension.
const char* const kSaveName = "x";

struct Extraction {
    std::string path;    // the input, as given
    std::string vector;  // its vector file, as given
    std::unique_ptr<ReadFile> file;
    std::string result;
};

std::string stem_of(const std::string& vector) {
    std::string stem = base_name(vector);
    if (stem.size() > 3 && stem.ends_with(".bv")) stem.resize(stem.size() - 3);
    return stem;
}

// The extension of the file's read file: what its save path adds after the
// name it builds from the input.
std::string extension_of(const ReadFile& file) {
    const std::string bare = result_path(".", file.get_fname(), kSaveName, "");
    return file.save_path(".", kSaveName).substr(bare.size());
}

// FILE opened, its vector read and checked against its records, and made
// its valid set.
Extraction open_extraction(const std::string& path, const std::string& vector, const std::string& folder,
                           unsigned threads) {
    Extraction e{path, vector, nullptr, {}};
    const FileProbe probe = probe_sequence_file(path);
    if (probe.outcome == FileProbe::refused) die(path + ": " + probe.cause + "\n");
    e.file = open_sequence_file(path, probe, threads);
    BooleanVector marks;
    marks.read(vector);
    const uint64_t records = e.file->get_nb_reads();
    if (marks.size != records)
        die("Error, vector file " + vector + " holds " + std::to_string(marks.size) + " bits, but " + path +
            " holds " + std::to_string(records) + " records\n");
    e.file->apply_bv(marks);
    e.result = folder + "/" + stem_of(vector) + extension_of(*e.file);
    return e;
}

// A temporary folder in folder, removed with what it holds when the
// extraction ends, written through or not.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& folder) {
        std::string name = folder + "/.morvane-extract-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr)
            die("Error, cannot make a temporary folder in " + (folder.empty() ? std::string("/") : folder) + ": " +
                std::strerror(errno) + "\n");
        path_ = name;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() { remove(); }

    const std::string& path() const { return path_; }
    void remove() {
        if (path_.empty()) return;
        for (const std::string& name : left_) ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
        path_.clear();
    }
    // A name that may be left in it by a save that failed.
    void may_hold(const std::string& name) { left_.push_back(name); }

private:
    std::string path_;
    std::vector<std::string> left_;
};

// Called where die throws (FailuresReturned). A failure of the save names
// the result, not its place in the temporary folder.
void write_extraction(Extraction& e, TemporaryFolder& temporary, const SaveSettings& how) {
    const std::string written = e.file->save_path(temporary.path(), kSaveName);
    temporary.may_hold(base_name(written));
    try {
        e.file->save(temporary.path(), kSaveName, how);
    } catch (FatalError& failure) {
        std::string& message = failure.message;
        for (size_t at = 0; (at = message.find(written, at)) != std::string::npos; at += e.result.size())
            message.replace(at, written.size(), e.result);
        throw;
    }
    if (std::rename(written.c_str(), e.result.c_str()) != 0)
        die("Error, cannot write read file " + e.result + ": " + std::strerror(errno) + "\n");
}

}  // namespace

int extract(const RunSettings& s) {
    const unsigned threads = threads_of(s);
    // Without -o, a run's rule: the folder of the smallest path, as it is
    // written ("." for a bare name, "" for a file of the root).
    const std::string& smallest = s.files_a.begin()->first;
    const size_t slash = smallest.rfind('/');
    const std::string folder =
        !s.output_dir.empty() ? s.output_dir : slash == std::string::npos ? "." : smallest.substr(0, slash);
    set_memory_use("reading the input files");
    std::vector<Extraction> extractions;
    std::vector<std::pair<std::string, std::string>> results;
    for (const auto& [path, vector] : s.files_a) {
        extractions.push_back(open_extraction(path, vector, folder, threads));
        results.emplace_back(extractions.back().result, path);
    }
    check_extract_paths(folder, results, s.files_a);
    // One run at a time writes a folder: an extraction holds its folder as
    // a comparison run does, so neither replaces the other's results.
    RunSettings held = s;
    held.output_dir = folder;
    RunLocks locks;
    lock_output_folders({&held}, locks);

    set_memory_use("writing the read files");
    DeflatePool pool(threads);
    SaveSettings how;
    how.pool = &pool;
    how.level = s.compression_level;
    TemporaryFolder temporary(folder);
    std::string failure;
    try {
        const FailuresReturned returned;
        for (Extraction& e : extractions) {
            write_extraction(e, temporary, how);
            std::fprintf(stderr, "%s: %llu reads of %s written to %s\n", e.vector.c_str(),
                         static_cast<unsigned long long>(e.file->nb_valid_reads()), e.path.c_str(),
                         e.result.c_str());
            e.file.reset();  // its input closed
        }
    } catch (const FatalError& error) {
        failure = error.message;
    }
    temporary.remove();
    if (!failure.empty()) die(failure);
    return std::fflush(stderr) == 0 ? 0 : 1;
}
