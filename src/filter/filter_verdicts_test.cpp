// The filter of a set whose compressed files took their verdicts at open
// against the filter that streams the same files: the same marks, kept
// count and stream after it, or the same message and status.
#include "filter.h"

#include "boolean_vector.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What generated records hold; every choice is drawn from a fixed seed.
struct Mix {
    bool fastq = true;
    bool crlf = false;
    // Bytes other than A, C, G, T, N: none, only in reads that fail the
    // length or N test before the index would see them, or anywhere.
    enum { none, unreached, anywhere } unknown = unreached;
    int unknown_per_mille = 20;
    // Makes the reads too short or too N-rich to carry an unknown byte.
    int min_length = 30, max_n = 3;
};

// One read: empty now and then, lengths on both sides of min_length, upper
// and lower case, N and n, runs of one letter.
std::string random_read(std::mt19937_64& rng, const Mix& mix) {
    if (rng() % 40 == 0) return "";
    static const char* const alphabets[] = {"ACGT", "acgtACGT", "ACGTNn", "NNNNnACGT", "A", "AC", "ACGTacgtNn"};
    const char* alphabet = alphabets[rng() % 7];
    const size_t letters = std::char_traits<char>::length(alphabet);
    std::string read(1 + rng() % 90, 'A');
    for (char& c : read) c = alphabet[rng() % letters];
    if (mix.unknown == Mix::none || static_cast<int>(rng() % 1000) >= mix.unknown_per_mille) return read;
    static const char unknown[] = {'R', '.', '*', '\0', '\x01', '\xe9'};
    const auto put_unknown = [&] { read[rng() % read.size()] = unknown[rng() % 6]; };
    if (mix.unknown == Mix::anywhere) {
        put_unknown();
    } else if (rng() % 2 == 0) {
        const size_t too_short = static_cast<size_t>(mix.min_length - 1) - rng() % 5;
        read.resize(std::min(read.size(), too_short));  // fails the length test
        put_unknown();
    } else {
        put_unknown();
        read += std::string(static_cast<size_t>(mix.max_n) + 1, 'n');  // fails the N test
        if (read.size() < static_cast<size_t>(mix.min_length)) read.resize(mix.min_length, 'N');
    }
    return read;
}

// A file's content: FASTQ records, or FASTA records whose sequence is cut
// into lines of random widths with empty lines now and then.
std::string random_content(size_t records, uint64_t seed, const Mix& mix) {
    std::mt19937_64 rng(seed);
    const std::string end = mix.crlf ? "\r\n" : "\n";
    std::string text;
    for (size_t i = 0; i < records; ++i) {
        const std::string read = random_read(rng, mix);
        const std::string number = std::to_string(i);
        if (mix.fastq) {
            text.append("@r").append(number).append(end).append(read).append(end).append("+").append(end);
            text.append(read.size(), 'I').append(end);
            continue;
        }
        text.append(">r").append(number).append(end);
        for (size_t at = 0; at < read.size();) {
            const size_t width = 1 + rng() % 70;
            text.append(read, at, width).append(end);
            at += width;
            if (rng() % 10 == 0) text.append(end);
        }
    }
    return text;
}

struct Case {
    const char* what;
    std::vector<std::string> contents;  // one gzip file each, in path order
    int min_length, max_n;
    float min_shannon;
    uint64_t max_reads = FileManager::kAllReads;
    MateRule mates = MateRule::none;
    // The files restricted by a vector file (every third record left out).
    std::vector<size_t> restricted = {};
    // Whether every file takes verdicts at open: else the filter streams.
    bool verdicts = true;
    // Whether the streaming filter (or the opening) ends the process.
    bool fails = false;
};

// What a child process did: its status, standard error and result text.
struct Outcome {
    int status = -1;
    std::string err, out;
    bool operator==(const Outcome&) const = default;
};

// Runs job in a child process: its standard error, its exit status (0 when
// job returns) and the text it returns.
Outcome forked(const TempDir& dir, const std::string& name, const std::function<std::string()>& job) {
    const std::string err_path = dir.file(name + ".err"), out_path = dir.file(name + ".out");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        const std::string out = job();
        write_plain(out_path, out);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.err = read_plain(err_path);
    if (o.status == 0) o.out = read_plain(out_path);
    return o;
}

// Opens the files of the case into a set, as a run does (with the judge:
// the compressed files take its verdicts), filters it and describes what
// came out: the kept count, each file's valid reads, and the stream after.
std::string filter_of(const Case& c, const std::vector<InputFile>& inputs, const ReadFilter& rule,
                      const ReadJudge* judge, unsigned reading_threads, bool& every_file_judged) {
    FileManager set(c.mates, c.max_reads);
    OrderedOpen opening(inputs, 2, reading_threads, set.names_to_digest(), judge);
    for (size_t i = 0; i < inputs.size(); ++i) set.add_opened(opening.take());
    set.check_mates("A");
    every_file_judged = true;
    for (size_t i = 0; i < set.nb_files(); ++i)
        every_file_judged = every_file_judged && set.file(i).verdicts() != nullptr;
    std::string text = "kept " + std::to_string(filter_with_workers(set, rule, 2)) + "\n";
    for (size_t i = 0; i < set.nb_files(); ++i) {
        const ReadFile& file = set.file(i);
        text += std::to_string(file.nb_valid_reads()) + " ";
        for (uint64_t r = 0; r < file.get_nb_reads(); ++r) text += file.get_bv().test_bit(r) ? '1' : '0';
        text += "\n";
    }
    for (std::string* read = &set.get_next_read(); !read->empty(); read = &set.get_next_read())
        text += std::to_string(set.position().file) + ":" + std::to_string(set.position().read) + " ";
    return text;
}

void check_case(const Case& c) {
    TempDir dir;
    std::vector<InputFile> inputs;
    for (size_t i = 0; i < c.contents.size(); ++i) {
        const std::string name = std::to_string(i);
        InputFile input{dir.file(name + ".gz"), ""};
        write_gz(input.path, c.contents[i]);
        if (std::find(c.restricted.begin(), c.restricted.end(), i) != c.restricted.end()) {
            // The records of the file, as a plain copy counts them.
            write_plain(dir.file("plain"), c.contents[i]);
            const auto plain = open_sequence_file(dir.file("plain"), probe_sequence_file(dir.file("plain")), 1);
            BooleanVector valid;
            valid.init_all_true(plain->get_nb_reads());
            for (uint64_t r = 0; r < valid.size; r += 3) valid.clear_bit(r);
            input.bv_path = dir.file(name + ".bv");
            valid.print(input.bv_path);
        }
        inputs.push_back(input);
    }
    const ReadFilter rule(c.min_length, c.max_n, c.min_shannon);
    // Read by one thread and by three (inflaters beside the count).
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " reading threads");
        bool judged = false;
        const Outcome streamed = forked(dir, "streamed", [&] {
            bool ignored = false;
            return filter_of(c, inputs, rule, nullptr, threads, ignored);
        });
        const Outcome from_verdicts = forked(dir, "verdicts", [&] {
            bool every = false;
            std::string text = filter_of(c, inputs, rule, &rule, threads, every);
            return (every ? "judged\n" : "streamed\n") + text;
        });
        std::string out = from_verdicts.out;
        if (from_verdicts.status == 0) {
            judged = out.starts_with("judged\n");
            out.erase(0, out.find('\n') + 1);
        }
        EXPECT_EQ(streamed.status, c.fails ? 1 : 0) << streamed.err;
        EXPECT_EQ(from_verdicts.status, streamed.status);
        EXPECT_EQ(from_verdicts.err, streamed.err);
        EXPECT_EQ(out, streamed.out);
        if (streamed.status == 0) {
            EXPECT_EQ(judged, c.verdicts);
        }
    }
}

std::string fastq(size_t records, uint64_t seed, Mix mix = {}) {
    mix.fastq = true;
    return random_content(records, seed, mix);
}

std::string fasta(size_t records, uint64_t seed, Mix mix = {}) {
    mix.fastq = false;
    return random_content(records, seed, mix);
}

// The FASTQ content with the sequence of record index (0 based) replaced.
std::string with_read(const std::string& content, size_t index, const std::string& read) {
    const size_t header = content.find("@r" + std::to_string(index) + "\n");
    const size_t seq = content.find('\n', header) + 1;
    const size_t separator = content.find('\n', seq) + 1;
    const size_t quality = content.find('\n', separator) + 1;
    const size_t next = content.find('\n', quality) + 1;
    return content.substr(0, seq) + read + "\n+\n" + std::string(read.size(), 'I') + "\n" + content.substr(next);
}

// Two mates: the same names (the same seed draws the same records), their
// sequences redrawn.
std::string mate_of(const std::string& content) {
    std::string text = content;
    std::mt19937_64 rng(5);
    for (size_t line = 0, at = 0; at < text.size(); ++line) {
        const size_t end = text.find('\n', at);
        if (line % 4 == 1)
            for (size_t j = at; j < end; ++j) text[j] = "ACGTN"[rng() % 5];
        at = end + 1;
    }
    return text;
}

TEST(FilterVerdicts, TheSameAsTheStreamingFilter) {
    const int big = INT_MAX;
    Mix anywhere;
    anywhere.unknown = Mix::anywhere;
    Mix crlf;
    crlf.crlf = true;
    crlf.unknown = Mix::none;
    // Record 4000 of a FASTQ file (0 based) holds an 'R' that the index
    // reaches.
    const std::string late_unknown =
        with_read(fastq(5000, 9, {.unknown = Mix::none}), 4000, "ACGTRACGTACGTACGTACGTACGTACGTACGTACGTACGT");
    const std::string pair = fastq(3000, 21, {.unknown = Mix::none});
    const Case cases[] = {
        {"FASTQ, several files", {fastq(5000, 1), fastq(7, 2), fastq(3000, 3)}, 30, 3, 1.0f},
        {"FASTA, several files", {fasta(5000, 4), fasta(2500, 5)}, 30, 3, 1.0f},
        {"FASTQ and FASTA in one set", {fasta(2100, 6), fastq(2100, 7)}, 30, 3, 1.0f},
        {"default thresholds", {fastq(3000, 8, {.unknown = Mix::none}), fasta(3000, 8, {.unknown = Mix::none})},
         0, big, 0.0f},
        {"a negative minimal length", {fastq(3000, 10)}, -1, big, 0.0f},
        {"capped at 1000 reads a file", {fastq(5000, 11), fasta(900, 12), fastq(3000, 13)}, 30, 3, 1.0f, 1000},
        {"capped at 0 reads", {fastq(500, 14), fasta(500, 15)}, 30, 3, 1.0f, 0},
        {"a restricting vector file, capped", {fastq(3000, 16), fasta(4000, 17)}, 30, 3, 1.0f, 2000,
         MateRule::none, {1}},
        {"mates, either", {pair, mate_of(pair)}, 30, 3, 1.3f, FileManager::kAllReads, MateRule::either},
        {"mates, both, capped", {pair, mate_of(pair)}, 30, 3, 1.3f, 2500, MateRule::both},
        {"mates, a restricting vector file", {pair, mate_of(pair)}, 30, 3, 1.3f, FileManager::kAllReads,
         MateRule::either, {0, 1}},
        // The rule stops the run on these: the files take no verdicts, and
        // the streaming filter meets the failure in its turn.
        {"a byte the index refuses", {fastq(3000, 18), fastq(3000, 19, anywhere)}, 30, 3, 1.0f, FileManager::kAllReads,
         MateRule::none, {}, false, true},
        {"FASTA, a byte the index refuses", {fasta(3000, 20, anywhere)}, 30, 3, 1.0f, FileManager::kAllReads,
         MateRule::none, {}, false, true},
        {"a refused byte past the cap", {late_unknown}, 30, 3, 1.0f, 3000, MateRule::none, {}, false},
        {"a refused byte before the cap", {late_unknown}, 30, 3, 1.0f, 4500, MateRule::none, {}, false, true},
        {"CR line ends", {fastq(100, 22, crlf)}, 30, 3, 1.0f, FileManager::kAllReads, MateRule::none, {}, false, true},
        {"CR line ends, every read too short", {fastq(100, 23, crlf)}, 200, 3, 1.0f},
        {"FASTA, CR line ends", {fasta(100, 24, crlf)}, 30, 3, 1.0f, FileManager::kAllReads, MateRule::none, {},
         false, true},
        {"FASTA, headers only and empty records", {">a\n>b\n\n>c\nACGTACGTAC\n>d\n", fasta(10, 26)}, 5, 3, 0.5f},
        {"empty files", {"", fastq(10, 27), ""}, 5, 3, 0.5f},
    };
    for (const Case& c : cases) check_case(c);
}

}  // namespace
