// BooleanVector: one bit per read of a sequence file, and the boolean vector
// file format shared by morvane and zelkin.
//
// Bit layout: bit i is bit (i mod 8) of byte i / 8, i.e. masks[i % 8] = 2^(i % 8);
// the least significant bit of byte 0 is bit 0. The array always holds
// nb_bytes = size / 8 + 1 bytes (one whole spare byte when size is a multiple
// of 8). Bits at positions size and above are spare: never counted, but kept
// as they stand when written and read.
//
// File format, nothing before or after:
//   comment bytes | "\n#" | size in ASCII decimal | "\n" | nb_bytes raw bytes
// The reader ends the comment at the first '#' (less the newline before it),
// so a comment holding '#' does not survive a round trip.
#pragma once

#include <cstdint>
#include <string>

class ResultBatch;

class BooleanVector {
public:
    unsigned char* boolean_vector = nullptr;
    unsigned char masks[8];
    uint64_t size = 0;
    uint64_t nb_bytes = 0;
    std::string comment;

    BooleanVector();
    BooleanVector(const BooleanVector& other);             // comment not copied
    BooleanVector& operator=(const BooleanVector& other);  // keeps own comment
    BooleanVector(BooleanVector&& other) noexcept;         // moves everything
    ~BooleanVector();

    // Reads the file whole (read(2), not a mapping: a file cut meanwhile is
    // refused as truncated). A gzip file, or one whose '#' is missing or not
    // followed by a number, is refused as no boolean vector file.
    void read(const std::string& path);
    void print(const std::string& path) const;
    // The same, the complete file added to batch instead of renamed over
    // its name (it appears with the other results of the batch).
    void print(const std::string& path, ResultBatch* batch) const;
    void print() const;  // text form on standard output

    void init_all_true(uint64_t n);
    void reset_all_false();

    void set_bit(uint64_t i) { boolean_vector[i >> 3] |= masks[i & 7]; }
    void clear_bit(uint64_t i) { boolean_vector[i >> 3] &= static_cast<unsigned char>(~masks[i & 7]); }
    bool test_bit(uint64_t i) const { return (boolean_vector[i >> 3] & masks[i & 7]) != 0; }

    uint64_t nb_set_bits() const;
};

// Zero-filled array of n bytes, or the allocation message and exit.
unsigned char* allocate_vector_bytes(uint64_t n);
