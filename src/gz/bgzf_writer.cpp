/*
 * Cuts a byte stream into blocks, deflates each into a gzip member of its own and writes the
 * members to a descriptor in input order. The writer fills a ring of blocks; a full one goes to
 * the pool's queue, or is deflated on the spot when there is no pool. Workers may finish in any
 * order, but the writer takes blocks from the oldest on, waiting for each one's done flag. Queue,
 * stop and retire flags are shared under the pool's mutex, while a block belongs to one worker
 * from submit until done. A stream needs finish() as its last call.
 */
#include "bgzf_writer.h"

#include "base.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// An empty member of 28 bytes, which marks the end of the file. Its first 16 bytes also serve as
// the header of every data member; the next two hold the member's size less one, here 0x1b = 27.
const unsigned char kBgzfEof[28] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                    2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr size_t kHeader = 18;
constexpr size_t kTrailer = 8;
// Blocks in flight per writer, per pool thread; and at most in all.
constexpr size_t kWindowPerThread = 2;
constexpr size_t kMaxWindow = 32;

// The highest level libdeflate accepts; it bounds both the clamp in the writer and the workers'
// table of compressors.
constexpr int kMaxLevel = 12;

libdeflate_compressor* new_compressor(int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) die_out_of_memory();
    return c;
}

void put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Little-endian, low half first: put16 keeps only the low 16 bits of what it is given.
void put32(unsigned char* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// One deflate block of type "stored", the final one: for bytes that do not
// shrink.
size_t store_block(const unsigned char* in, size_t n, unsigned char* out) {
    // Final-block bit set, type bits 00. The length and its complement follow, so n must fit in 16
    // bits: n = 3 gives 03 00 fc ff.
    out[0] = 1;
    put16(out + 1, static_cast<uint32_t>(n));
    put16(out + 3, static_cast<uint32_t>(~n & 0xffff));
    std::memcpy(out + 5, in, n);
    return n + 5;
}

}  // namespace

void deflate_bgzf_block(void* compressor, BgzfBlock& b) {
    auto* c = static_cast<libdeflate_compressor*>(compressor);
    unsigned char* data = b.out + kHeader;
    const size_t room = kBgzfMaxMember - kHeader - kTrailer;
    // Returns 0 when the result does not fit in room; the bytes are then stored, which costs 5
    // more than the input.
    size_t n = libdeflate_deflate_compress(c, b.in, b.in_size, data, room);
    if (n == 0) n = store_block(b.in, b.in_size, data);
    const size_t total = kHeader + n + kTrailer;
    std::memcpy(b.out, kBgzfEof, 16);  // the fixed part of every header
    put16(b.out + 16, static_cast<uint32_t>(total - 1));
    put32(data + n, libdeflate_crc32(0, b.in, b.in_size));
    put32(data + n + 4, static_cast<uint32_t>(b.in_size));
    b.out_size = total;
}

// ---- DeflatePool -------------------------------------------------------------

DeflatePool::DeflatePool(unsigned threads, bool background) {
    // Threads the system refuses leave the blocks to those there are; with
    // none, every writer deflates its own (threads() is then 0).
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < threads; ++i) {
        if (!start_thread(workers_, [this, background] { work(background); })) break;
        ++working_;
    }
}

unsigned DeflatePool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return working_;
}

// Starts ordinary workers and lets the idle-priority ones retire. If none can be started the idle
// ones stay, so the queue keeps its workers.
void DeflatePool::promote(unsigned threads) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned started = 0;
        for (unsigned i = 0; i < threads; ++i) {
            if (!start_thread(workers_, [this] { work(false); })) break;
            ++started;
        }
        if (started == 0) return;
        working_ = started;
        idle_retire_ = true;
    }
    wake_.notify_all();
}

DeflatePool::~DeflatePool() {
    {
        // Set under the mutex, so that a worker between testing its condition and going to sleep
        // cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void DeflatePool::submit(BgzfBlock* block) {
    // Cleared before the block is queued: afterwards it could overwrite a worker's true, and the
    // writer would wait forever.
    block->done.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(block);
    }
    wake_.notify_one();
}

void DeflatePool::work(bool idle) {
    if (idle) {
        // Lowering one's own policy needs no privilege; where it is refused
        // the thread works as any other.
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    }
    // One compressor per level, made on first use and kept by this thread, since a libdeflate
    // compressor must not be used by two threads at once.
    libdeflate_compressor* by_level[kMaxLevel + 1] = {};
    for (;;) {
        BgzfBlock* block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto retired = [this, idle] { return idle && idle_retire_; };
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || retired(); });
            // On stopping, workers leave only once the queue is empty, so submitted blocks still
            // get done. A retiring worker leaves queued blocks to the ordinary ones.
            if (queue_.empty() || retired()) break;
            block = queue_.front();
            queue_.pop_front();
        }
        libdeflate_compressor*& c = by_level[block->level];
        if (c == nullptr) c = new_compressor(block->level);
        deflate_bgzf_block(c, *block);
        // The release pairs with the writer's acquire, which makes out and out_size visible to it.
        block->done.store(true, std::memory_order_release);
        block->done.notify_all();
    }
    for (libdeflate_compressor* c : by_level)
        if (c != nullptr) libdeflate_free_compressor(c);
}

// ---- BgzfWriter --------------------------------------------------------------

BgzfWriter::BgzfWriter(int fd, DeflatePool* pool, int level, size_t window)
    : fd_(fd), pool_(pool != nullptr && pool->threads() > 0 ? pool : nullptr),
      level_(std::clamp(level, 1, kMaxLevel)) {
    window_ = 1;
    if (pool_ != nullptr) {
        // Two blocks per thread and one to fill: 2 threads give 5, while 16 would give 33 and are
        // held to 32.
        window_ = window != 0 ? window : kWindowPerThread * pool_->threads() + 1;
        if (window_ > kMaxWindow) window_ = kMaxWindow;
    } else {
        compressor_ = new_compressor(level_);
    }
    ring_ = std::make_unique<BgzfBlock[]>(window_);
    for (size_t i = 0; i < window_; ++i) ring_[i].level = level_;
}

BgzfWriter::~BgzfWriter() {
    // Workers may still be using blocks of this ring, so it must outlive them. Nothing is written
    // here: bytes not yet written out are dropped.
    for (size_t i = 0; i < window_; ++i) ring_[i].done.wait(false, std::memory_order_acquire);
    if (compressor_ != nullptr) libdeflate_free_compressor(static_cast<libdeflate_compressor*>(compressor_));
}

bool BgzfWriter::write_all(const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd_, p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return ok_ = false;
        }
        if (done == 0) {
            error_ = EIO;
            return ok_ = false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Frees the oldest slot even after a failed write, so that the ring keeps moving; the block's
// bytes are then skipped.
bool BgzfWriter::write_out(BgzfBlock& block) {
    block.done.wait(false, std::memory_order_acquire);
    --in_flight_;
    oldest_ = (oldest_ + 1) % window_;
    return ok_ && write_all(block.out, block.out_size);
}

// Writes out the blocks already deflated, in order (all of them when
// wait_all).
bool BgzfWriter::drain(bool wait_all) {
    while (in_flight_ > 0) {
        BgzfBlock& block = ring_[oldest_];
        if (!wait_all && !block.done.load(std::memory_order_acquire)) break;
        write_out(block);
    }
    return ok_;
}

void BgzfWriter::block_full() {
    BgzfBlock& block = ring_[filling_];
    ++in_flight_;
    if (pool_ == nullptr) {
        deflate_bgzf_block(compressor_, block);
        write_out(block);
    } else {
        pool_->submit(&block);
        drain(false);
    }
    filling_ = (filling_ + 1) % window_;
    // The next block to fill may still be in the pool: wait and write it.
    if (in_flight_ == window_) write_out(ring_[oldest_]);
    ring_[filling_].in_size = 0;
}

bool BgzfWriter::write(std::string_view bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    // After a failure the remaining bytes are not taken, and the result is false from then on.
    while (n > 0 && ok_) {
        BgzfBlock& block = ring_[filling_];
        const size_t take = std::min(n, kBgzfBlockInput - block.in_size);
        std::memcpy(block.in + block.in_size, p, take);
        block.in_size += take;
        p += take;
        n -= take;
        if (block.in_size == kBgzfBlockInput) block_full();
    }
    return ok_;
}

bool BgzfWriter::finish() {
    // The last block is usually partial; with no input at all, only the end marker is written.
    if (ring_[filling_].in_size > 0) block_full();
    drain(true);
    return ok_ && write_all(kBgzfEof, sizeof kBgzfEof);
}
