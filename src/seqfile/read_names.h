// An order-sensitive digest of the names of a file's records (their
// mate_name, seqfile.h), taken while the file is counted, so that two mates
// can be compared without reading them again.
//
// Digest of a file of records r_0 .. r_{n-1}: D = sum of e_j * R^j modulo
// the Mersenne prime p = 2^61 - 1, where e_j is a 64-bit hash of the name
// key of r_j reduced modulo p, or, when the sequence of r_j is empty (a
// record the stream passes over), another hash of it. R is a primitive root
// of p, so R^i != R^j for any two record indexes of a file: two records
// swapped change D unless their two hashes are equal modulo p. A piece of a
// file (a slice) digests its records from index 0; pieces join in file
// order as D = sum of D_s * R^(records before s).
//
// Two files whose (name key, empty sequence) lists differ reach the same D
// with a chance of about 2^-60 (one residue modulo p out of 2^64 hash
// values), taking the name hash as random. Equal lists always give equal D.
#pragma once

#include "seqfile.h"

#include <cstdint>
#include <string_view>

namespace names_digest {

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;
// Found by search from an arbitrary 61-bit value; the test checks that it
// is a primitive root of kPrime.
constexpr uint64_t kBase = 0x1f3d5b79a2c6e48dULL;

// x below 2^122 (a product of two residues, or a sum).
inline uint64_t reduce(unsigned __int128 x) {
    // 2^61 = 1 modulo p: fold the high bits onto the low ones, twice.
    uint64_t r = static_cast<uint64_t>(x & kPrime) + static_cast<uint64_t>(x >> 61);
    r = (r & kPrime) + (r >> 61);
    return r >= kPrime ? r - kPrime : r;
}
inline uint64_t mul(uint64_t a, uint64_t b) { return reduce(static_cast<unsigned __int128>(a) * b); }
inline uint64_t add(uint64_t a, uint64_t b) { return reduce(static_cast<unsigned __int128>(a) + b); }

// A 64-bit hash of a name key.
uint64_t hash_name(std::string_view name_key);
// The element of a record from the hash of its name key, another value
// when its sequence is empty; in [0, kPrime).
uint64_t element(uint64_t name_hash, bool empty_sequence);

// The digest of the FASTQ records of one piece as a scanner reads it,
// record after record: the name of a record is met on its header line, its
// emptiness on its sequence line, which may lie in the next piece.
class Accumulator {
public:
    void header(std::string_view line) {
        pending_ = hash_name(mate_name(line));
        has_pending_ = true;
    }
    // The sequence line of the current record; when its header lay in an
    // earlier piece, only its emptiness is kept, for the join.
    void sequence(std::string_view line) {
        if (!has_pending_) {
            if (entry_empty_ < 0) entry_empty_ = line.empty() ? 1 : 0;
            return;
        }
        sum_ = add(sum_, mul(element(pending_, line.empty()), power_));
        has_pending_ = false;
    }
    // The current record is complete: the next one has the next index.
    void record_done() { power_ = mul(power_, kBase); }

    uint64_t sum() const { return sum_; }
    // R to the number of records completed in the piece.
    uint64_t power() const { return power_; }
    // A header read whose sequence line lies beyond the piece, and the hash
    // of its name key.
    bool has_pending() const { return has_pending_; }
    uint64_t pending() const { return pending_; }
    // -1 when no sequence line of a record begun in an earlier piece was
    // met; else 1 when it was empty, 0 when not.
    int entry_empty() const { return entry_empty_; }

private:
    uint64_t sum_ = 0;
    uint64_t power_ = 1;
    uint64_t pending_ = 0;
    bool has_pending_ = false;
    int8_t entry_empty_ = -1;
};

// The digest of the FASTA records of one piece, line by line (each without
// its line feed): a line beginning with '>' begins a record, and the record
// is empty unless a non-empty line follows before the next such line, so
// the last record of a piece stays open; so do the lines before its first
// header, which belong to a record begun earlier. A whole file closes its
// last record at its end.
class FastaAccumulator {
public:
    void line(std::string_view text) {
        if (!text.empty() && text[0] == '>') {
            close();
            pending_ = hash_name(mate_name(text));
            has_pending_ = true;
            filled_ = false;
            ++headers_;
        } else if (!text.empty()) {
            (has_pending_ ? filled_ : entry_filled_) = true;
        }
    }
    void close() {
        if (!has_pending_) return;
        sum_ = add(sum_, mul(element(pending_, !filled_), power_));
        power_ = mul(power_, kBase);
        has_pending_ = false;
    }

    uint64_t sum() const { return sum_; }  // of the records closed
    uint64_t power() const { return power_; }  // R to their number
    uint64_t headers() const { return headers_; }
    // The record open at the end of the piece (there is one when the piece
    // has a header): the hash of its name key and whether it has a line.
    uint64_t pending() const { return pending_; }
    bool filled() const { return filled_; }
    // A non-empty line came before the first header of the piece.
    bool entry_filled() const { return entry_filled_; }

private:
    uint64_t sum_ = 0;
    uint64_t power_ = 1;
    uint64_t headers_ = 0;
    uint64_t pending_ = 0;
    bool has_pending_ = false;
    bool filled_ = false;
    bool entry_filled_ = false;
};

}  // namespace names_digest
