#include "parallel_count.h"

#include "base.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads exactly n bytes at offset; false on an error or a short file.
bool read_at(int fd, char* dst, size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, dst, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// Calls prepare(slices) once the size of the file is known, then
// work(fd, size, i, scratch) for every slice i of it, the slices shared out
// among the threads, scratch a buffer of the calling thread kept from one
// slice to the next; work returns false on a failed read. False when the
// file cannot be read whole as its size says (a read error, a file that
// shrinks or grows meanwhile).
template <class Prepare, class Work>
bool run_slices(const std::string& path, unsigned threads, size_t slice, Prepare prepare, Work work) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t slices = (size + slice - 1) / slice;
    prepare(slices);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    const auto worker = [&] {
        try {
            std::vector<char> scratch;
            for (uint64_t i; !failed && (i = next.fetch_add(1)) < slices;)
                if (!work(fd, size, i, scratch)) failed = true;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    const uint64_t useful = std::min<uint64_t>(threads > 0 ? threads : 1, slices);
    const uint64_t helpers = useful > 1 ? useful - 1 : 0;
    std::vector<std::thread> pool;
    // Helpers the system refuses leave the slices to those there are.
    for (uint64_t t = 0; t < helpers; ++t)
        if (!start_thread(pool, worker)) break;
    worker();
    for (std::thread& t : pool) t.join();
    // A file that has grown since fstat would be read further by the stream.
    char beyond;
    if (!failed && ::pread(fd, &beyond, 1, static_cast<off_t>(size)) != 0) failed = true;
    ::close(fd);
    return !failed;
}

// Sums count(previous byte, slice bytes, length) over the slices of the file,
// previous being '\n' for the first slice (the start of a line). The sum
// does not depend on how the slices are shared out.
template <class Count>
bool count_slices(const std::string& path, unsigned threads, size_t slice, uint64_t& total, Count count) {
    if (slice == 0) slice = 1;
    std::atomic<uint64_t> sum{0};
    const auto nothing = [](uint64_t) {};
    const bool read = run_slices(path, threads, slice, nothing, [&](int fd, uint64_t size, uint64_t i, auto& buf) {
        const uint64_t begin = i * slice;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(slice, size - begin));
        buf.resize(slice + 1);
        // The slice with the byte before it, or a line feed for the first.
        buf[0] = '\n';
        const bool ok = begin == 0 ? read_at(fd, buf.data() + 1, n, 0)
                                   : read_at(fd, buf.data(), n + 1, static_cast<off_t>(begin - 1));
        if (ok) sum += count(buf.data(), n);
        return ok;
    });
    total = sum;
    return read;
}

// Calls on_line(line) for every line (without its line feed) that begins in
// the slice [begin, end) of a file of size bytes; the last one may run past
// end, and is read on to its line feed or the end of the file. on_line
// returns false to stop. False on a failed read.
template <class OnLine>
bool lines_beginning_in(int fd, uint64_t begin, uint64_t end, uint64_t size, std::vector<char>& buf,
                        OnLine on_line) {
    constexpr size_t kReadOn = size_t{64} << 10;
    const uint64_t from = begin == 0 ? 0 : begin - 1;  // the byte before tells a line start
    const auto owned = static_cast<size_t>(end - from);
    buf.resize(owned);
    if (!read_at(fd, buf.data(), owned, static_cast<off_t>(from))) return false;
    size_t pos = 0;
    if (begin > 0) {
        const void* nl = std::memchr(buf.data(), '\n', owned);
        if (nl == nullptr) return true;  // the slice lies inside a line begun before it
        pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    while (pos < owned) {
        const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
        while (nl == nullptr && from + buf.size() < size) {
            const size_t old = buf.size();
            const auto more = static_cast<size_t>(std::min<uint64_t>(kReadOn, size - (from + old)));
            buf.resize(old + more);
            if (!read_at(fd, buf.data() + old, more, static_cast<off_t>(from + old))) return false;
            nl = std::memchr(buf.data() + old, '\n', more);
        }
        const size_t line_end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data())
                                              : buf.size();
        if (!on_line(std::string_view(buf.data() + pos, line_end - pos))) return true;
        pos = line_end + 1;
    }
    return true;
}

// One slice of a FASTQ file scanned from each role its first line may have.
struct FastqSlice {
    FastqScanner entry[4];
    bool broken[4] = {false, false, false, false};
};

// Scans the lines of a slice with the four scanners at once; a scanner that
// meets a break stops there. In a sound file the three wrong ones break
// within a few lines (a sequence is no header, a header no separator), so
// the slice is soon read by one scanner alone.
bool scan_fastq_slice(int fd, uint64_t begin, uint64_t end, uint64_t size, std::vector<char>& buf,
                      bool digest_names, FastqSlice& out) {
    for (int r = 0; r < 4; ++r) out.entry[r] = FastqScanner(0, static_cast<FastqScanner::Role>(r), digest_names);
    int alive = 4;
    int only = -1;
    FastqScanner lead;  // the one scanner left, kept local while it reads on alone
    const bool read = lines_beginning_in(fd, begin, end, size, buf, [&](std::string_view line) {
        if (only >= 0) return lead.line(line) != FastqScanner::fault;
        for (int r = 0; r < 4; ++r) {
            if (out.broken[r] || out.entry[r].line(line) != FastqScanner::fault) continue;
            out.broken[r] = true;
            --alive;
        }
        if (alive == 1)
            for (int r = 0; r < 4; ++r)
                if (!out.broken[r]) only = r;
        if (only >= 0) lead = out.entry[only];
        return alive > 0;
    });
    if (only >= 0) {
        out.broken[only] = lead.fault_found().kind != FastqBreak::none;
        out.entry[only] = lead;
    }
    return read;
}

// The digest of the names of a sound file from those of its slices, each
// entered in the role its predecessor left: a slice's own records are
// shifted by the records before it, and a record whose header ends one
// slice and whose sequence line begins a later one is added at the join.
class SliceNamesJoin {
public:
    void join(const FastqScanner& s) {
        using namespace names_digest;
        const Accumulator& names = s.names();
        if (carried_ && names.entry_empty() >= 0) {
            digest_ = add(digest_, mul(element(carried_name_, names.entry_empty() == 1), power_));
            carried_ = false;
        }
        digest_ = add(digest_, mul(names.sum(), power_));
        power_ = mul(power_, names.power());
        if (names.has_pending()) {
            carried_ = true;
            carried_name_ = names.pending();
        }
    }
    uint64_t digest() const { return digest_; }

private:
    uint64_t digest_ = 0;
    uint64_t power_ = 1;  // R to the records before the next slice
    bool carried_ = false;
    uint64_t carried_name_ = 0;
};

// Chains the slices from the start of the file, each entered in the role
// the one before it left, and ends like FastqScanner::end; digests their
// names into names when it is given.
SliceCount join_fastq_slices(const std::vector<FastqSlice>& slices, uint64_t& records, FastqBreak& fault,
                             SliceNamesJoin* names) {
    FastqScanner::Role role = FastqScanner::header;
    size_t sequence = 0;
    uint64_t total = 0;
    for (const FastqSlice& slice : slices) {
        const FastqScanner& s = slice.entry[role];
        const size_t quality = s.first_unchecked_quality();
        if (quality != FastqScanner::kUnknown && quality != sequence) {
            fault.kind = FastqBreak::quality;
            fault.record = total + 1;
            fault.quality_length = quality;
            fault.sequence_length = sequence;
            return SliceCount::broken;
        }
        if (slice.broken[role]) {
            fault = s.fault_found();
            fault.record += total;
            if (fault.sequence_length == FastqScanner::kUnknown) fault.sequence_length = sequence;
            return SliceCount::broken;
        }
        total += s.records();
        if (names != nullptr) names->join(s);
        role = s.role();
        if (s.sequence_length() != FastqScanner::kUnknown) sequence = s.sequence_length();
    }
    if (role == FastqScanner::quality && sequence == 0) {
        ++total;
    } else if (role != FastqScanner::header) {
        fault.kind = FastqBreak::cut_short;
        fault.record = total + 1;
        fault.lines = static_cast<int>(role);
        return SliceCount::broken;
    }
    records = total;
    return SliceCount::counted;
}

}  // namespace

SliceCount count_fastq_records(const std::string& path, unsigned threads, uint64_t& records, FastqBreak& fault,
                               uint64_t* names_digest, size_t slice) {
    if (slice == 0) slice = 1;
    std::vector<FastqSlice> slices;
    const bool digest = names_digest != nullptr;
    const auto prepare = [&](uint64_t n) { slices.resize(n); };
    const bool read = run_slices(path, threads, slice, prepare, [&](int fd, uint64_t size, uint64_t i, auto& buf) {
        const uint64_t begin = i * slice;
        return scan_fastq_slice(fd, begin, std::min<uint64_t>(begin + slice, size), size, buf, digest, slices[i]);
    });
    if (!read) return SliceCount::unread;
    SliceNamesJoin names;
    const SliceCount counted = join_fastq_slices(slices, records, fault, digest ? &names : nullptr);
    if (digest && counted == SliceCount::counted) *names_digest = names.digest();
    return counted;
}

bool count_fasta_records(const std::string& path, unsigned threads, uint64_t& records, uint64_t& names_digest,
                         size_t slice) {
    using namespace names_digest;
    if (slice == 0) slice = 1;
    std::vector<FastaAccumulator> slices;
    const auto prepare = [&](uint64_t n) { slices.resize(n); };
    const bool read = run_slices(path, threads, slice, prepare, [&](int fd, uint64_t size, uint64_t i, auto& buf) {
        const uint64_t begin = i * slice;
        FastaAccumulator& names = slices[i];
        return lines_beginning_in(fd, begin, std::min<uint64_t>(begin + slice, size), size, buf,
                                  [&](std::string_view line) {
                                      names.line(line);
                                      return true;
                                  });
    });
    if (!read) return false;
    // The record open at the end of a slice takes the lines that begin the
    // next ones, up to their next header.
    uint64_t digest = 0, power = 1, carried_name = 0;
    bool carried = false, carried_filled = false;
    records = 0;
    for (const FastaAccumulator& s : slices) {
        carried_filled = carried_filled || s.entry_filled();
        if (s.headers() == 0) continue;
        if (carried) {
            digest = add(digest, mul(element(carried_name, !carried_filled), power));
            power = mul(power, kBase);
        }
        digest = add(digest, mul(s.sum(), power));
        power = mul(power, s.power());
        carried = true;
        carried_name = s.pending();
        carried_filled = s.filled();
        records += s.headers();
    }
    if (carried) digest = add(digest, mul(element(carried_name, !carried_filled), power));
    names_digest = digest;
    return true;
}

bool count_lines_starting_with(const std::string& path, char first, unsigned threads, uint64_t& count,
                               size_t slice) {
    // A line starts at every byte whose predecessor is a line feed.
    const auto in_slice = [first](const char* p, size_t n) {
        uint64_t lines = 0;
        const char* end = p + n;  // the last byte that can precede one of the slice
        for (const char* at = p; at < end;) {
            const void* nl = std::memchr(at, '\n', static_cast<size_t>(end - at));
            if (nl == nullptr) break;
            const char* q = static_cast<const char*>(nl);
            lines += q[1] == first;
            at = q + 1;
        }
        return lines;
    };
    return count_slices(path, threads, slice, count, in_slice);
}
