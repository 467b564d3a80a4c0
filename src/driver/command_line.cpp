#include "driver.h"

#include "base.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

const std::string version = "2.1";

const std::string& usage_text() {
    static const std::string text =
        "\nMorvane, version " + version + "\n" +
        "Usage : ./morvane -a <readsA.fasta>[,readsA.bv] -b <readsB.fastq>[,readsB.bv] [options]\n"
        "Mandatory:\n"
        "\t -a <readsA.fasta>[,readsA.bv]: The sequences to index (MUST be in fasta or fastq format)      - MANDATORY\n"
        "\t                                readsA.bv is the boolean vector of valid reads in readsA.fasta - OPTIONAL\n"
        "\t -b <readsB.fastq>[,readsB.bv]: The sequences to search (MUST be in fasta or fastq format)     - MANDATORY\n"
        "\t                                readsB.bv is the boolean vector of valid reads in readsB.fasta - OPTIONAL\n"
        "Options:\n"
        "\t -l <folder>: folder of the log file, absolute or relative. [default=.]\n"
        "\t -o <folder>: folder of the result files, absolute or relative. [default=that of the first path of -a\n"
        "\t              in byte order]\n"
        "\t -k <value>: Size of k-mers (value of k). [default=32]\n"
        "\t -t <value>: Number of shared k-mers. [default=2]\n"
        "\t -m <value>: Maximum number of reads to use in each files - [default=all]\n"
        "\t -r int\t\t: minimal length a read should have to be kept. [default=64]\n"
        "\t -n int\t\t: maximal number of Ns a read should contain to be kept. [default=any]\n"
        "\t -e float\t: minimal Shannon index a read should have to be kept. [default=0]\n"
        "\t -h: Prints this message and the long options on standard output and exit\n"
        "\t -v: Prints the version number on standard output and exit\n";
    return text;
}

const std::string& help_text() {
    static const std::string text =
        usage_text() +
        "Long options:\n"
        "\t --threads N\t\t: number of threads. [default=the cores available]\n"
        "\t --summary FILE\t\t: write a JSON summary of the run to FILE ('-': standard output)\n"
        "\t --scores FILE\t\t: write the scores to FILE ('-': standard output), tab-separated:\n"
        "\t\t\t\t  set_a set_b score valid_a kept_a valid_b kept_b, one line per pair\n"
        "\t --name-a NAME\t\t: the name of set A in result names, the log and the summary\n"
        "\t --name-b NAME\t\t: the same for set B (default: the set's file names joined by '-');\n"
        "\t\t\t\t  " + set_name_rule() + "\n" +
        "\t --no-reads\t\t: write no read files (vector files, log, report and summary only)\n"
        "\t --mates either|both\t: the files of each set pair up as mates in path order (1st with 2nd, ...);\n"
        "\t\t\t\t  a pair is kept if either mate / both mates are found\n"
        "\t --no-progress\t\t: no progress line on a terminal\n"
        "\t --compression-level N\t: level of the compressed read files, 1 (fastest) to 12 (smallest). [default=4]\n"
        "\t --batch-kmers N\t: k-mers indexed per batch, 0 for the whole set in one batch.\n"
        "\t\t\t\t  [default=10^9 x 2^(k-33), 500000000 for k=32]; fewer batches are faster\n"
        "\t\t\t\t  on large sets but change the reads found\n"
        "\t --b-sets FILE\t\t: compare set A with each set B listed in FILE, one per line:\n"
        "\t\t\t\t  OUTPUT_DIR<TAB>LOG_DIR<TAB>SUMMARY<TAB>FILE[,bv][<TAB>FILE[,bv]...]\n"
        "\t\t\t\t  (empty folders and summary: as without -o, -l, --summary);\n"
        "\t\t\t\t  a field ,name=NAME among the files names that set B (as --name-b);\n"
        "\t\t\t\t  a field ,report=PATH writes that pair's report to PATH as well;\n"
        "\t\t\t\t  each pair gives what a run with that -b, -o, -l, --summary gives\n"
        "\t --depth N|smaller\t: compare a seeded random sample of N valid reads of each set (after the\n"
        "\t\t\t\t  filter; mates as pairs), or of as many as the smaller set of the pair holds\n"
        "\t --seed S\t\t: the seed of that sample, 0 to 18446744073709551615. [default=1]\n"
        "\t --run-anyway\t\t: run even when the run is predicted to mislead (a set whose valid reads\n"
        "\t\t\t\t  are all shorter than t x k bases, so none can be found; a score predicted to\n"
        "\t\t\t\t  hold over 1.3 points of chance matches): warn instead\n"
        "\t --plan\t\t\t: print on standard output, as JSON, the memory a run of these -k, --threads\n"
        "\t\t\t\t  reserves (\"mem_mb\": the MiB to grant it), read no file, and exit\n"
        "\t --extract\t\t: write the reads that each -a FILE,VECTOR marks, as a run writes its read\n"
        "\t\t\t\t  files, in -o (default: as a run's), named after VECTOR less .bv, and exit\n"
        "\t --check\t\t: open and count the inputs, predict the chance part of the score (one\n"
        "\t\t\t\t  line on standard error, JSON on standard output) and exit: status 1 when\n"
        "\t\t\t\t  the run would be refused (over 1.3 points), with the k that brings it under 1\n"
        "\t --help\t\t\t: as -h\n"
        "\t --version\t\t: as -v\n"
        "-t is the number of shared k-mers, --threads the number of threads.\n";
    return text;
}

void print_usage() { std::fputs(usage_text().c_str(), stderr); }

// The limit doubles with each step of k: 10^9 / 2^(33-k) gives 500000000 for k=32 and 1000000000
// for k=33. The conversion drops the fraction, so k=4 gives 1 (from 1.86) and k=3 gives 0 (from
// 0.93), which is why k_option refuses values below 4.
uint64_t max_kmers_for_k(int32_t k) {
    const double value = 1000000000.0 / std::ldexp(1.0, 33 - k);
    // 2^64 and above (inf included) cannot be converted; saturate instead.
    if (!(value < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

unsigned threads_of(const RunSettings& s) { return s.threads != 0 ? s.threads : available_cores(); }

namespace {

// path[,bvpath]: split at the first comma. A path given twice to one set is
// refused: the second entry would silently replace the first (and its
// vector file), and the set would hold the file once.
void add_file_entry(std::map<std::string, std::string>& files, const char* argument, char set) {
    const char* comma = std::strchr(argument, ',');
    std::string path = comma ? std::string(argument, comma) : std::string(argument);
    std::string bvpath = comma ? std::string(comma + 1) : std::string();
    std::fprintf(stderr, "file %c: %s\n", set, path.c_str());
    if (!files.emplace(path, std::move(bvpath)).second)
        die("Error, input file " + path + " is given twice for set " + std::string(1, set) + "; give each file once\n");
}

// Message and usage are joined into one string because die does not return and writes what it gets
// in a single call.
[[noreturn]] void die_with_usage(const std::string& message) { die(message + usage_text()); }

std::string version_text() { return "morvane " + version + "\n"; }

[[noreturn]] void print_and_exit(const std::string& text) {
    // The exit status depends on the flush: text sent to a full disk or a closed pipe is buffered
    // without complaint, and the error only shows when the buffer is written out.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// The numbers of the options: a whole number within its range, or for -e a
// decimal number of at least 0, and nothing else; any other value ends the
// process with one line naming the option and the value.
int64_t whole_option(const std::string& option, const std::string& value, int64_t min, int64_t max) {
    // The test below asks whether a number was read, not whether it is nonzero, so 0 is accepted
    // where min allows it. Callers cast the result to a narrower type and rely on max to make that
    // cast lossless.
    const std::optional<int64_t> n = whole_number(value, min, max);
    if (!n)
        die("Error, " + option + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
            ", not '" + value + "'\n");
    return *n;
}

float shannon_option(const std::string& value) {
    // A value such as 1e39 is a valid double but exceeds the largest float, about 3.4e38, so it is
    // refused. The finiteness test also stops a NaN, which the comparison with 0 would let
    // through.
    const std::optional<double> e = decimal_number(value);
    // Rounded to single precision as the filter compares it; a value beyond
    // the float range would become infinite there.
    if (!e || *e < 0 || !std::isfinite(static_cast<float>(*e)))
        die("Error, -e takes a decimal number of at least 0, not '" + value + "'\n");
    return static_cast<float>(*e);
}

// The largest k: plane values are 64-bit, and from 64 on no bitmap can be
// had anyway (the reservation says so, naming the size).
constexpr int64_t kMaxK = 64;
// The largest int32_t, so the values of -t, -r and -n keep their value when cast to that type.
constexpr int64_t kMaxInt = 2147483647;

std::string set_name(const std::string& option, const std::string& value) {
    // The refused value is shown through shown_name, since it may hold line feeds or control bytes
    // that would break up the message.
    if (!valid_set_name(value))
        die("Error, " + option + " takes " + set_name_rule() + ", not '" + shown_name(value) + "'\n");
    return value;
}

MateRule mate_rule(const std::string& value) {
    if (value == "either") return MateRule::either;
    if (value == "both") return MateRule::both;
    die("Error, --mates takes either or both, not '" + value + "'\n");
}

void take_depth(RunSettings& s, const std::string& value) {
    s.depth_smaller = value == "smaller";
    s.depth = 0;
    if (s.depth_smaller) return;
    const std::optional<int64_t> n = whole_number(value, 1, INT64_MAX);
    if (!n) die("Error, --depth takes smaller or a whole number from 1 to " + std::to_string(INT64_MAX) + ", not '" +
                value + "'\n");
    s.depth = static_cast<uint64_t>(*n);
}

// Any 64-bit value: decimal digits only, as the other numbers.
uint64_t seed_option(const std::string& value) {
    uint64_t seed = 0;
    bool ok = !value.empty() && value.size() <= 20;
    for (const char c : value) {
        if (!ok) break;
        const auto digit = static_cast<uint64_t>(c - '0');
        ok = c >= '0' && c <= '9' && seed <= (UINT64_MAX - digit) / 10;
        seed = seed * 10 + digit;
    }
    if (!ok) die("Error, --seed takes a whole number from 0 to 18446744073709551615, not '" + value + "'\n");
    return seed;
}

// --seed means nothing without a sample, and a pair is a sample's unit
// under --mates: both are refused rather than ignored.
void check_depth(const RunSettings& s) {
    if (s.seed && !s.sampled()) die("Error, --seed gives the seed of --depth, which is not given\n");
    if (s.mates != MateRule::none && s.depth == 1)
        die("Error, --depth 1 holds no pair of mates: with --mates it takes at least 2 (reads, two a pair)\n");
}

// A long option at argv[i], as "--name", "--name value" or "--name=value";
// moves i past its value. Returns false for an argument it does not know.
bool parse_long_option(RunSettings& s, int argc, const char* const* argv, int& i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const bool takes_value = name == "--threads" || name == "--summary" || name == "--mates" || name == "--b-sets" ||
                             name == "--compression-level" || name == "--name-a" || name == "--name-b" ||
                             name == "--scores" || name == "--batch-kmers" || name == "--depth" ||
                             name == "--seed";
    if (!takes_value) {
        if (equals != std::string::npos) return false;
        if (name == "--help") print_and_exit(help_text());
        if (name == "--version") print_and_exit(version_text());
        if (name == "--no-reads") {
            s.write_reads = false;
        } else if (name == "--no-progress") {
            s.progress = false;
        } else if (name == "--run-anyway") {
            s.run_anyway = true;
        } else if (name == "--plan" || name == "--extract") {
            const auto mode = name == "--plan" ? RunSettings::Mode::plan : RunSettings::Mode::extract;
            if (s.mode != RunSettings::Mode::run && s.mode != mode)
                die("Error, --plan and --extract cannot be given together\n");
            s.mode = mode;
        } else if (name == "--check") {
            s.check = true;
        } else {
            return false;
        }
        return true;
    }
    std::string value;
    if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
    } else {
        if (i + 1 >= argc) die_with_usage("Error, flag " + name + " needs an argument\n");
        value = argv[++i];
    }
    if (name == "--threads") s.threads = static_cast<unsigned>(whole_option(name, value, 1, kMaxThreads));
    if (name == "--compression-level") s.compression_level = static_cast<int>(whole_option(name, value, 1, 12));
    if (name == "--batch-kmers") s.batch_kmers = static_cast<uint64_t>(whole_option(name, value, 0, INT64_MAX));
    if (name == "--mates") s.mates = mate_rule(value);
    if (name == "--summary") {
        if (value.empty()) die("Error, --summary needs a file name\n");
        s.summary_path = value;
    }
    if (name == "--b-sets") {
        if (value.empty()) die("Error, --b-sets needs a file name\n");
        s.b_sets_path = value;
    }
    if (name == "--depth") take_depth(s, value);
    if (name == "--seed") s.seed = seed_option(value);
    if (name == "--name-a") s.name_a = set_name(name, value);
    if (name == "--name-b") s.name_b = set_name(name, value);
    if (name == "--scores") {
        if (value.empty()) die("Error, --scores needs a file name\n");
        s.scores_path = value;
    }
    return true;
}

// --extract writes the reads of the vectors of -a; a set B has no place.
void check_extract(const RunSettings& s) {
    if (!s.files_b.empty() || !s.b_sets_path.empty())
        die("Error, --extract writes the reads that the vectors of -a FILE,VECTOR mark: -b and --b-sets cannot be "
            "given with it\n");
    for (const auto& [path, vector] : s.files_a)
        if (vector.empty()) die("Error, --extract needs a vector with each file: -a " + shown_name(path) + ",VECTOR\n");
}

// Whether what is written to path goes to standard output: "-", or a path
// that reaches the file standard output is open on (/dev/stdout, or the
// file it is redirected to).
bool writes_standard_output(const std::string& path) {
    if (is_standard_output(path)) return true;
    struct stat out, st;
    return !path.empty() && ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &st) == 0 &&
           out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// The table of --scores holds a set name a field and a pair a line: a set
// named after its files whose file's base name holds a tab, a line feed or
// a carriage return would break its rows, and is refused before any file
// is read. A name given (how: the option that gives it) is never such.
void check_table_names(const std::map<std::string, std::string>& files, const std::string& given,
                       const std::string& how) {
    if (!given.empty()) return;
    for (const auto& entry : files) {
        const std::string base = base_name(entry.first);
        const size_t at = base.find_first_of("\t\n\r");
        if (at == std::string::npos) continue;
        const char* what = base[at] == '\t' ? "a tab" : base[at] == '\n' ? "a line feed" : "a carriage return";
        die("Error, input file " + shown_name(entry.first) + ": " + what +
            " in its name cannot stand in the --scores table; name its set with " + how + "\n");
    }
}

// The files of a --b-sets line hold no tab, line feed or carriage return:
// the list's form refuses them.
void check_scores_table(const RunSettings& s) {
    if (s.scores_path.empty()) return;
    check_table_names(s.files_a, s.name_a, "--name-a");
    check_table_names(s.files_b, s.name_b, "--name-b");
}

// --b-sets gives every set B with its folders and summary, so the options
// that give them once are refused beside it.
void take_b_sets(RunSettings& s, bool output_given, bool log_given) {
    if (!s.files_b.empty()) die("Error, --b-sets gives the sets B: -b cannot be given with it\n");
    if (output_given || log_given)
        die("Error, --b-sets gives the output and log folders on each line: -o and -l cannot be given with it\n");
    if (!s.summary_path.empty())
        die("Error, --b-sets gives the summary path on each line: --summary cannot be given with it\n");
    if (!s.name_b.empty()) die("Error, --b-sets names each set B on its line: --name-b cannot be given with it\n");
    s.b_sets = read_b_sets(s.b_sets_path);
    if (!writes_standard_output(s.scores_path)) return;
    for (const BSet& line : s.b_sets)
        if (writes_standard_output(line.summary_path))
            die("Error, --b-sets file " + s.b_sets_path + ", line " + std::to_string(line.line) + ": its summary " +
                line.summary_path + " and --scores " + s.scores_path + " would both write on standard output\n");
}

// The short options given so far that --b-sets refuses beside it.
struct Given {
    bool output = false;
    bool log = false;
};

// The match is exact, so a joined form such as "-k32" is not recognised and ends as an unknown
// option. Each entry needs its case in take_short_option, or its value would be swallowed without
// effect.
bool takes_value(const char* option) {
    static const char* const with_value[] = {"-a", "-b", "-l", "-o", "-k", "-t", "-m", "-r", "-n", "-e"};
    for (const char* o : with_value)
        if (std::strcmp(option, o) == 0) return true;
    return false;
}

// -k: a whole number below 4 is refused after its line, with the usage
// text; any other value outside 4..64 at once.
int32_t k_option(const char* option, const char* value) {
    const std::optional<int64_t> k = whole_number(value, 0, kMaxK);
    // A value in 0..64 is used as read. Anything else goes to whole_option, which cannot accept it
    // either and is called for its error message, naming the range 4 to 64. So "3" is echoed and
    // then refused with the usage text, while "65" is refused at once.
    const auto taken = static_cast<int32_t>(k ? *k : whole_option(option, value, 4, kMaxK));
    std::fprintf(stderr, "k-mer size (-k) = %d\n", taken);
    // Below 4 the batch limit is 0 and no batch could ever take a read;
    // below 1 the bitmap has no room at all.
    if (taken < 4) die_with_usage("Error, k-mer size (-k) must be at least 4\n");
    return taken;
}

// One of the short options that take a value, with that value.
void take_short_option(RunSettings& s, const char* option, const char* value, Given& given) {
    switch (option[1]) {
        case 'a': add_file_entry(s.files_a, value, 'A'); break;
        case 'b': add_file_entry(s.files_b, value, 'B'); break;
        case 'l':
            s.log_dir = value;
            given.log = true;
            break;
        case 'o':
            s.output_dir = value;
            given.output = true;
            break;
        case 'k':
            s.k = k_option(option, value);
            s.max_kmers_in_bds = max_kmers_for_k(s.k);
            break;
        case 't':
            s.min_hits = static_cast<int32_t>(whole_option(option, value, 1, kMaxInt));
            std::fprintf(stderr, "min hits (-t) = %d\n", s.min_hits);
            break;
        case 'm': {
            // -1 is printed as 2^64 - 1 reads; it means all reads, as 0 does.
            const uint64_t most = std::strcmp(value, "-1") == 0
                                      ? UINT64_MAX
                                      : static_cast<uint64_t>(whole_option(option, value, 0, kMaxInt));
            std::fprintf(stderr, "max reads (-m) = %" PRIu64 "\n", most);
            s.max_reads = most == 0 || most == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(most);
            break;
        }
        case 'r': s.min_length = static_cast<int32_t>(whole_option(option, value, 0, kMaxInt)); break;
        case 'n': s.max_n = static_cast<int32_t>(whole_option(option, value, 0, kMaxInt)); break;
        case 'e': s.min_shannon = shannon_option(value); break;
    }
}

// -z (accepted and ignored), -h and -v; false for any other argument. -h
// and -v print what --help and --version print, where they print it.
bool take_short_flag(const char* option) {
    if (std::strcmp(option, "-z") == 0) return true;
    if (std::strcmp(option, "-h") == 0) print_and_exit(help_text());
    if (std::strcmp(option, "-v") == 0) print_and_exit(version_text());
    return false;
}

}  // namespace

RunSettings parse_command_line(int argc, const char* const* argv) {
    RunSettings settings;
    Given given;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (takes_value(option)) {
            if (i + 1 >= argc) die_with_usage(std::string("Error, flag ") + option + " needs an argument\n");
            take_short_option(settings, option, argv[++i], given);
        } else if (!take_short_flag(option) &&
                   !(std::strncmp(option, "--", 2) == 0 && parse_long_option(settings, argc, argv, i))) {
            die_with_usage(std::string("Unknown option ") + option + "\n");
        }
    }

    if (settings.batch_kmers) settings.max_kmers_in_bds = *settings.batch_kmers;
    check_depth(settings);
    if (settings.check && settings.mode != RunSettings::Mode::run)
        die("Error, --check cannot be given with --plan or --extract\n");
    // The plan reads no file: the sets need not be given.
    if (settings.mode == RunSettings::Mode::plan) return settings;
    if (settings.files_a.empty()) die_with_usage("No file specified with -a\n");
    if (settings.mode == RunSettings::Mode::extract) {
        check_extract(settings);
        return settings;
    }
    if (!settings.b_sets_path.empty()) {
        take_b_sets(settings, given.output, given.log);
        check_scores_table(settings);
        return settings;
    }
    if (settings.files_b.empty()) die_with_usage("No file specified with -b\n");
    if (writes_standard_output(settings.summary_path) && writes_standard_output(settings.scores_path))
        die("Error, --summary " + settings.summary_path + " and --scores " + settings.scores_path +
            " would both write on standard output\n");
    check_scores_table(settings);
    return settings;
}

const std::string& set_name_rule() {
    static const std::string rule =
        "1 to " + std::to_string(kMaxSetName) + " letters, digits, '.', '_' or '-' (no '.' first)";
    return rule;
}

bool valid_set_name(const std::string& name) {
    // A leading dot would make the log (NAME_VS_...) a hidden file.
    if (name.empty() || name.size() > kMaxSetName || name[0] == '.') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string shown_name(const std::string& name) {
    std::string shown = name;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return shown;
}

// A score is a percentage of the valid reads, so a pair without any gives 0/0 and arrives here as
// NaN. Other values keep six significant digits without trailing zeros: 12.3456789 becomes
// "12.3457" and 50.0 becomes "50". The longest such text is far below the 32 bytes of the buffer.
std::string format_score(double score) {
    // glibc writes 0.0 / 0.0 as "-nan"; the report always says "nan".
    if (std::isnan(score)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%g", score);
    return text;
}
