#include "line_reader.h"

#include "base.h"

#include <new>
#include <unistd.h>

bool BlockBuffer::fill_more(ByteSource& src) {
    if (source_ended_) {
        if (avail() == 0) release();
        return false;
    }
    if (!buf_) {
        buf_.reset(new (std::nothrow) char[block_size_]);
        if (!buf_) die("Cannot allocate memory for a read buffer\n");
        capacity_ = block_size_;
        pos_ = end_ = 0;
    }
    // Keep the unread tail (a partial line) at the front, so a line is always
    // contiguous; only a line longer than the whole buffer makes it grow.
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == capacity_) {
        size_t grown = capacity_ * 2;
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
        if (!bigger) die("Cannot allocate memory for a read buffer\n");
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        capacity_ = grown;
    }
    size_t n = src.read(buf_.get() + end_, capacity_ - end_);
    if (n == 0) {
        source_ended_ = true;
        if (avail() == 0) release();
        return false;
    }
    end_ += n;
    return true;
}

namespace {

// The source of a reader whose content has ended.
class EndedSource final : public ByteSource {
public:
    size_t read(char*, size_t) override { return 0; }
};

}  // namespace

unsigned GzLineReader::inflaters_for(unsigned reading_threads) {
    // A few inflaters keep up with the reader; more would only take cores
    // from the k-mer work.
    constexpr unsigned kMostInflaters = 3;
    return reading_threads < kMostInflaters ? reading_threads : kMostInflaters;
}

void GzLineReader::close() {
    src_.reset();
    buf_.release();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ByteSource& GzLineReader::source() {
    static EndedSource ended;
    if (src_) return *src_;
    if (fd_ < 0) return ended;
    const int fd = fd_;
    fd_ = -1;
    src_ = open_compressed_source(fd, path_, &index_, threads_, read_ahead_);
    if (!src_) die("Cannot allocate memory for a read buffer\n");
    return *src_;
}
