/*
 * Decodes a gzip file member by member into buffers of the caller, and can save its position and
 * resume from it later. Each fill runs a loop that tops up one input buffer, inflates from it and,
 * when a member finishes, looks for the next. Decoder state, unread input and file offset must
 * stay in step, because saved positions and member boundaries are worked out from them. Read
 * errors are kept apart from damage throughout.
 */
#include "gzip_inflater.h"

#include "base.h"
#include "inflate_source.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// The state up to its output window, and the part of the window in use: the
// rest of the window holds nothing the inflater reads again.
size_t state_bytes(const inflate_state& st) {
    return offsetof(inflate_state, tmp_out_buffer) + static_cast<size_t>(st.tmp_out_valid);
}

}  // namespace

GzipInflater::GzipInflater(int fd) : fd_(fd) {
    input_.reset(new (std::nothrow) unsigned char[kInput]);
    st_.reset(static_cast<inflate_state*>(std::malloc(sizeof(inflate_state))));
    if (!input_ || !st_) die("Cannot allocate memory for a read buffer\n");
    AccessPoint start_of_file;
    start(start_of_file);
}

bool GzipInflater::start(const AccessPoint& point) {
    inflate_state& st = *st_;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    if (!point.state.empty()) {
        // The upper bound keeps the restore inside the allocated state; the lower one guarantees
        // that every field before the output window is filled.
        if (point.state_size < offsetof(inflate_state, tmp_out_buffer) || point.state_size > sizeof(inflate_state))
            return false;
        uLongf size = point.state_size;
        if (uncompress(reinterpret_cast<Bytef*>(&st), &size, point.state.data(), point.state.size()) != Z_OK ||
            size != point.state_size)
            return false;
    }
    offset_ = point.in;
    member_start_ = point.in;
    input_ended_ = false;
    read_errno_ = 0;
    trailing_ = Trailing{};
    // A restored state brings the buffer pointer and count of the inflater it was taken from, so
    // both are set after the restore, never before.
    st.next_in = input_.get();
    st.avail_in = 0;
    return true;
}

void GzipInflater::snapshot(uint64_t out, AccessPoint& point) const {
    const size_t size = state_bytes(*st_);
    uLongf bound = compressBound(size);
    point.state.resize(bound);
    if (compress2(point.state.data(), &bound, reinterpret_cast<const Bytef*>(st_.get()), size, 1) != Z_OK)
        die("Cannot allocate memory for a read buffer\n");
    point.state.resize(bound);
    point.state.shrink_to_fit();
    point.state_size = static_cast<uint32_t>(size);
    point.out = out;
    // Buffered bytes not yet decoded are left out: with offset_ at 1048576 and 1000 bytes unread,
    // the point is at 1047576.
    point.in = input_offset();
    point.crc = st_->crc;
}

// Moves the unread bytes to the front and appends one read after them. False means the end or a
// read error; both set input_ended_, and only read_errno_ tells them apart.
bool GzipInflater::refill() {
    inflate_state& st = *st_;
    if (st.avail_in > 0 && st.next_in != input_.get()) std::memmove(input_.get(), st.next_in, st.avail_in);
    st.next_in = input_.get();
    for (;;) {
        const ssize_t n = ::pread(fd_, input_.get() + st.avail_in, kInput - st.avail_in, static_cast<off_t>(offset_));
        if (n > 0) {
            st.avail_in += static_cast<uint32_t>(n);
            offset_ += static_cast<uint64_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_errno_ = errno != 0 ? errno : EIO;
        input_ended_ = true;
        return false;
    }
}

bool GzipInflater::next_member() {
    inflate_state& st = *st_;
    // The two magic bytes may straddle two reads, so a single leftover byte is not judged until
    // the file has no more.
    while (st.avail_in < 2 && !input_ended_ && refill()) {
    }
    if (st.avail_in < 2 || st.next_in[0] != 0x1f || st.next_in[1] != 0x8b) {
        // A failed read also leaves too few bytes here, so it is ruled out before the remainder is
        // judged.
        if (read_errno_ != 0) return false;
        const int rc = check_after_members(fd_, input_offset(), trailing_);
        if (rc > 0) read_errno_ = rc;
        return false;
    }
    member_start_ = input_offset();
    uint8_t* in = st.next_in;
    const uint32_t avail = st.avail_in;
    isal_inflate_reset(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = in;
    st.avail_in = avail;
    return true;
}

GzipInflater::Result GzipInflater::fill(char* dst, size_t capacity, size_t& produced) {
    const Result result = inflate_into(dst, capacity, produced);
    count_inflated(produced);
    return result;
}

GzipInflater::Result GzipInflater::inflate_into(char* dst, size_t capacity, size_t& produced) {
    inflate_state& st = *st_;
    produced = 0;
    while (produced < capacity) {
        if (st.avail_in == 0 && !input_ended_) refill();
        if (read_errno_ != 0) return Result::failed;
        const uint32_t in_before = st.avail_in;
        // avail_out has 32 bits, so a larger dst is filled over several rounds.
        const size_t room = capacity - produced < UINT32_MAX ? capacity - produced : UINT32_MAX;
        st.next_out = reinterpret_cast<uint8_t*>(dst + produced);
        st.avail_out = static_cast<uint32_t>(room);
        const int rc = isal_inflate(&st);
        const size_t made = room - st.avail_out;
        produced += made;
        if (rc < 0 || rc == ISAL_NEED_DICT) return Result::failed;
        if (st.block_state == ISAL_BLOCK_FINISH) {
            // Reached even when dst has just been filled, so ended can come with a full block.
            if (!next_member()) return read_errno_ != 0 || trailing_.found ? Result::failed : Result::ended;
            continue;
        }
        if (made == 0 && st.avail_in == in_before) {
            // No progress: the member needs input beyond what is left, so
            // when the file has none more it is cut short.
            if (input_ended_ || !refill()) return Result::failed;
        }
    }
    return Result::full;
}
