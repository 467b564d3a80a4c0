// Access points into a gzip file: places from which its content can be
// inflated without inflating what comes before, so that later reads of the
// file can inflate several stretches of it at once.
//
// A point is the offset in the content, the offset in the file from which
// the compressed input goes on, and the inflater's state there (its window
// of the last 32 KiB of content and its decoding tables), stored deflated;
// an empty state means a gzip member starts at that file offset. Points are
// recorded while a file is read whole the first time, or found at once in
// a blocked gzip file (BGZF), whose members carry their own sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Spacing of recorded points: at least this much content apart, and far
// enough in the file that the states take at most about 1% of its size.
constexpr uint64_t kPointSpacing = uint64_t{4} << 20;
constexpr uint64_t kPointCostFactor = 100;

struct AccessPoint {
    uint64_t out = 0;                  // offset in the content
    uint64_t in = 0;                   // offset in the file
    uint32_t crc = 0;                  // check value of the member's content up to here
    uint32_t state_size = 0;           // bytes of the state once inflated
    std::vector<unsigned char> state;  // deflated state; empty: a member starts at `in`
};

struct GzipIndex {
    // Ascending (the file offsets need not grow strictly: the inflater reads
    // ahead); points[0] is the start of the file. Span i
    // runs from points[i].out to points[i + 1].out, the last to total_out.
    std::vector<AccessPoint> points;
    uint64_t total_out = 0;
    bool complete = false;  // the whole file was read (or scanned) without error
    bool from_headers = false;  // the points come from blocked gzip headers
    // The headers of this file were found to disagree with its members; it
    // is no longer scanned (kept by clear()).
    bool headers_refused = false;
    // The file the points belong to, as fstat saw it (when identified; an
    // index can be identified and hold no points: read by zlib).
    bool identified = false;
    uint64_t file_size = 0;
    int64_t mtime_ns = 0;

    // How far apart points are put (tests make them close).
    uint64_t spacing = kPointSpacing;
    uint64_t cost_factor = kPointCostFactor;

    // Forgets the points, keeps the spacing.
    void clear() {
        GzipIndex empty;
        empty.spacing = spacing;
        empty.cost_factor = cost_factor;
        empty.headers_refused = headers_refused;
        *this = std::move(empty);
    }
    size_t spans() const { return points.size(); }
    uint64_t span_end(size_t i) const { return i + 1 < points.size() ? points[i + 1].out : total_out; }
    // Bytes the points take.
    size_t memory() const {
        size_t bytes = points.capacity() * sizeof(AccessPoint);
        for (const AccessPoint& p : points) bytes += p.state.capacity();
        return bytes;
    }
};

// Records in the index the size and modification time of the file.
bool identify_file(int fd, GzipIndex& index);
// Whether the file is still the one of the index (false if never identified).
bool same_file(int fd, const GzipIndex& index);
