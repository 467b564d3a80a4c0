// Counting the records of a plain file with several threads: the file is cut
// into slices read with pread, each slice counted on its own; a slice also
// reads the byte before it, so a line start is known at every slice border.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Threads the counting may use: reading_threads() of seqfile.h.
unsigned counting_threads();

constexpr size_t kCountSlice = size_t{1} << 20;

// The lines (bytes up to a line feed, and a last line without one) that hold
// at least one byte. False when the file cannot be read whole as its size
// says (a read error, a file that shrinks): the caller then counts serially.
bool count_non_empty_lines(const std::string& path, unsigned threads, uint64_t& count,
                           size_t slice = kCountSlice);

// The lines whose first byte is `first`; false as above.
bool count_lines_starting_with(const std::string& path, char first, unsigned threads, uint64_t& count,
                               size_t slice = kCountSlice);
