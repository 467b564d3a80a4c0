// One ISA-L inflater over a gzip file read with pread, from its start or
// from an access point. It reads members one after another; after the last
// one comes the end of the file (or zero bytes only, the padding of a tape
// block that gzip also passes over). Anything else after a member (trailing
// garbage, a member cut in its magic bytes), damage, a bad check value or a
// member cut short is a failure, and so is a read error of the file, which
// is never taken for the end, not even at a member boundary.
#pragma once

#include "byte_source.h"
#include "gzip_index.h"

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class GzipInflater {
public:
    static constexpr size_t kInput = size_t{1} << 20;  // compressed bytes per read

    explicit GzipInflater(int fd);
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Starts at the point; false when its state cannot be restored.
    bool start(const AccessPoint& point);

    enum class Result { full, ended, failed };
    // Inflates up to capacity bytes into dst (produced: how many). full: dst
    // is full and more may follow; ended: the content ended there; failed:
    // damaged or cut, after the bytes that could be inflated.
    Result fill(char* dst, size_t capacity, size_t& produced);

    // The point where the inflater stands, out being its content offset.
    void snapshot(uint64_t out, AccessPoint& point) const;
    // The error of a failed read of the file, or 0.
    int read_errno() const { return read_errno_; }
    // Check value of the current member's content inflated so far.
    uint32_t crc() const { return st_->crc; }
    // After a failure: what follows the last member, when that is the
    // damage (found is false for any other).
    const Trailing& trailing() const { return trailing_; }
    // File offset at which the current member begins.
    uint64_t member_start() const { return member_start_; }
    // File offset of the next compressed byte the inflater would decode.
    uint64_t input_offset() const { return offset_ - st_->avail_in; }

private:
    Result inflate_into(char* dst, size_t capacity, size_t& produced);
    bool refill();
    bool next_member();
    bool only_zeros_left();

    int fd_;
    uint64_t offset_ = 0;  // file offset after the bytes in the input buffer
    uint64_t member_start_ = 0;
    bool input_ended_ = false;
    int read_errno_ = 0;
    Trailing trailing_;
    std::unique_ptr<unsigned char[]> input_;
    struct FreeState {
        void operator()(inflate_state* st) const { std::free(st); }
    };
    std::unique_ptr<inflate_state, FreeState> st_;
};
