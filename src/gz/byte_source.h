// Byte sources: where the line readers get their blocks from.
//
// A source hands out the bytes of one file, in order, a block at a time; a
// read of 0 bytes means the end. The line readers never see whether the
// bytes come straight from a descriptor or out of an inflater, so the zlib
// source can be replaced (libdeflate, a decompression thread) by changing
// open_compressed_source alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to capacity bytes into dst; 0 at the end of the content, and from
    // then on. A source that meets damaged data ends the process.
    virtual size_t read(char* dst, size_t capacity) = 0;
};

// A regular file read with read(2). A read error (EIO and the like) is never
// taken for the end: it ends the process with read_error_message.
class FdSource final : public ByteSource {
public:
    FdSource() = default;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;
    ~FdSource() override;

    // False when the path cannot be opened or is not a regular file (a FIFO
    // is refused without waiting for a writer; a folder is refused).
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Whether both are open on one file (the same device and inode).
    bool same_file(const FdSource& other) const;
    void seek_to_start();
    void close();
    size_t read(char* dst, size_t capacity) override;

private:
    int fd_ = -1;
    std::string path_;
};

// "Error: cannot read file " + path + ": " + the reason + "\n".
std::string read_error_message(const std::string& path, int error);

// What follows the last member of a gzip file when it is neither another
// member nor the end: trailing garbage, or a member cut in its magic bytes
// (one byte 0x1f: gzip's "unexpected end of file").
struct Trailing {
    bool found = false;
    bool cut = false;
    uint64_t at = 0;     // file offset where the last member ended
    uint64_t bytes = 0;  // bytes from there to the end of the file
};

// "Error: damaged or truncated compressed file " + path, then, when the
// damage is what follows the last member, a colon and what it is, + "\n".
std::string damaged_message(const std::string& path, const Trailing& trailing = {});

// After a gzip member that ends at file offset at and is followed by no
// gzip magic: 0 when the file ends there or holds only zero bytes from
// there; -1, with trailing filled in, when other bytes follow; or the error
// of a failed read.
int check_after_members(int fd, uint64_t at, Trailing& trailing);

// A regular file opened for reading from start to end, or -1.
int open_input(const std::string& path);

// The decompressed content of a gzip file (any number of members, and after
// the last one the end of the file or zero bytes only; a file that is not
// gzip reads as it is stored). Null when the path cannot be opened or is not
// a regular file. Damaged or cut data, or anything else after the last
// member, ends the process with damaged_message, a read error with
// read_error_message.
std::unique_ptr<ByteSource> open_compressed_source(const std::string& path);

struct GzipIndex;

// The same on a descriptor it takes over. With an index and more than one
// thread: a complete index of this file (or one found at once in a blocked
// gzip file) lets up to `threads` threads inflate spans of it at once; an
// incomplete one is filled with the access points of the file as it is read.
// read_ahead, when not 0, is the size of each block that the one inflater
// thread (used with one thread) keeps ready: less memory per file, for the
// readers that write read files beside a pass.
std::unique_ptr<ByteSource> open_compressed_source(int fd, const std::string& path, GzipIndex* index,
                                                   unsigned threads, size_t read_ahead = 0);

// The same through zlib alone, on a descriptor it takes over (the fallback,
// and the reference the fast inflater is tested against).
std::unique_ptr<ByteSource> open_zlib_source(int fd, const std::string& path);

// Whether this build has the fast inflaters: only they record access points
// and inflate spans at once (built without ISA-L, zlib reads every file whole).
bool fast_inflaters();

// Bytes of content inflated in this process so far, by every inflater behind
// open_compressed_source (zlib's and the fast ones): a statistic, read by
// the tests that check how often a file is inflated.
uint64_t bytes_inflated();
