// gzip content inflated by ISA-L in a thread of its own, a few blocks ahead
// of the line reader. Every pass over a compressed file inflates it again,
// so inflating is most of the time of a compressed pass: ISA-L inflates
// about three times as fast as zlib, and the thread lets parsing and the
// k-mer work overlap with it.
//
// It reads members one after another, as GzipInflater does: damage, a bad
// check value, a member cut short or anything but zero bytes after the last
// member is an error, reported when the reader reaches it.
#include "inflate_source.h"

#include "base.h"
#include "gzip_inflater.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kBlock = size_t{4} << 20;  // decompressed bytes per block
constexpr size_t kBlocks = 3;               // blocks in flight

class InflateThreadSource final : public ByteSource {
public:
    InflateThreadSource(int fd, const std::string& path, GzipIndex* record, size_t block)
        : fd_(fd), path_(path), block_size_(block != 0 ? block : kBlock), inflater_(fd), record_(record) {
        for (auto& b : blocks_) {
            b.bytes.reset(new (std::nothrow) char[block_size_]);
            if (!b.bytes) die("Cannot allocate memory for a read buffer\n");
        }
        if (record_ != nullptr) {
            record_->clear();
            if (!identify_file(fd_, *record_)) record_ = nullptr;
            else record_->points.emplace_back();  // the start of the file
            // Points are taken where blocks end.
            if (record_ != nullptr && record_->spacing < block_size_) block_size_ = record_->spacing > 0 ? record_->spacing : 1;
        }
        // The first block is inflated here: content that fits in it (most
        // small files) needs no thread at all, and a process that forks
        // (a test's death test) has no thread of this source to miss.
        const bool more = fill(blocks_[0]);
        if (blocks_[0].size > 0) count_ = 1;
        if (!more) {
            finished_ = true;
            failed_ = failed_local_;
            return;
        }
        try {
            worker_ = std::thread([this] { produce(); });
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): inflate on demand in
            // the reading thread instead, block by block.
            inline_ = true;
        }
    }
    InflateThreadSource(const InflateThreadSource&) = delete;
    InflateThreadSource& operator=(const InflateThreadSource&) = delete;

    ~InflateThreadSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        if (worker_.joinable()) worker_.join();
        ::close(fd_);
    }

    size_t read(char* dst, size_t capacity) override {
        for (;;) {
            if (holding_) {
                Block& b = blocks_[head_];
                size_t n = b.size - pos_ < capacity ? b.size - pos_ : capacity;
                std::memcpy(dst, b.bytes.get() + pos_, n);
                pos_ += n;
                if (pos_ == b.size) release_head();
                if (n > 0) return n;
                continue;
            }
            if (inline_ && count_ == 0 && !finished_) fill_inline();
            std::unique_lock<std::mutex> lock(mutex_);
            filled_.wait(lock, [this] { return count_ > 0 || finished_; });
            if (count_ > 0) {
                holding_ = true;
                pos_ = 0;
                continue;
            }
            if (read_errno_ != 0) die(read_error_message(path_, read_errno_));
            if (failed_) die(damaged_message(path_, trailing_));
            return 0;
        }
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
    };

    // One block inflated by the reading thread, when there is no producer.
    void fill_inline() {
        Block& b = blocks_[(head_ + count_) % kBlocks];
        const bool more = fill(b);
        std::lock_guard<std::mutex> lock(mutex_);
        if (b.size > 0) ++count_;
        if (!more) {
            finished_ = true;
            failed_ = failed_local_;
        }
    }

    void release_head() {
        holding_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % kBlocks;
            --count_;
        }
        space_.notify_one();
    }

    // Inflates into one block; returns false once the content has ended.
    // Where a block ends, far enough from the last access point, the
    // inflater's state is recorded as the next one.
    bool fill(Block& b) {
        const GzipInflater::Result r = inflater_.fill(b.bytes.get(), block_size_, b.size);
        produced_ += b.size;
        if (r == GzipInflater::Result::failed) {
            failed_local_ = true;
            read_errno_ = inflater_.read_errno();
            trailing_ = inflater_.trailing();
            return false;
        }
        if (r == GzipInflater::Result::ended) {
            if (record_ != nullptr) {
                record_->total_out = produced_;
                record_->complete = true;
            }
            return false;
        }
        if (record_ == nullptr) return true;
        const AccessPoint& last = record_->points.back();
        const uint64_t cost = last.state.empty() ? kTypicalState : last.state.size();
        // A span also ends at twice the spacing, whatever the file size: the
        // reader holds a few spans at once, whole (very compressible data
        // then costs more than 1% of the file, but little memory).
        const uint64_t since = produced_ - last.out;
        if ((since >= record_->spacing && inflater_.input_offset() - last.in >= record_->cost_factor * cost) ||
            since >= 2 * record_->spacing) {
            record_->points.emplace_back();
            inflater_.snapshot(produced_, record_->points.back());
        }
        return true;
    }

    void produce() {
        for (;;) {
            size_t tail;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                space_.wait(lock, [this] { return count_ < kBlocks || stop_; });
                if (stop_) return;
                tail = (head_ + count_) % kBlocks;
            }
            // The block at tail belongs to this thread until it is counted.
            bool more = fill(blocks_[tail]);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (blocks_[tail].size > 0) ++count_;
                if (!more) {
                    finished_ = true;
                    failed_ = failed_local_;
                }
            }
            filled_.notify_one();
            if (!more) return;
        }
    }

    // A recorded state deflated, about: the spacing of the first points.
    static constexpr uint64_t kTypicalState = 16 << 10;

    int fd_;
    std::string path_;
    size_t block_size_;
    Block blocks_[kBlocks];
    // Producer only (the constructor before it).
    GzipInflater inflater_;
    GzipIndex* record_;
    uint64_t produced_ = 0;
    bool failed_local_ = false;
    int read_errno_ = 0;  // producer; read by the consumer once finished_ is seen
    Trailing trailing_;   // the same

    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable space_;
    size_t head_ = 0;   // oldest filled block
    size_t count_ = 0;  // filled blocks, the one being read included
    bool finished_ = false;
    bool failed_ = false;
    bool stop_ = false;

    // Consumer only.
    bool inline_ = false;  // no producer thread: the consumer inflates
    bool holding_ = false;
    size_t pos_ = 0;

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<ByteSource> open_inflate_thread_source(int fd, const std::string& path, GzipIndex* record,
                                                       size_t block) {
    return std::make_unique<InflateThreadSource>(fd, path, record, block);
}
