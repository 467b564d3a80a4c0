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
class DeflatePool {
public:
    explicit DeflatePool(unsigned threads);
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;
    ~DeflatePool();

    // The threads deflating (0: none could be started).
    unsigned threads() const;
    // Deflates the block in a pool thread; its `done` turns true after.
    void submit(BgzfBlock* block);
private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<BgzfBlock*> queue_;
    bool stopping_ = false;
    unsigned working_ = 0;  // started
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
