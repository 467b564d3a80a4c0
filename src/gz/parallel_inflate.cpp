// Several threads inflate a gzip file at once, each a span between two
// access points, and the reader takes the spans in order. The spans in
// flight are at most one more than the threads, each in a buffer of its own,
// so the memory is bounded by the spacing of the points.
#include "inflate_source.h"

#include "base.h"
#include "gzip_inflater.h"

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
    ParallelInflateSource(int fd, const std::string& path, GzipIndex& index, unsigned threads)
        : fd_(fd), path_(path), index_(index), slots_(threads + 1) {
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
                if (own_ != nullptr) {
                    inflate_span(*own_, current_, slot);
                } else {
                    std::unique_lock<std::mutex> lock(mutex_);
                    filled_.wait(lock, [&slot] { return slot.state == Slot::ready; });
                }
                holding_ = true;
                pos_ = 0;
                if (slot.failed && index_.points[current_].state.empty()) {
                    go_serial();
                    continue;
                }
            }
            if (pos_ < slot.size) {
                const size_t n = slot.size - pos_ < capacity ? slot.size - pos_ : capacity;
                std::memcpy(dst, slot.bytes.get() + pos_, n);
                pos_ += n;
                if (n > 0) return n;
                continue;  // a read of 0 bytes asked for
            }
            // The bytes before a failure are read first, as from one inflater.
            if (slot.failed) fail(slot.read_errno);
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
    // From the start of the current span (a member begins there: the span
    // before it ended exactly there), one inflater reads on to the end.
    void go_serial() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        serial_ = std::make_unique<GzipInflater>(fd_);
        serial_->start(index_.points[current_]);
        index_.complete = false;
        if (index_.from_headers) index_.headers_refused = true;
    }

    size_t read_serially(char* dst, size_t capacity) {
        if (serial_done_) return 0;
        if (serial_failed_) fail(serial_->read_errno());
        size_t produced = 0;
        const GzipInflater::Result r = serial_->fill(dst, capacity, produced);
        if (r == GzipInflater::Result::failed) serial_failed_ = true;
        if (r == GzipInflater::Result::ended) serial_done_ = true;
        if (produced == 0 && serial_failed_) fail(serial_->read_errno());
        return produced;
    }

    [[noreturn]] void fail(int read_errno) {
        if (read_errno != 0) die(read_error_message(path_, read_errno));
        die("Error: damaged or truncated compressed file " + path_ + "\n");
    }

    struct Slot {
        enum State { free, busy, ready };
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        size_t size = 0;
        bool failed = false;
        int read_errno = 0;
        State state = free;  // guarded by mutex_
    };

    // Inflates span i into the slot: exactly its length, and for the last
    // span the end of the content right after it.
    void inflate_span(GzipInflater& inflater, size_t i, Slot& slot) {
        const AccessPoint& point = index_.points[i];
        const size_t length = static_cast<size_t>(index_.span_end(i) - point.out);
        slot.size = 0;
        slot.failed = true;
        slot.read_errno = 0;
        if (slot.capacity < length + 1) {
            slot.bytes.reset();
            slot.bytes.reset(new (std::nothrow) char[length + 1]);
            if (!slot.bytes) die("Cannot allocate memory for a read buffer\n");
            slot.capacity = length + 1;
        }
        if (!inflater.start(point)) return;
        const bool last = i + 1 == index_.spans();
        size_t produced = 0;
        const GzipInflater::Result r = inflater.fill(slot.bytes.get(), last ? length + 1 : length, produced);
        slot.size = produced < length ? produced : length;
        if (last) {
            slot.failed = r != GzipInflater::Result::ended || produced != length;
        } else {
            slot.failed = r != GzipInflater::Result::full || !reaches(inflater, index_.points[i + 1]);
        }
        slot.read_errno = inflater.read_errno();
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
    return std::make_unique<ParallelInflateSource>(fd, path, index, threads < 1 ? 1 : threads);
}

bool scan_blocked_gzip(int fd, GzipIndex& index) {
    index.clear();
    if (!identify_file(fd, index)) return false;
    index.points.emplace_back();
    uint64_t offset = 0, out = 0;
    while (offset < index.file_size) {
        const uint64_t size = blocked_member_size(fd, offset, index.file_size);
        if (size == 0) {
            // Anything but a gzip header after a member ends the content, as
            // it does for zlib; a member of another kind is no BGZF file.
            unsigned char magic[2];
            const bool gzip_follows = index.file_size - offset >= 2 && read_exactly(fd, magic, 2, offset) &&
                                      magic[0] == 0x1f && magic[1] == 0x8b;
            if (gzip_follows || offset == 0) {
                index.clear();
                return false;
            }
            break;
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
