#include "line_reader.h"

#include "base.h"

#include <new>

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
