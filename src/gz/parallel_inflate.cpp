// Several threads inflate a gzip file at once, each a span between two
// access points, and the reader takes the spans in order. The spans in
// flight are at most one more than the threads, each in a buffer of its own,
// so the memory is bounded by the spacing of the points. A span is inflated
// piece by piece, and the reader may take the pieces of the span it is on
// while the rest is still being inflated: a stream starts once its first
// piece is ready, not its first span (4-8 MiB), and a reader that catches up
// with the inflaters waits for a piece only.
#include "inflate_source.h"

#include "base.h"
#include "gzip_inflater.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class ParallelInflateSource final : public ByteSource {
public:
    ParallelInflateSource(int fd, const std::string& path, GzipIndex& index, unsigned threads, size_t piece)
        : fd_(fd), path_(path), index_(index), piece_(piece > 0 ? piece : 1), slots_(threads + 1) {
        // Workers the system refuses leave the spans to those there are;
        // with none, the reader inflates each span itself.
        for (unsigned i = 0; i < threads; ++i)
            if (!start_thread(workers_, [this] { work(); })) break;
        if (workers_.empty()) own_ = std::make_unique<GzipInflater>(fd_);
    }
    ParallelInflateSource(const ParallelInflateSource&) = delete;
    ParallelInflateSource& operator=(const ParallelInflateSource&) = delete;

    ~ParallelInflateSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        for (std::thread& t : workers_) t.join();
        ::close(fd_);
    }

    size_t read(char* dst, size_t capacity) override {
        for (;;) {
            if (serial_) return read_serially(dst, capacity);
            if (current_ == index_.spans()) return 0;
            Slot& slot = slots_[current_ % slots_.size()];
            if (!holding_) {
                if (own_ != nullptr) inflate_span(*own_, current_, slot);
                holding_ = true;
                pos_ = 0;
            }
            bool ready = true;
            size_t available = 0;
            if (own_ != nullptr) available = slot.size;
            else wait_for_bytes(slot, ready, available);
            if (ready && slot.failed && index_.points[current_].state.empty()) {
                go_serial();
                continue;
            }
            if (pos_ < available) {
                const size_t n = available - pos_ < capacity ? available - pos_ : capacity;
                std::memcpy(dst, slot.bytes.get() + pos_, n);
                pos_ += n;
                if (n > 0) return n;
                continue;  // a read of 0 bytes asked for
            }
            if (!ready) continue;
            // The bytes before a failure are read first, as from one inflater.
            if (slot.failed) fail(slot.read_errno, slot.trailing);
            holding_ = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.state = Slot::free;
                ++current_;
            }
            space_.notify_all();
        }
    }

private:
    struct Slot {
        enum State { free, busy, ready };
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        size_t size = 0;
        bool failed = false;
        int read_errno = 0;
        Trailing trailing;
        State state = free;  // guarded by mutex_
        size_t filled = 0;   // bytes inflated while busy; guarded by mutex_
    };

    // Waits until the current span is inflated whole (ready) or, where its
    // pieces may be read early, until bytes beyond pos_ are; available: how
    // many of the span's bytes may be read.
    void wait_for_bytes(Slot& slot, bool& ready, size_t& available) {
        const bool early = early_pieces(current_);
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] {
            return slot.state == Slot::ready || (early && slot.state == Slot::busy && slot.filled > pos_);
        });
        ready = slot.state == Slot::ready;
        available = ready ? slot.size : slot.filled;
    }

    // Whether the bytes of span i may be read before the span is whole: its
    // point is a true place of the stream (the start of the file, or a point
    // recorded while the file was inflated whole), so the bytes inflated from
    // there are those of one inflater up to any damage, and a span that fails
    // is read again from its point to the same bytes. A point found in the
    // headers of a blocked gzip file may be no member start at all: its
    // span is read only once it is whole and checked.
    bool early_pieces(size_t i) const { return i == 0 || !index_.from_headers; }

    // From the start of the current span (a member begins there: the span
    // before it ended exactly there), one inflater reads on to the end; the
    // bytes of the span already read are inflated again and passed over.
    void go_serial() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        serial_ = std::make_unique<GzipInflater>(fd_);
        serial_->start(index_.points[current_]);
        serial_skip_ = pos_;
        index_.complete = false;
        if (index_.from_headers) index_.headers_refused = true;
    }

    size_t read_serially(char* dst, size_t capacity) {
        for (;;) {
            if (serial_done_) return 0;
            if (serial_failed_) fail(serial_->read_errno(), serial_->trailing());
            const size_t skipping = serial_skip_ < capacity ? serial_skip_ : capacity;
            size_t produced = 0;
            const GzipInflater::Result r = serial_->fill(dst, skipping > 0 ? skipping : capacity, produced);
            if (r == GzipInflater::Result::failed) serial_failed_ = true;
            if (r == GzipInflater::Result::ended) serial_done_ = true;
            if (produced == 0 && serial_failed_) fail(serial_->read_errno(), serial_->trailing());
            if (skipping == 0) return produced;
            serial_skip_ -= produced;
        }
    }

    [[noreturn]] void fail(int read_errno, const Trailing& trailing) {
        if (read_errno != 0) die(read_error_message(path_, read_errno));
        die(damaged_message(path_, trailing));
    }


    // Inflates span i into the slot: exactly its length, and for the last
    // span the end of the content right after it; piece by piece, each
    // counted in filled as soon as it is there.
    void inflate_span(GzipInflater& inflater, size_t i, Slot& slot) {
        const AccessPoint& point = index_.points[i];
        const size_t length = static_cast<size_t>(index_.span_end(i) - point.out);
        slot.size = 0;
        slot.failed = true;
        slot.read_errno = 0;
        slot.trailing = Trailing{};
        if (slot.capacity < length + 1) {
            slot.bytes.reset();
            slot.bytes.reset(new (std::nothrow) char[length + 1]);
            if (!slot.bytes) die("Cannot allocate memory for a read buffer\n");
            slot.capacity = length + 1;
        }
        if (!inflater.start(point)) return;
        const bool last = i + 1 == index_.spans();
        const size_t wanted = last ? length + 1 : length;
        size_t produced = 0;
        GzipInflater::Result r = GzipInflater::Result::full;
        while (produced < wanted && r == GzipInflater::Result::full) {
            const size_t piece = wanted - produced < piece_ ? wanted - produced : piece_;
            size_t got = 0;
            r = inflater.fill(slot.bytes.get() + produced, piece, got);
            produced += got;
            if (produced < wanted && r == GzipInflater::Result::full) publish(slot, produced);
        }
        slot.size = produced < length ? produced : length;
        if (last) {
            slot.failed = r != GzipInflater::Result::ended || produced != length;
        } else {
            slot.failed = r != GzipInflater::Result::full || !reaches(inflater, index_.points[i + 1]);
        }
        slot.read_errno = inflater.read_errno();
        slot.trailing = inflater.trailing();
    }

    // Whether the inflater, at the end of a span, stands where the next
    // point was taken: the check value of the content so far is the one
    // recorded there (a span only checks its member when it ends inside it),
    // or, when a member starts there, the one before it ended whole.
    static bool reaches(GzipInflater& inflater, const AccessPoint& next) {
        if (!next.state.empty()) return inflater.crc() == next.crc;
        char byte;
        size_t produced = 0;
        const GzipInflater::Result r = inflater.fill(&byte, 1, produced);
        return r == GzipInflater::Result::full && inflater.member_start() == next.in;
    }

    void publish(Slot& slot, size_t produced) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.filled = produced;
        }
        filled_.notify_one();
    }

    void work() {
        GzipInflater inflater(fd_);
        for (;;) {
            size_t span;
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                space_.wait(lock, [this] {
                    return stop_ || next_ >= index_.spans() || slots_[next_ % slots_.size()].state == Slot::free;
                });
                if (stop_ || next_ >= index_.spans()) return;
                span = next_++;
                slot = &slots_[span % slots_.size()];
                slot->state = Slot::busy;
                slot->filled = 0;
            }
            inflate_span(inflater, span, *slot);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot->state = Slot::ready;
            }
            filled_.notify_one();
        }
    }

    int fd_;
    std::string path_;
    GzipIndex& index_;  // workers read only its points and sizes
    const size_t piece_;  // bytes inflated between two counts of a slot's filled
    std::vector<Slot> slots_;  // span i in slot i % size; contents owned by its state
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable space_;
    size_t next_ = 0;  // next span to inflate, guarded by mutex_
    bool stop_ = false;

    // Reader only.
    std::unique_ptr<GzipInflater> own_;  // inflates the spans when no worker could start
    std::unique_ptr<GzipInflater> serial_;
    bool serial_done_ = false;
    bool serial_failed_ = false;
    size_t serial_skip_ = 0;  // bytes the serial inflater passes over first
    size_t current_ = 0;  // span being read
    bool holding_ = false;
    size_t pos_ = 0;

    std::vector<std::thread> workers_;  // last: started once everything above exists
};

bool read_exactly(int fd, unsigned char* dst, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

unsigned little16(const unsigned char* p) { return p[0] | unsigned{p[1]} << 8; }
uint32_t little32(const unsigned char* p) { return little16(p) | uint32_t{little16(p + 2)} << 16; }

// The total size of the BGZF member at offset, from its header; 0 when the
// bytes there are not the header of one.
uint64_t blocked_member_size(int fd, uint64_t offset, uint64_t file_size) {
    unsigned char head[12 + 64];
    const uint64_t left = file_size - offset;
    if (left < 18 || !read_exactly(fd, head, left < sizeof head ? static_cast<size_t>(left) : sizeof head, offset))
        return 0;
    if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 4) == 0) return 0;
    const unsigned xlen = little16(head + 10);
    // The subfields of the extra field, among which BC holds the size.
    for (unsigned at = 12; at + 4 <= 12 + xlen && at + 4 <= sizeof head && at + 4 <= left;) {
        const unsigned length = little16(head + at + 2);
        if (head[at] == 'B' && head[at + 1] == 'C' && length == 2) {
            if (at + 6 > sizeof head || at + 6 > left) return 0;
            const uint64_t size = uint64_t{little16(head + at + 4)} + 1;
            return size >= 12 + xlen + 8 && size <= left ? size : 0;
        }
        at += 4 + length;
    }
    return 0;
}

}  // namespace

std::unique_ptr<ByteSource> open_parallel_inflate_source(int fd, const std::string& path, GzipIndex& index,
                                                         unsigned threads) {
    // Pieces of 1 MiB hand out a stream's first bytes about 4 times sooner
    // than a whole first span (the points being 4-8 MiB apart; 6-7 against
    // 25-31 ms on the medium set, bench/inflate_start_bench); the tests'
    // close points make small pieces, so that they read pieces too.
    constexpr uint64_t kMostPiece = uint64_t{1} << 20;
    const uint64_t piece = std::min(kMostPiece, index.spacing / 4);
    return std::make_unique<ParallelInflateSource>(fd, path, index, threads < 1 ? 1 : threads,
                                                   static_cast<size_t>(piece));
}

bool scan_blocked_gzip(int fd, GzipIndex& index) {
    index.clear();
    if (!identify_file(fd, index)) return false;
    index.points.emplace_back();
    uint64_t offset = 0, out = 0;
    while (offset < index.file_size) {
        const uint64_t size = blocked_member_size(fd, offset, index.file_size);
        if (size == 0) {
            // A member of another kind is no BGZF file, and anything else
            // after the members is read by one inflater, which judges it.
            index.clear();
            return false;
        }
        unsigned char isize[4];
        if (!read_exactly(fd, isize, 4, offset + size - 4)) {
            index.clear();
            return false;
        }
        // A BGZF member holds at most 64 KiB; a larger size is no BGZF file
        // (and must not size a span).
        const uint32_t content = little32(isize);
        if (content > 65536) {
            index.clear();
            return false;
        }
        if (content > 0 && out - index.points.back().out >= index.spacing) {
            index.points.emplace_back();
            index.points.back().out = out;
            index.points.back().in = offset;
        }
        out += content;
        offset += size;
    }
    index.total_out = out;
    index.complete = true;
    index.from_headers = true;
    return true;
}
