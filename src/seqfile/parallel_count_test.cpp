// The sliced counts must equal the counts of one pass over the lines,
// wherever the slice borders fall and however many threads share them.
#include "parallel_count.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

uint64_t reference_non_empty(const std::string& content) {
    uint64_t n = 0;
    for (const auto& line : split_lines(content)) n += !line.empty();
    return n;
}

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
        const uint64_t want_lines = reference_non_empty(c.content);
        const uint64_t want_fasta = reference_starting_with(c.content, '>');
        const uint64_t want_at = reference_starting_with(c.content, '@');
        for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kCountSlice}) {
            for (unsigned threads : {1u, 2u, 7u}) {
                uint64_t got = 99;
                ASSERT_TRUE(count_non_empty_lines(path, threads, got, slice));
                EXPECT_EQ(got, want_lines) << c.what << " slice " << slice << " threads " << threads;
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
    EXPECT_FALSE(count_non_empty_lines(dir.file("missing"), 2, count));
    EXPECT_FALSE(count_non_empty_lines(dir.path(), 2, count)) << "a folder";
    EXPECT_FALSE(count_lines_starting_with(dir.path(), '>', 2, count)) << "a folder";
}

}  // namespace
