// Line readers over a ByteSource, one block buffer each.
//
// LineReader reproduces, for a regular file, the states of a buffered input
// stream read with getline and peek: a last line without a line feed sets
// end-of-file (the state is no longer good); a getline that extracts nothing
// at the end sets end-of-file and failure; peek at the end sets end-of-file;
// an operation on a stream that is not good fails and extracts nothing.
//
// GzLineReader reproduces zlib's gzgets, gzgetc + gzungetc and gzeof, except
// that a zero byte is an ordinary byte of its line, as in a plain file: a
// line is the bytes up to and including the line feed, at most max bytes
// (the rest comes as the next piece); the end-of-file indication is set only
// by a read that needed a byte past the end, and a byte found by peek clears
// it.
//
// Lines are handed out as views into the block buffer, valid until the next
// operation on the reader. The buffer is allocated on first use, reused, grown
// (doubling) only for a line longer than itself, and released once the source
// is exhausted, so a reader that is done costs no memory until it restarts.
#pragma once

#include "gz.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

class BlockBuffer {
public:
    explicit BlockBuffer(size_t block_size) : block_size_(block_size ? block_size : 1) {}

    const char* data() const { return buf_.get() + pos_; }
    size_t avail() const { return end_ - pos_; }
    void consume(size_t n) { pos_ += n; }

    // Length of the next line from the read position, its line feed included,
    // or max bytes when no line feed comes first. hit_end: the source ended
    // before either; the length is then that of the bytes left (0 if none).
    size_t scan_line(ByteSource& src, size_t max, bool& hit_end) {
        size_t scanned = 0;
        for (;;) {
            size_t limit = avail() < max ? avail() : max;
            if (limit > scanned) {
                const char* from = data() + scanned;
                const void* nl = std::memchr(from, '\n', limit - scanned);
                if (nl != nullptr) {
                    hit_end = false;
                    return static_cast<size_t>(static_cast<const char*>(nl) - data()) + 1;
                }
            }
            if (limit == max) {
                hit_end = false;
                return max;
            }
            scanned = limit;
            if (!fill_more(src)) {
                hit_end = true;
                return avail();
            }
        }
    }

    // Appends at least one byte from the source after the unread ones (which
    // are kept, moved to the front). False when the source has ended.
    bool fill_more(ByteSource& src);
    // Forgets the content and the end of the source (after a seek or reopen).
    void reset() {
        pos_ = end_ = 0;
        source_ended_ = false;
    }
    void release() {
        buf_.reset();
        capacity_ = pos_ = end_ = 0;
    }
    bool allocated() const { return buf_ != nullptr; }

private:
    std::unique_ptr<char[]> buf_;
    size_t block_size_;
    size_t capacity_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool source_ended_ = false;
};

class LineReader {
public:
    static constexpr size_t kDefaultBlock = size_t{1} << 20;

    explicit LineReader(size_t block_size = kDefaultBlock) : buf_(block_size) {}

    bool open(const std::string& path) {
        buf_.release();
        buf_.reset();
        state_ = 0;
        return src_.open(path);
    }

    bool good() const { return state_ == 0; }
    bool eof() const { return (state_ & kEof) != 0; }
    bool fail() const { return (state_ & kFail) != 0; }

    // The next line without its line feed. False, with an empty line, when
    // nothing was extracted (the stream then also fails).
    bool getline(std::string_view& line) {
        if (state_ != 0) {
            state_ |= kFail;
            line = {};
            return false;
        }
        bool hit_end;
        size_t n = buf_.scan_line(src_, PTRDIFF_MAX, hit_end);
        if (!hit_end) {
            line = std::string_view(buf_.data(), n - 1);
            buf_.consume(n);
            return true;
        }
        state_ |= kEof;
        if (n == 0) {
            state_ |= kFail;
            line = {};
            return false;
        }
        line = std::string_view(buf_.data(), n);
        buf_.consume(n);
        return true;
    }

    // The next byte as an unsigned char value, not consumed, or EOF.
    int peek() {
        if (state_ != 0) {
            state_ |= kFail;
            return EOF;
        }
        if (buf_.avail() == 0 && !buf_.fill_more(src_)) {
            state_ |= kEof;
            return EOF;
        }
        return static_cast<unsigned char>(*buf_.data());
    }

    // Gives back the block buffer; the next read after a rewind takes one.
    void release() { buf_.release(); }
    // Whether both readers are open on one file.
    bool same_file(const LineReader& other) const { return src_.same_file(other.src_); }

    // clear() and a seek to byte 0.
    void rewind() {
        state_ = 0;
        src_.seek_to_start();
        buf_.reset();
    }

private:
    static constexpr unsigned kEof = 1;
    static constexpr unsigned kFail = 2;

    FdSource src_;
    BlockBuffer buf_;
    unsigned state_ = 0;
};

class GzLineReader {
public:
    static constexpr size_t kDefaultBlock = size_t{1} << 20;
    static constexpr size_t kWholeLine = PTRDIFF_MAX;

    // threads: how many may inflate the file at once once its access points
    // are known (from the first whole read).
    // read_ahead: see open_compressed_source (0: its default).
    GzLineReader(size_t block_size, unsigned threads, size_t read_ahead = 0)
        : buf_(block_size), threads_(threads), read_ahead_(read_ahead) {}
    GzLineReader(const GzLineReader&) = delete;
    GzLineReader& operator=(const GzLineReader&) = delete;
    ~GzLineReader() { close(); }

    // Closes the current source, if any, and opens the path again. Only the
    // descriptor is held until the first read: a file that is not being read
    // holds no buffer.
    bool open(const std::string& path) {
        close();
        buf_.reset();
        past_ = false;
        path_ = path;
        fd_ = open_input(path);
        return fd_ >= 0;
    }
    void close();
    // Gives back the source and the buffer; reads then meet the end.
    void release() {
        src_.reset();
        buf_.release();
    }

    // gzeof.
    bool past_end() const { return past_; }

    // gzgets with a buffer of max + 1 bytes, zero bytes kept. False when it
    // read nothing (the end), with an empty line; otherwise the whole piece.
    bool gets(std::string_view& line, size_t max) {
        bool hit_end;
        size_t n = buf_.scan_line(source(), max, hit_end);
        if (hit_end) {
            past_ = true;
            drop_source();
            if (n == 0) {
                line = {};
                return false;
            }
        }
        line = std::string_view(buf_.data(), n);
        buf_.consume(n);
        return true;
    }

    // gzgetc followed, when it found a byte, by gzungetc of that byte.
    int peek() {
        if (buf_.avail() == 0 && !buf_.fill_more(source())) {
            past_ = true;
            drop_source();
            return -1;
        }
        past_ = false;
        return static_cast<unsigned char>(*buf_.data());
    }

    // Whether a source or a block buffer is held.
    bool buffered() const { return src_ != nullptr || buf_.allocated(); }

    // The access points found so far.
    const GzipIndex& index() const { return index_; }

    // The inflaters of a file read by a run of reading_threads threads.
    static unsigned inflaters_for(unsigned reading_threads);

private:
    // The source, made at the first read after open.
    ByteSource& source();
    // Once the content has ended, its inflater and buffers are given back.
    void drop_source() { src_.reset(); }

    std::string path_;
    int fd_ = -1;  // opened, not yet handed to a source
    std::unique_ptr<ByteSource> src_;
    BlockBuffer buf_;
    bool past_ = false;
    unsigned threads_;
    size_t read_ahead_;
    GzipIndex index_;
};
