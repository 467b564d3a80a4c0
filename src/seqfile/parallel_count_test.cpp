// The sliced counts must equal the counts of one pass over the lines,
// wherever the slice borders fall and however many threads share them.
#include "parallel_count.h"
#include "read_names.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

namespace {

uint64_t reference_starting_with(const std::string& content, char first) {
    uint64_t n = 0;
    for (const auto& line : split_lines(content)) n += !line.empty() && line[0] == first;
    return n;
}

std::string random_text(std::mt19937_64& rng, size_t size) {
    // Line feeds often, runs of them, '>' and '@' anywhere, CR and NUL.
    const char alphabet[] = "\n\n\n>>@ACGT\r";
    std::string s(size, 'A');
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    if (size > 3) s[size / 2] = '\0';
    return s;
}

// The FASTQ grammar read plainly from the list of lines: a count and the
// digest of the names, or the kind of the first break and its record.
struct Outcome {
    uint64_t records = 0;
    FastqBreak::Kind kind = FastqBreak::none;
    uint64_t record = 0;
    uint64_t digest = 0;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{records " << o.records << ", break " << o.kind << " at " << o.record << ", digest " << o.digest
               << "}";
}

// The digest of read_names.h written out plainly: the sum of e_j * R^j,
// with R^j and every product taken with 128-bit remainders.
struct ReferenceDigest {
    uint64_t sum = 0, power = 1;
    void add(const std::string& header, const std::string& sequence) {
        using namespace names_digest;
        const uint64_t e = element(hash_name(mate_name(header)), sequence.empty());
        sum = static_cast<uint64_t>((static_cast<unsigned __int128>(e) * power + sum) % kPrime);
        power = static_cast<uint64_t>(static_cast<unsigned __int128>(power) * kBase % kPrime);
    }
};

Outcome reference_fastq(const std::string& content) {
    const std::vector<std::string> lines = split_lines(content);
    Outcome o;
    ReferenceDigest names;
    const auto broken = [&](FastqBreak::Kind kind) {
        o.kind = kind;
        o.record = o.records + 1;
        return o;
    };
    for (size_t i = 0;; i += 4) {
        while (i < lines.size() && lines[i].empty()) ++i;
        if (i == lines.size()) return o;
        if (lines[i][0] != '@') return broken(FastqBreak::header);
        if (i + 2 >= lines.size()) return broken(FastqBreak::cut_short);
        if (lines[i + 2].empty() || lines[i + 2][0] != '+') return broken(FastqBreak::separator);
        const size_t length = lines[i + 1].size();
        if (i + 3 == lines.size() && length == 0) {
            ++o.records;  // a read of length 0 whose empty quality line is the last
            names.add(lines[i], lines[i + 1]);
            o.digest = names.sum;
            return o;
        }
        if (i + 3 == lines.size()) return broken(FastqBreak::cut_short);
        if (lines[i + 3].size() != length) return broken(FastqBreak::quality);
        ++o.records;
        names.add(lines[i], lines[i + 1]);
        o.digest = names.sum;
    }
}

// Sound records of random lengths (0 included), qualities that may begin
// with '@' or '+', blank lines between records, sometimes CRLF.
std::string random_fastq(std::mt19937_64& rng, int records) {
    std::string text;
    const bool crlf = rng() % 4 == 0;
    const std::string eol = crlf ? "\r\n" : "\n";
    for (int r = 0; r < records; ++r) {
        if (rng() % 8 == 0) text += eol.substr(crlf ? 1 : 0);
        const size_t length = rng() % 5 == 0 ? 0 : rng() % 40;
        std::string seq(length, 'A'), qual(length, 'I');
        for (size_t i = 0; i < length; ++i) {
            seq[i] = "ACGTN"[rng() % 5];
            qual[i] = "@+I#5"[rng() % 5];
        }
        // Names of the mate forms, with comments, some repeated.
        text += "@r";
        text += std::to_string(rng() % 3 == 0 ? r / 2 : r);
        text += rng() % 2 ? "/1" : ".2";
        if (rng() % 3 == 0) text += " 1:N:0";
        text += eol + seq + eol + (rng() % 2 ? "+" : "+r") + eol + qual + eol;
    }
    return text;
}

// Faults made from a sound file: a line lost, the file cut anywhere, two
// files joined without the first one's last line feed.
std::string damaged(std::mt19937_64& rng, const std::string& sound) {
    const std::vector<std::string> lines = split_lines(sound);
    switch (rng() % 3) {
        case 0: {
            const size_t lost = rng() % lines.size();
            std::string text;
            for (size_t i = 0; i < lines.size(); ++i)
                if (i != lost) text += lines[i] + "\n";
            return text;
        }
        case 1:
            return sound.substr(0, rng() % sound.size());
        default:
            return sound.substr(0, sound.size() - 1) + sound;
    }
}

TEST(ParallelCount, FastqEqualsOnePassOverTheLines) {
    TempDir dir;
    std::mt19937_64 rng(11);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"blank lines only", "\n\n\n"},
        {"one record, no final line feed", "@r\nACGT\n+\nIIII"},
        {"a read of length 0", "@r\n\n+\n\n@s\nAC\n+\nII\n"},
        {"a read of length 0 last, its empty quality line the last", "@s\nAC\n+\nII\n@r\n\n+\n"},
        {"a read of length 0 last, cut before its separator", "@s\nAC\n+\nII\n@r\n\n"},
        {"qualities beginning with @ and +", "@r\nAC\n+\n@@\n@s\nAC\n+\n++\n"},
        {"blank lines between records", "\n@r\nAC\n+\nII\n\n\n@s\nA\n+\nI\n\n"},
        {"a header alone", "@"},
        {"a sequence line first", "ACGT\n@r\nAC\n+\nII\n"},
        {"a separator without +", "@r\nAC\n-\nII\n"},
        {"an empty separator", "@r\nAC\n\nII\n"},
        {"a quality one short", "@r\nACG\n+\nII\n"},
        {"cat without the last line feed", "@r\nAC\n+\nII@s\nAC\n+\nII\n"},
        {"crlf with a quality one short", "@r\r\nAC\r\n+\r\nI\r\n"},
        {"a blank line inside a record", "@r\n\nAC\n+\nII\n"},
    };
    for (int i = 0; i < 40; ++i) {
        const std::string sound = random_fastq(rng, 1 + static_cast<int>(rng() % 30));
        cases.emplace_back("random sound " + std::to_string(i), sound);
        cases.emplace_back("random damaged " + std::to_string(i), damaged(rng, sound));
    }
    for (const auto& [what, content] : cases) {
        const std::string path = dir.file("f.fq");
        write_plain(path, content);
        const Outcome want = reference_fastq(content);
        for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kCountSlice}) {
            for (unsigned threads : {1u, 2u, 7u}) {
                Outcome got;
                FastqBreak fault;
                const SliceCount result = count_fastq_records(path, threads, got.records, fault, &got.digest, slice);
                ASSERT_NE(result, SliceCount::unread) << what;
                if (result == SliceCount::broken) {
                    // The count and the digest up to the break are not reported.
                    got.records = want.records;
                    got.digest = want.digest;
                    got.kind = fault.kind;
                    got.record = fault.record;
                }
                EXPECT_EQ(got, want) << what << " slice " << slice << " threads " << threads;
            }
        }
        if (want.kind != FastqBreak::none) continue;
        // The serial count (a compressed file, a slice that cannot be read)
        // gives the same digest.
        size_t at = 0;
        const auto next_line = [&](std::string_view& line) {
            if (at >= content.size()) return false;
            const size_t nl = std::min(content.find('\n', at), content.size());
            line = std::string_view(content).substr(at, nl - at);
            at = nl + 1;
            return true;
        };
        uint64_t serial = 0;
        EXPECT_EQ(count_fastq_lines(next_line, path, false, &serial), want.records) << what;
        EXPECT_EQ(serial, want.digest) << what;
    }
}

// The message of each break, as the sliced count finds it at any border.
TEST(ParallelCount, FastqBreakMessages) {
    TempDir dir;
    const struct {
        std::string content;
        std::string message;
    } cases[] = {
        {"@r\nACG\n+\nII\n", "f.fq, record 1: quality of 2 characters for a sequence of 3\n"},
        {"@r\nAC\n+\nII\n@s\nAC\n+\nII@t\nAC\n+\nII\n",
         "f.fq, record 2: quality of 4 characters for a sequence of 2\n"},
        {"@r\nAC\n+\nII\nAC\n+\nII\n", "f.fq, record 2: the header line begins with 'A', not '@'\n"},
        {"@r\nAC\n+\nII\n\r\n", "f.fq, record 2: the header line begins with '\\r', not '@': the file has "
                                "Windows line ends (CR LF); convert it first\n"},
        {"@r\nAC\nII\n@s\n", "f.fq, record 1: the line after the sequence begins with 'I', not '+'\n"},
        {"@r\nAC\n\nII\n", "f.fq, record 1: the line after the sequence is empty, not a '+' line\n"},
        {"@r\nAC\n+\nII\n@s\n", "f.fq, record 2: the file ends after its header line: the record is cut short\n"},
        {"@r\nAC\n", "f.fq, record 1: the file ends after its sequence line: the record is cut short\n"},
        {"@r\nAC\n+\n", "f.fq, record 1: the file ends after its separator line: the record is cut short\n"},
    };
    for (const auto& c : cases) {
        write_plain(dir.file("f.fq"), c.content);
        for (size_t slice : {size_t{1}, size_t{2}, size_t{5}, kCountSlice}) {
            uint64_t records = 0;
            FastqBreak fault;
            ASSERT_EQ(count_fastq_records(dir.file("f.fq"), 3, records, fault, nullptr, slice), SliceCount::broken)
                << c.content;
            EXPECT_EQ(fastq_break_message("f.fq", fault), c.message) << "slice " << slice;
        }
    }
}

TEST(ParallelCount, EqualsOnePassOverTheLines) {
    TempDir dir;
    std::mt19937_64 rng(5);
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"one line feed", "\n"},
        {"a header alone", ">"},
        {"no final line feed", ">r1\nAC\n\n>r2\nGT"},
        {"line feeds first and last", "\n\n>r1\nAC\n\n"},
        {"fastq with empty lines", "@r\nACGT\n+\nIIII\n\n\n@s\nA\n+\nI"},
        {"crlf lines", ">a\r\nAC\r\n\r\n>b\r\n"},
        {"random text", random_text(rng, 5000)},
        {"random text, odd size", random_text(rng, 4099)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("f");
        write_plain(path, c.content);
        const uint64_t want_fasta = reference_starting_with(c.content, '>');
        const uint64_t want_at = reference_starting_with(c.content, '@');
        for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kCountSlice}) {
            for (unsigned threads : {1u, 2u, 7u}) {
                uint64_t got = 99;
                ASSERT_TRUE(count_lines_starting_with(path, '>', threads, got, slice));
                EXPECT_EQ(got, want_fasta) << c.what << " slice " << slice << " threads " << threads;
                ASSERT_TRUE(count_lines_starting_with(path, '@', threads, got, slice));
                EXPECT_EQ(got, want_at) << c.what << " slice " << slice << " threads " << threads;
            }
        }
    }
}

TEST(ParallelCount, RefusesWhatItCannotReadWhole) {
    TempDir dir;
    uint64_t count = 0;
    FastqBreak fault;
    EXPECT_EQ(count_fastq_records(dir.file("missing"), 2, count, fault, nullptr), SliceCount::unread);
    EXPECT_EQ(count_fastq_records(dir.path(), 2, count, fault, nullptr), SliceCount::unread) << "a folder";
    EXPECT_FALSE(count_lines_starting_with(dir.path(), '>', 2, count)) << "a folder";
}

// FASTA records from the lines: a line beginning with '>' opens one, which
// is empty unless a non-empty line follows before the next; lines before
// the first header belong to none.
std::pair<uint64_t, uint64_t> reference_fasta(const std::string& content) {
    ReferenceDigest names;
    uint64_t records = 0;
    std::string header, sequence;
    for (const std::string& line : split_lines(content)) {
        if (line.empty() || line[0] != '>') {
            sequence += line;
            continue;
        }
        if (records++ > 0) names.add(header, sequence);
        header = line;
        sequence.clear();
    }
    if (records > 0) names.add(header, sequence);
    return {records, names.sum};
}

// Mate-like names, sequences over several lines, empty records and lines.
std::string random_fasta(std::mt19937_64& rng, int records) {
    std::string text;
    for (int r = 0; r < records; ++r) {
        text += ">r";
        text += std::to_string(rng() % 3 == 0 ? r / 2 : r);
        text += rng() % 2 ? "/2 x\n" : ".1\n";
        for (int lines = static_cast<int>(rng() % 4); lines > 0; --lines)
            text += std::string(rng() % 3 == 0 ? 0 : 1 + rng() % 30, "ACGT"[rng() % 4]) + "\n";
    }
    return text;
}

TEST(ParallelCount, FastaRecordsAndNamesEqualOnePassOverTheLines) {
    TempDir dir;
    std::mt19937_64 rng(5);
    std::vector<std::string> cases = {"", ">", ">a\n", ">a\n\n\n>b", ">a\nAC\n>b\n>c\nAC", "AC\n>a\nAC\n"};
    for (int i = 0; i < 30; ++i) cases.push_back(random_fasta(rng, 1 + static_cast<int>(rng() % 25)));
    for (int i = 0; i < 10; ++i) cases.push_back(random_text(rng, rng() % 300));
    for (const std::string& content : cases) {
        const std::string path = dir.file("f.fa");
        write_plain(path, content);
        const auto want = reference_fasta(content);
        for (size_t slice : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, kCountSlice}) {
            for (unsigned threads : {1u, 3u}) {
                std::pair<uint64_t, uint64_t> got{0, 0};
                ASSERT_TRUE(count_fasta_records(path, threads, got.first, got.second, slice));
                EXPECT_EQ(got, want) << content << " slice " << slice << " threads " << threads;
            }
        }
    }
}

// R is a primitive root of p: no power R^d with 0 < d < p - 1 is 1, so two
// records swapped always change the sum of a digest's terms. With p - 1
// factored, R^((p-1)/q) != 1 for every prime q dividing it is enough.
TEST(NamesDigest, BaseIsAPrimitiveRootOfThePrime) {
    using names_digest::kBase;
    using names_digest::kPrime;
    const auto power = [](uint64_t b, uint64_t e) {
        unsigned __int128 r = 1, x = b;
        for (; e > 0; e >>= 1, x = x * x % kPrime)
            if (e & 1) r = r * x % kPrime;
        return static_cast<uint64_t>(r);
    };
    const uint64_t factors[] = {2, 3, 3, 5, 5, 7, 11, 13, 31, 41, 61, 151, 331, 1321};
    uint64_t product = 1;
    for (const uint64_t q : factors) product *= q;
    ASSERT_EQ(product, kPrime - 1);
    ASSERT_LT(kBase, kPrime);
    for (const uint64_t q : factors) EXPECT_NE(power(kBase, (kPrime - 1) / q), 1u) << q;
    // The reduction agrees with a 128-bit remainder at its edges.
    for (const unsigned __int128 x : {static_cast<unsigned __int128>(0), static_cast<unsigned __int128>(kPrime),
                                      static_cast<unsigned __int128>(kPrime) * kPrime,
                                      static_cast<unsigned __int128>(kPrime - 1) * (kPrime - 1),
                                      static_cast<unsigned __int128>(UINT64_MAX) * 8})
        EXPECT_EQ(names_digest::reduce(x), static_cast<uint64_t>(x % kPrime));
}

}  // namespace
