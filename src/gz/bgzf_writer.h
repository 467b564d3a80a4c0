// Blocked gzip output: the stream is cut into members of at most
// kBgzfBlockInput bytes, each a complete gzip member whose header carries
// the "BC" extra field (the member's size less one), deflated by libdeflate
// at the writer's level, and closed by the standard empty end-of-file member. The
// cut depends only on the bytes written, and each member is deflated on its
// own, so the output is the same whether blocks are compressed inline or by
// any number of pool threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

// Input bytes of one member: the largest whose stored (incompressible) form
// still fits the 16-bit member size with header and trailer.
constexpr size_t kBgzfBlockInput = 0xff00;
// Largest member: header (18) + deflate data + CRC32 and size (8).
constexpr size_t kBgzfMaxMember = 0x10000;
// The empty member that ends a blocked gzip file.
extern const unsigned char kBgzfEof[28];

struct BgzfBlock {
    unsigned char in[kBgzfBlockInput];
    unsigned char out[kBgzfMaxMember];
    size_t in_size = 0;
    size_t out_size = 0;
    int level = 6;  // libdeflate's, 1 to 12
    std::atomic<bool> done{true};
};

// Threads that deflate blocks for any number of writers at once. Each
// thread keeps its own compressor of each level it met for its whole life.
//
// Idle threads (background) run under the scheduler's idle policy: they get
// a core only when no other thread wants it, so that blocks deflated while
// the rest of the process computes take none of its cores. promote gives the
// pool threads of the ordinary policy; the idle ones then end once their
// block is done (a thread cannot leave the idle policy without privileges).
class DeflatePool {
public:
    explicit DeflatePool(unsigned threads, bool background = false);
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;
    ~DeflatePool();

    // The threads deflating (0: none could be started).
    unsigned threads() const;
    // Deflates the block in a pool thread; its `done` turns true after.
    void submit(BgzfBlock* block);
    // Threads of the ordinary policy take over from the idle ones; with
    // none to be had, the idle ones stay.
    void promote(unsigned threads);

private:
    void work(bool idle);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<BgzfBlock*> queue_;
    bool stopping_ = false;
    bool idle_retire_ = false;
    unsigned working_ = 0;  // started and not retired
    std::vector<std::thread> workers_;
};

// Deflates `block.in` into `block.out` as one blocked gzip member. `compressor`
// is a libdeflate compressor (of the block's level).
void deflate_bgzf_block(void* compressor, BgzfBlock& block);

// A blocked gzip stream onto a descriptor the caller opened and closes. With
// a pool, up to a window of blocks are deflated at once and written in
// order (window 0: two per pool thread and one, at most 32); without one,
// each block is deflated in the calling thread.
class BgzfWriter {
public:
    static constexpr int kDefaultLevel = 6;
    BgzfWriter(int fd, DeflatePool* pool, int level = kDefaultLevel, size_t window = 0);
    BgzfWriter(const BgzfWriter&) = delete;
    BgzfWriter& operator=(const BgzfWriter&) = delete;
    // Waits for blocks still in the pool; writes nothing more.
    ~BgzfWriter();

    // False once a write to the descriptor has failed; nothing is written
    // after a failure.
    bool write(std::string_view bytes);
    // The last block and the end-of-file member. False on a failed write.
    bool finish();
    // The errno of the failed write, 0 while none failed.
    int error() const { return error_; }

private:
    void block_full();
    bool write_out(BgzfBlock& block);
    bool write_all(const unsigned char* p, size_t n);
    bool drain(bool wait_all);

    int fd_;
    DeflatePool* pool_;
    int level_;
    void* compressor_ = nullptr;  // inline mode only
    std::unique_ptr<BgzfBlock[]> ring_;
    size_t window_;
    size_t oldest_ = 0;   // next block to write out
    size_t filling_ = 0;  // block taking input
    size_t in_flight_ = 0;
    bool ok_ = true;
    int error_ = 0;
};
