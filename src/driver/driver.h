// The comparison driver of morvane: command line, run settings, and the
// three-pass run.
//
// The run streams both read sets through the filter and three passes of
// compare: A indexed and B searched (B narrowed), B indexed and A searched
// (A narrowed, A's vectors written), A indexed and B searched again (B's
// vectors written, B's files left at pass 1). Every message goes to standard
// error; the log file gets only its header, and is written as a result once
// the vector and read files are: a run that fails or is stopped before
// leaves the log of an earlier run as it was.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_manager.h"

extern const std::string version;

// One line of a --b-sets file: a set B, and where its comparison with set A
// puts its results.
struct BSet {
    size_t line = 0;           // its line in the file, from 1
    std::string output_dir;    // empty: as without -o
    std::string log_dir;       // empty: as without -l
    std::string summary_path;  // empty: no summary
    std::map<std::string, std::string> files;  // as files_b
    std::vector<std::string> paths;            // its files as given, for the "file B: " lines
    std::string name;          // its ",name=NAME" field (--name-b for -b); empty: the joined file names
    std::string report_path;   // its ",report=PATH" field: the pair's report, also written there; empty: none
};

struct RunSettings {
    // Path -> boolean vector path (empty: none), iterated in ascending byte
    // order of the path, which is the order the files join their set.
    std::map<std::string, std::string> files_a;
    std::map<std::string, std::string> files_b;
    std::string log_dir;     // empty: "."
    std::string output_dir;  // empty: the folder of the smallest path of files_a
    int32_t k = 32;
    int32_t min_hits = 2;
    // -m N: at most N reads of each file; empty: all reads (no -m, -m 0, -m -1).
    std::optional<uint64_t> max_reads;
    int32_t min_length = 64;
    int32_t max_n = 2147483647;
    float min_shannon = 0.0f;
    uint64_t max_kmers_in_bds = 500000000;

    // Long options; their defaults leave every output of a run as it was.
    unsigned threads = 0;      // --threads; 0: the cores available to the process
    std::string summary_path;  // --summary; empty: no summary
    bool write_reads = true;   // false with --no-reads
    MateRule mates = MateRule::none;  // --mates
    bool progress = true;      // false with --no-progress
    int compression_level = 4;  // --compression-level; libdeflate's, 1 to 12
    // --batch-kmers: the batch limit instead of the one -k gives
    // (max_kmers_in_bds takes it once the command line is read); 0 indexes
    // the whole set in one batch.
    std::optional<uint64_t> batch_kmers;
    std::string b_sets_path;   // --b-sets; empty: the one set B of -b
    std::vector<BSet> b_sets;  // its lines
    // --name-a, --name-b: what names a set in result names, the log and the
    // summary; empty: the base names of its files joined (FileManager::name).
    std::string name_a;
    std::string name_b;
    std::string scores_path;   // --scores; empty: no table; "-": standard output
    // --depth N: each set sampled, after the filter, down to N of its valid
    // reads (FileManager::sample); --depth smaller: both sets of a pair down
    // to the valid reads of the smaller. --seed: the sample's seed.
    uint64_t depth = 0;  // 0: no sample, unless depth_smaller
    bool depth_smaller = false;
    std::optional<uint64_t> seed;  // empty: kDefaultSeed
    static constexpr uint64_t kDefaultSeed = 1;
    bool sampled() const { return depth != 0 || depth_smaller; }
    uint64_t sample_seed() const { return seed.value_or(kDefaultSeed); }
    // --run-anyway: run even when the run is predicted to mislead (a set
    // none of whose valid reads can ever be found, a score mostly chance
    // matches: chance_check.h); it then only warns.
    bool run_anyway = false;
    // --plan prints the memory plan, --extract writes the reads of given
    // vectors; neither runs a comparison.
    enum class Mode { run, plan, extract };
    Mode mode = Mode::run;
    // --check: open and count the inputs, predict the chance matches, print
    // the prediction and stop (status 1 when the run would be refused).
    bool check = false;
};

// "-" given for --summary or --scores: the text goes to standard output.
inline bool is_standard_output(const std::string& path) { return path == "-"; }

// A set name given by --name-a, --name-b or a --b-sets line: 1 to
// kMaxSetName bytes, each a letter, a digit, '.', '_' or '-', the first not
// '.', so that it can stand in any file name and make no hidden one.
// set_name_rule is the rule in words.
constexpr size_t kMaxSetName = 100;
bool valid_set_name(const std::string& name);
const std::string& set_name_rule();
// name with every byte outside printable ASCII shown as '?', so that a
// message quoting it stays on one line.
std::string shown_name(const std::string& name);

// The usage text, and print_usage writing it to standard error. The help
// text of --help is the usage text followed by the long options.
const std::string& usage_text();
const std::string& help_text();
void print_usage();

// The most threads --threads accepts.
constexpr unsigned kMaxThreads = 1024;

// 10^9 * 2^(k-33), truncated; saturates at 2^64 - 1 for a k so large that
// the value leaves the 64-bit range.
uint64_t max_kmers_for_k(int32_t k);

// The threads a run works with: --threads, or the cores available to the
// process where it is 0.
unsigned threads_of(const RunSettings& s);

// Parses argv[1..argc-1]. -h and -v end the process with status 0, as
// --help and --version; a missing option argument, an unknown argument and
// an empty file set end it with status 1, each message followed by the
// usage text. A path given twice to one set, the summary and the table of
// scores both on standard output ("-", /dev/stdout or the file standard
// output is open on), and with --scores a set named after its files whose
// base name holds a tab, a line feed or a carriage return end it with
// status 1 and one line.
//
// Numbers: -k takes a whole number from 4 to 64, -t from 1, -m, -r and -n
// from 0 (-m also -1; both mean all reads, an empty max_reads), all up to
// 2147483647; -e a decimal
// number of at least 0. The whole value is the number (whole_number,
// decimal_number); any other value ends the process with status 1 and one
// line naming the option and the value, before anything is read.
//
// Long options take their value as the next argument or after "=":
// --threads N, --summary FILE, --mates either|both, --no-reads,
// --no-progress, --compression-level N, --batch-kmers N, --b-sets FILE (read here,
// read_b_sets), --name-a NAME, --name-b NAME, --scores FILE, --depth
// N|smaller, --seed S (only with --depth), --run-anyway, --check; --help and
// --version write to standard output and end the process with status 0. A
// value --threads, --compression-level, --batch-kmers, --mates, --name-a or --name-b cannot
// take ends it with status 1 and one line naming the option and the value.
RunSettings parse_command_line(int argc, const char* const* argv);

// The lines of a --b-sets file. Each line is one set B: its output folder,
// its log folder and its summary path (each may be empty), then one or more
// files as -b takes them (path or path,vector), all separated by tabs; every
// line ends with a line feed (the last may lack it) and holds at most
// 1 MiB. Among the files, one field ",name=NAME" may name the set B and one
// field ",report=PATH" give a file for the pair's report: a file field
// never starts with a comma, so a list without such fields reads as it
// always did. The file is read line by line, each line checked as it is
// read: a file that cannot be read, holds no line, or the first line that
// breaks the form or the bound (a file given twice on it, a carriage
// return, a UTF-8 byte-order mark beginning the file) ends the process with
// one line naming the file and the line.
std::vector<BSet> read_b_sets(const std::string& path);

// --plan: the bytes a run of these settings reserves (bitmap, arena,
// buffers, margin) and "mem_mb", the whole MiB to grant it, as JSON.
std::string plan_json(const RunSettings& settings);

// --extract: for each -a FILE,VECTOR, the reads the vector marks written
// as a run writes its read files, to the output folder (as a run's: that
// of the smallest path without -o), named after the vector without ".bv"
// and with the extension a run gives that kind of file. Every file and
// vector is checked, and every result path, before anything is written;
// each result is complete when named. Returns the exit status.
int extract(const RunSettings& settings);

// The similarity score with six significant digits; "nan" when not a number.
std::string format_score(double score);

class FileManager;

// The results of one pair of a run: its settings as a run of its own (-o
// and -l settled), its set B (null for a set that could not be built, whose
// results are not checked), its log and its line of --b-sets (0 without).
struct PairResults {
    const RunSettings* settings;
    const FileManager* b;
    std::string log_path;
    size_t line;
    std::string report_path;  // empty: none
};

// Refuses, with one line and status 1, a run whose results cannot all be
// written safely: a result path (a vector file, a read file, the log, the
// summary) that reaches an input of any pair or its vector file (symlinks
// and hard links included; the --b-sets file too), two results on one path
// (within a pair, or of two pairs), an output folder that is missing, no
// folder or not writable, and a result name longer than the folder allows.
// Called with the sets built and the folders settled, before anything is
// written.
void check_result_paths(const RunSettings& settings, const FileManager& a, const std::vector<PairResults>& pairs);

// The same refusals for the read files of --extract, each given as (its
// path, the input it comes from), against the inputs of -a (path to
// vector), in their output folder.
void check_extract_paths(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& results,
                         const std::map<std::string, std::string>& inputs);

// Two runs never write the same results at once. lock_output_folders takes
// the lock of every output folder of the pairs (given their settings, -o
// settled), as soon as they are known; lock_other_results, once every path
// is checked, that of each log, summary, report and table of scores outside
// those folders (a lock of its own name), and removes from every folder the run
// writes the temporaries of runs killed outright (remove_stale_temporaries).
// A lock that another run holds ends the process with one line naming the
// folder or file and that run; one the file system cannot give is passed
// over. The locks go with the RunLocks, or with the process.
void lock_output_folders(const std::vector<const RunSettings*>& pairs, RunLocks& locks);
void lock_other_results(const RunSettings& settings, const std::vector<PairResults>& pairs, RunLocks& locks);

// The run of set A against the set B of -b, or against every set B of
// settings.b_sets: each pair gives the results, the log, the summary and
// the report of a run of its own with -b, -o, -l and --summary from its
// line, one pair after another, each complete before the next starts. Set A
// is built and filtered once, and pass 1 indexes each of its batches once
// for all the sets B. Returns the exit status: 0, or 1 when the report could
// not be written whole on standard error; start is clock() at program start.
int run(RunSettings& settings, clock_t start);
