// gzip content inflated by ISA-L in a thread of its own, a few blocks ahead
// of the line reader. Every pass over a compressed file inflates it again,
// so inflating is most of the time of a compressed pass: ISA-L inflates
// about three times as fast as zlib, and the thread lets parsing and the
// k-mer work overlap with it.
//
// It reads exactly what zlib's gzread reads: members one after another, a
// member followed by anything that is not a gzip header ends the content
// (trailing garbage is ignored), and damage, a bad check value or a member
// cut short is an error, reported when the reader reaches it.
#include "inflate_source.h"

#include "base.h"

#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kBlock = size_t{4} << 20;  // decompressed bytes per block
constexpr size_t kBlocks = 3;               // blocks in flight
constexpr size_t kInput = size_t{1} << 20;  // compressed bytes per read(2)

class InflateThreadSource final : public ByteSource {
public:
    InflateThreadSource(int fd, const std::string& path) : fd_(fd), path_(path) {
        for (auto& b : blocks_) {
            b.bytes.reset(new (std::nothrow) char[kBlock]);
            if (!b.bytes) die("Cannot allocate memory for a read buffer\n");
        }
        input_.reset(new (std::nothrow) unsigned char[kInput]);
        if (!input_) die("Cannot allocate memory for a read buffer\n");
        isal_inflate_init(&st_);
        st_.crc_flag = ISAL_GZIP;
        st_.next_in = input_.get();
        st_.avail_in = 0;
        // The first block is inflated here: content that fits in it (most
        // small files) needs no thread at all, and a process that forks
        // (a test's death test) has no thread of this source to miss.
        const bool more = fill(blocks_[0], st_);
        if (blocks_[0].size > 0) count_ = 1;
        if (!more) {
            finished_ = true;
            failed_ = failed_local_;
            return;
        }
        worker_ = std::thread([this] { produce(); });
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
            std::unique_lock<std::mutex> lock(mutex_);
            filled_.wait(lock, [this] { return count_ > 0 || finished_; });
            if (count_ > 0) {
                holding_ = true;
                pos_ = 0;
                continue;
            }
            if (read_errno_ != 0) die(read_error_message(path_, read_errno_));
            if (failed_) die("Error: damaged or truncated compressed file " + path_ + "\n");
            return 0;
        }
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
    };

    void release_head() {
        holding_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % kBlocks;
            --count_;
        }
        space_.notify_one();
    }

    // Refills the input after the bytes not yet consumed. False at the end of
    // the file, and on a read error, which fails the content: it is never
    // taken for the end, not even at a member boundary.
    bool refill(inflate_state& st) {
        if (st.avail_in > 0 && st.next_in != input_.get()) std::memmove(input_.get(), st.next_in, st.avail_in);
        st.next_in = input_.get();
        for (;;) {
            ssize_t n = ::read(fd_, input_.get() + st.avail_in, kInput - st.avail_in);
            if (n > 0) {
                st.avail_in += static_cast<uint32_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_errno_ = errno;
                failed_local_ = true;
            }
            input_ended_ = true;
            return false;
        }
    }

    // After a member: true when another gzip member follows.
    bool next_member(inflate_state& st) {
        while (st.avail_in < 2 && !input_ended_ && refill(st)) {
        }
        if (st.avail_in < 2 || st.next_in[0] != 0x1f || st.next_in[1] != 0x8b) return false;
        uint8_t* in = st.next_in;
        uint32_t avail = st.avail_in;
        isal_inflate_reset(&st);
        st.crc_flag = ISAL_GZIP;
        st.next_in = in;
        st.avail_in = avail;
        return true;
    }

    // Inflates into one block; returns false once the content has ended.
    bool fill(Block& b, inflate_state& st) {
        b.size = 0;
        while (b.size < kBlock) {
            if (st.avail_in == 0 && !input_ended_) refill(st);
            const uint32_t in_before = st.avail_in;
            st.next_out = reinterpret_cast<uint8_t*>(b.bytes.get() + b.size);
            st.avail_out = static_cast<uint32_t>(kBlock - b.size);
            int rc = isal_inflate(&st);
            const size_t produced = kBlock - b.size - st.avail_out;
            b.size += produced;
            if (rc < 0 || rc == ISAL_NEED_DICT) {
                failed_local_ = true;
                return false;
            }
            if (st.block_state == ISAL_BLOCK_FINISH) {
                if (!next_member(st)) return false;
                continue;
            }
            if (produced == 0 && st.avail_in == in_before) {
                // No progress: the member needs input beyond what is left,
                // so when the file has none more it is cut short.
                if (input_ended_ || !refill(st)) {
                    failed_local_ = true;
                    return false;
                }
            }
        }
        return true;
    }

    void produce() {
        inflate_state& st = st_;
        for (;;) {
            size_t tail;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                space_.wait(lock, [this] { return count_ < kBlocks || stop_; });
                if (stop_) return;
                tail = (head_ + count_) % kBlocks;
            }
            // The block at tail belongs to this thread until it is counted.
            bool more = fill(blocks_[tail], st);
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

    int fd_;
    std::string path_;
    Block blocks_[kBlocks];
    std::unique_ptr<unsigned char[]> input_;
    inflate_state st_;          // producer only (the constructor before it)
    bool input_ended_ = false;  // producer only
    bool failed_local_ = false;  // producer only
    int read_errno_ = 0;  // producer; read by the consumer once finished_ is seen

    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable space_;
    size_t head_ = 0;   // oldest filled block
    size_t count_ = 0;  // filled blocks, the one being read included
    bool finished_ = false;
    bool failed_ = false;
    bool stop_ = false;

    // Consumer only.
    bool holding_ = false;
    size_t pos_ = 0;

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<ByteSource> open_inflate_thread_source(int fd, const std::string& path) {
    return std::make_unique<InflateThreadSource>(fd, path);
}
