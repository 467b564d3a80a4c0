#include "filter.h"

#include "base.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Symbol index of every byte after toupper in the C locale: A C G T N are
// 0..4, anything else is 5 (unknown).
constexpr std::array<uint8_t, 256> make_symbol_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 5;
    const char* letters = "ACGTN";
    for (uint8_t i = 0; i < 5; ++i) {
        t[static_cast<uint8_t>(letters[i])] = i;
        t[static_cast<uint8_t>(letters[i] - 'A' + 'a')] = i;
    }
    return t;
}
constexpr std::array<uint8_t, 256> symbol_of = make_symbol_table();

// A single-precision counter that is incremented by one saturates at 2^24,
// where x + 1 rounds back to x; counting in integers and clamping there gives
// the same float for any read length.
constexpr uint64_t float_count_limit = uint64_t{1} << 24;

}  // namespace

namespace {

// p log2 p of one symbol, for p = count / length rounded to single precision
// and the logarithm taken in double precision. Reads of a run mostly share
// one length, so the terms of the last length are kept: a read then costs
// five table look-ups instead of five logarithms, with the same bits.
double entropy_term(uint64_t count, size_t length) {
    const float p = static_cast<float>(count) / static_cast<float>(length);
    const double pd = p;
    return pd * std::log(pd) / 0.6931471805599453;
}

constexpr size_t kMaxCachedLength = 1 << 16;

double cached_entropy_term(uint64_t count, size_t length) {
    thread_local size_t cached_length = 0;
    thread_local std::vector<double> terms;
    thread_local std::vector<bool> known;
    if (length > kMaxCachedLength) return entropy_term(count, length);
    if (length != cached_length) {
        cached_length = length;
        terms.assign(length + 1, 0.0);
        known.assign(length + 1, false);
    }
    if (!known[count]) {
        terms[count] = entropy_term(count, length);
        known[count] = true;
    }
    return terms[count];
}

}  // namespace

namespace {

// The index of the bytes, or -1 with the first byte that is not A, C, G, T
// or N in *unknown (the caller reports it).
float shannon_of(const unsigned char* bytes, size_t length, int* unknown) {
    // Four interleaved histograms, so that runs of one letter do not make
    // every increment wait for the one before it.
    uint32_t counts[4][8] = {};
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++counts[0][symbol_of[bytes[i]]];
        ++counts[1][symbol_of[bytes[i + 1]]];
        ++counts[2][symbol_of[bytes[i + 2]]];
        ++counts[3][symbol_of[bytes[i + 3]]];
    }
    for (; i < length; ++i) ++counts[0][symbol_of[bytes[i]]];
    uint64_t total_of[6];
    for (int s = 0; s < 6; ++s)
        total_of[s] = uint64_t{counts[0][s]} + counts[1][s] + counts[2][s] + counts[3][s];
    if (total_of[5] != 0 || length > UINT32_MAX) {
        // Rare: find the first unknown byte, or count a huge read in 64 bits.
        for (size_t j = 0; j < length; ++j) {
            if (symbol_of[bytes[j]] == 5) {
                *unknown = bytes[j];
                return -1.0f;
            }
        }
        for (int s = 0; s < 6; ++s) total_of[s] = 0;
        for (size_t j = 0; j < length; ++j) ++total_of[symbol_of[bytes[j]]];
    }

    float h = 0.0f;
    for (int s = 0; s < 5; ++s) {
        const uint64_t count = total_of[s] < float_count_limit ? total_of[s] : float_count_limit;
        if (count == 0) continue;  // p = 0 adds nothing
        const float p = static_cast<float>(count) / static_cast<float>(length);
        if (p == 0.0f) continue;
        const double term = length <= float_count_limit ? cached_entropy_term(count, length) : entropy_term(count, length);
        h = static_cast<float>(term + static_cast<double>(h));
    }
    return std::fabs(h);
}

// The byte as the message shows it: itself when printable, a control byte
// or one above 126 escaped ('\r', '\x01').
std::string shown_char(int byte) {
    switch (byte) {
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\t': return "\\t";
        case 0: return "\\0";
        default: break;
    }
    if (byte >= 0x20 && byte < 0x7f) return std::string(1, static_cast<char>(byte));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte & 0xff);
    return hex;
}

// where: " in " + file + ", record " + number, or nothing when unknown. A
// carriage return comes from Windows line ends, which the message names.
std::string unknown_char_message(int byte, const std::string& where = std::string()) {
    std::string message = "Error in Shannon index. Unknown char '" + shown_char(byte) + "'" + where +
                          ". Must be A, C, G, T or N";
    if (byte == '\r') message += ": the file has Windows line ends (CR LF); convert it first, with dos2unix for example";
    return message + ".\n";
}

}  // namespace

float shannon_index(std::string& read) {
    int unknown = 0;
    const float h = shannon_of(reinterpret_cast<const unsigned char*>(read.data()), read.size(), &unknown);
    if (h < 0.0f) die(unknown_char_message(unknown));
    return h;
}

namespace {

// N and n: the count the N test compares with its limit.
int count_n(const unsigned char* read, size_t length) {
    int n = 0;
    for (size_t j = 0; j < length; ++j) n += (read[j] == 'N') | (read[j] == 'n');
    return n;
}

}  // namespace

int number_of_N(const std::string& read) {
    return count_n(reinterpret_cast<const unsigned char*>(read.data()), read.size());
}

ReadJudge::Verdict ReadFilter::test(const unsigned char* read, size_t length, int* unknown) const {
    if (static_cast<uint64_t>(length) < min_length_) return fail;
    if (count_n(read, length) > max_n_) return fail;
    const float h = shannon_of(read, length, unknown);
    if (h < 0.0f) return undecided;
    return h >= min_shannon_ ? pass : fail;
}

namespace {

// The reads of one hand-over, copied out of the set, with where each came
// from and, once a worker is done, its verdict.
struct FilterChunk {
    static constexpr size_t kBytes = size_t{256} << 10;
    static constexpr size_t kReads = 2048;

    std::string bytes;           // the reads, back to back
    std::vector<size_t> ends;    // read i is bytes[ends[i-1], ends[i])
    std::vector<uint32_t> file;  // its file in the set
    std::vector<uint64_t> pos;   // its position in that file
    std::vector<uint8_t> kept;   // verdict of read i
    size_t unknown_at = SIZE_MAX;  // first read with a byte the index refuses
    int unknown_byte = 0;
    bool done = false;  // guarded by the pool's mutex (see OrderedPool)
    bool out_of_memory = false;  // set by the worker with done

    size_t size() const { return ends.size(); }
    bool full() const { return bytes.size() >= kBytes || ends.size() >= kReads; }
    void clear() {
        bytes.clear();
        ends.clear();
        file.clear();
        pos.clear();
        unknown_at = SIZE_MAX;
    }
    void add(const std::string& read, uint32_t in_file, uint64_t at) {
        bytes += read;
        ends.push_back(bytes.size());
        file.push_back(in_file);
        pos.push_back(at);
    }

    // The tests in their order, stopping at the first failure; a read whose
    // index cannot be computed stops the chunk (the reads after it are never
    // reached, as the process ends there).
    void judge(const ReadFilter& rule) {
        kept.assign(size(), 0);
        size_t begin = 0;
        for (size_t i = 0; i < size(); begin = ends[i], ++i) {
            const auto* read = reinterpret_cast<const unsigned char*>(bytes.data()) + begin;
            int unknown = 0;
            const ReadJudge::Verdict verdict = rule.test(read, ends[i] - begin, &unknown);
            if (verdict == ReadJudge::undecided) {
                unknown_at = i;
                unknown_byte = unknown;
                return;
            }
            kept[i] = verdict == ReadJudge::pass;
        }
    }
};

// Chunks are judged by the workers and merged by the streaming thread in the
// order they were made.
struct JudgeChunk {
    const ReadFilter* rule;
    void operator()(FilterChunk& c, bool) const { c.judge(*rule); }
};
using FilterPool = OrderedPool<FilterChunk, JudgeChunk>;

// Merges the judged chunks, in the order they were made, into the marks of
// the set. The first read whose index cannot be computed stops the merging:
// the chunks come in order, so the first one met is the earliest.
struct MergeVerdicts {
    FileManager& set;
    uint64_t kept = 0;
    std::string unknown;  // the message for that read, once met

    void operator()(FilterChunk& c) {
        if (!unknown.empty()) return;
        const size_t judged = c.unknown_at < c.size() ? c.unknown_at : c.size();
        for (size_t i = 0; i < judged; ++i) {
            if (!c.kept[i]) continue;
            ++kept;
            set.mark({c.file[i], c.pos[i]});
        }
        if (c.unknown_at < c.size())
            unknown = unknown_char_message(c.unknown_byte, " in " + set.paths()[c.file[c.unknown_at]] + ", record " +
                                                               std::to_string(c.pos[c.unknown_at] + 1));
    }
};

}  // namespace

uint64_t filter(FileManager& set, int min_length, int max_n, float min_shannon) {
    const unsigned cores = available_cores();
    return filter_with_workers(set, min_length, max_n, min_shannon, cores > 1 ? cores - 1 : 0);
}

uint64_t filter_with_workers(FileManager& set, int min_length, int max_n, float min_shannon, unsigned workers) {
    return filter_with_workers(set, ReadFilter(min_length, max_n, min_shannon), workers);
}

uint64_t filter_with_workers(FileManager& set, const ReadFilter& rule, unsigned workers) {
    // A set left without any file has nothing to stream; get_next_read must
    // not be called on it.
    if (set.nb_files() == 0) return 0;

    uint64_t kept = 0;
    if (set.mark_by_verdicts(rule, kept)) {
        set.keep_marked();
        return kept;
    }
    FilterPool pool(workers, JudgeChunk{&rule});
    MergeVerdicts merge{set, 0, {}};

    // A failure while streaming (a format error, a damaged file) must not
    // overtake a failure of a read before it: it is held until the reads
    // handed over are judged and merged, and the earliest one is reported.
    const auto next_chunk = [&]() -> FilterChunk& {
        FilterChunk& c = pool.next(merge);
        c.clear();
        return c;
    };
    FilterChunk* chunk = &next_chunk();
    bool stream_failed = false;
    std::string stream_failure;
    {
        FailuresReturned returned;
        try {
            for (std::string* read = &set.get_next_read(); !read->empty() && merge.unknown.empty();
                 read = &set.get_next_read()) {
                const ReadPosition at = set.position();
                chunk->add(*read, at.file, at.read);
                if (chunk->full()) {
                    pool.submit(*chunk, merge);
                    chunk = &next_chunk();
                }
            }
        } catch (const FatalError& failure) {
            stream_failed = true;
            stream_failure = failure.message;
        }
    }
    pool.submit(*chunk, merge);
    pool.drain(merge);
    if (!merge.unknown.empty()) die(merge.unknown);
    if (stream_failed) die(stream_failure);
    set.keep_marked();
    return merge.kept;
}
