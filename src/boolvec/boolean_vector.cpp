#include "boolean_vector.h"

#include "base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kAllocMessage = "Cannot allocate memory for variable boolean_vector, exit\n";

[[noreturn]] void die_path(const char* what, const std::string& path) {
    die(std::string(what) + path + " -> exit\n");
}

// A failure the system gave a reason for (an errno value): the reason
// follows the path. Without one (0) the message is the plain one.
[[noreturn]] void die_path(const char* what, const std::string& path, int error) {
    if (error == 0) die_path(what, path);
    die(std::string(what) + path + ": " + std::strerror(error) + " -> exit\n");
}

// The size text is converted like atoi (leading white space, an optional
// sign, digits up to the first non-digit) but into 64 bits, so every size the
// writer produces reads back. Saturates instead of overflowing.
int64_t parse_size(const char* p, const char* end) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
            value = static_cast<uint64_t>(INT64_MAX);
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Whether the header whose '#' is at hash has a size text, its "\n", and
// then exactly size / 8 + 1 data bytes up to end.
bool header_fits_exactly(const char* hash, const char* end) {
    const char* size_begin = hash + 1;
    const char* newline =
        static_cast<const char*>(std::memchr(size_begin, '\n', static_cast<size_t>(end - size_begin)));
    if (newline == nullptr || newline == size_begin) return false;
    const int64_t bits = parse_size(size_begin, newline);
    if (bits < 0) return false;
    return static_cast<uint64_t>(end - newline - 1) == static_cast<uint64_t>(bits) / 8 + 1;
}

// The '#' of the first "\n#" from `from` on whose header is the writer's own
// (digits only) and fits exactly; null when there is none.
const char* later_exact_header(const char* from, const char* end) {
    for (const char* p = from; p + 1 < end;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p - 1)));
        if (nl == nullptr) return nullptr;
        const char* hash = nl + 1;
        if (*hash == '#') {
            const char* q = hash + 1;
            while (q < end && *q >= '0' && *q <= '9') ++q;
            if (q > hash + 1 && q < end && *q == '\n' && header_fits_exactly(hash, end)) return hash;
        }
        p = nl + 1;
    }
    return nullptr;
}

}  // namespace

unsigned char* allocate_vector_bytes(uint64_t n) {
    if (n > static_cast<uint64_t>(PTRDIFF_MAX)) die(kAllocMessage);
    void* bytes = std::calloc(n ? n : 1, 1);
    if (bytes == nullptr) die(kAllocMessage);
    return static_cast<unsigned char*>(bytes);
}

BooleanVector::BooleanVector() {
    for (int j = 0; j < 8; ++j) masks[j] = static_cast<unsigned char>(1u << j);
}

BooleanVector::BooleanVector(const BooleanVector& other) : BooleanVector() {
    size = other.size;
    nb_bytes = size / 8 + 1;
    boolean_vector = allocate_vector_bytes(nb_bytes);
    // Copying from a vector that never had an array gives an all-zero vector.
    if (other.boolean_vector != nullptr)
        std::memcpy(boolean_vector, other.boolean_vector, std::min(nb_bytes, other.nb_bytes));
}

BooleanVector& BooleanVector::operator=(const BooleanVector& other) {
    if (this == &other) return *this;
    unsigned char* bytes = allocate_vector_bytes(other.size / 8 + 1);
    if (other.boolean_vector != nullptr)
        std::memcpy(bytes, other.boolean_vector, std::min(other.size / 8 + 1, other.nb_bytes));
    std::free(boolean_vector);
    boolean_vector = bytes;
    size = other.size;
    nb_bytes = size / 8 + 1;
    return *this;
}

BooleanVector::BooleanVector(BooleanVector&& other) noexcept : BooleanVector() {
    boolean_vector = other.boolean_vector;
    size = other.size;
    nb_bytes = other.nb_bytes;
    comment = std::move(other.comment);
    other.boolean_vector = nullptr;
    other.size = other.nb_bytes = 0;
}

BooleanVector::~BooleanVector() { std::free(boolean_vector); }

void BooleanVector::init_all_true(uint64_t n) {
    uint64_t bytes = n / 8 + 1;
    unsigned char* array = allocate_vector_bytes(bytes);
    std::memset(array, 0xFF, bytes);
    std::free(boolean_vector);
    boolean_vector = array;
    size = n;
    nb_bytes = bytes;
}

void BooleanVector::reset_all_false() {
    if (boolean_vector == nullptr) {
        boolean_vector = allocate_vector_bytes(nb_bytes);
        return;
    }
    std::memset(boolean_vector, 0, nb_bytes);
}

uint64_t BooleanVector::nb_set_bits() const {
    if (boolean_vector == nullptr || nb_bytes == 0) return 0;
    const uint64_t whole = nb_bytes - 1;  // bytes whose bits all lie below size
    const unsigned char* b = boolean_vector;
    uint64_t count = 0;
    uint64_t i = 0;
    for (; i + 8 <= whole; i += 8) {
        uint64_t word;
        std::memcpy(&word, b + i, 8);
        count += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    for (; i < whole; ++i) count += static_cast<uint64_t>(__builtin_popcount(b[i]));
    const unsigned tail_bits = static_cast<unsigned>(size & 7);
    if (tail_bits != 0)
        count += static_cast<uint64_t>(__builtin_popcount(b[whole] & ((1u << tail_bits) - 1)));
    return count;
}

namespace {

// A vector file opened for mapping: a regular file of at least one byte. A
// FIFO given as a vector file does not hang the open; it fails at the
// mapping like any file that cannot be mapped.
RegularFile open_vector_file(const std::string& path) {
    const RegularFile file = open_regular_file(path);
    if (file.status == RegularFile::cannot_open) die_path("Error opening file ", path, errno);
    if (file.status == RegularFile::cannot_stat) die_path("Error getting statistics from file ", path, errno);
    if (file.status == RegularFile::not_regular || file.size == 0) {
        if (file.fd >= 0) ::close(file.fd);
        die_path("Error mapping file ", path);
    }
    return file;
}

}  // namespace

namespace {

// The bytes of the file, read whole with read(2), not mapped: a file cut by
// another program while it is read then reads short, and is refused as
// truncated, where a mapping would end the process with SIGBUS. The buffer
// holds at least one byte more than was read; the caller frees it. A file
// that grew since it was opened is read up to its length then.
unsigned char* read_whole(const RegularFile& file, const std::string& path, uint64_t& got) {
    unsigned char* bytes = allocate_vector_bytes(file.size + 1);
    got = 0;
    while (got < file.size) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(file.size - got, uint64_t{1} << 30));
        const ssize_t n = ::read(file.fd, bytes + got, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            std::free(bytes);
            ::close(file.fd);
            die_path("Error reading file ", path, error);
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    ::close(file.fd);
    return bytes;
}

// Whether the size text holds a number the way atoi reads one: blanks, an
// optional sign, then at least one digit.
bool holds_number(const char* p, const char* end) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    return p < end && *p >= '0' && *p <= '9';
}

[[noreturn]] void not_a_vector_file(unsigned char* bytes, const std::string& path, const char* cause) {
    std::free(bytes);
    die("Error, " + path + " is not a boolean vector file: " + cause + " -> exit\n");
}

}  // namespace

void BooleanVector::read(const std::string& path) {
    uint64_t length = 0;
    unsigned char* const file = read_whole(open_vector_file(path), path, length);
    const char* begin = reinterpret_cast<const char*>(file);
    const char* end = begin + length;

    std::free(boolean_vector);
    boolean_vector = nullptr;
    size = nb_bytes = 0;
    comment.clear();

    // A compressed read file given for a vector file would otherwise be
    // read as whatever its bytes happen to spell.
    if (length >= 2 && file[0] == 0x1f && file[1] == 0x8b) not_a_vector_file(file, path, "it is gzip-compressed");
    const char* hash = static_cast<const char*>(std::memchr(begin, '#', length));
    // A FASTA file, say, or a vector file cut inside its comment.
    if (hash == nullptr) not_a_vector_file(file, path, "it holds no '#' before its size");
    // A comment may hold '#' (an input named s#1.fq): when the first '#' does
    // not give a header whose data ends the file exactly, a later "\n#" that
    // does is the separator. A file whose first '#' fits reads as it always did.
    if (hash != nullptr && !header_fits_exactly(hash, end)) {
        const char* later = later_exact_header(hash + 1, end);
        if (later != nullptr) hash = later;
    }
    if (hash != nullptr && hash > begin) comment.assign(begin, static_cast<size_t>(hash - begin - 1));
    const char* size_begin = hash + 1;
    const char* newline = static_cast<const char*>(
        std::memchr(size_begin, '\n', static_cast<size_t>(end - size_begin)));
    const char* size_end = newline != nullptr ? newline : end;
    if (size_end == size_begin) {
        std::free(file);
        die("Error, boolean vector file " + path + " does not contain its size -> exit\n");
    }
    // A FASTQ file, say: its first '#' is a quality, followed by no number.
    if (!holds_number(size_begin, size_end)) not_a_vector_file(file, path, "no number follows its '#'");
    const int64_t parsed = parse_size(size_begin, size_end);
    // A negative size gives a byte count that no allocation satisfies.
    if (parsed < 0) {
        std::free(file);
        die(kAllocMessage);
    }
    const uint64_t bits = static_cast<uint64_t>(parsed);
    const uint64_t bytes = bits / 8 + 1;
    const uint64_t available = newline != nullptr ? static_cast<uint64_t>(end - newline - 1) : 0;
    if (newline == nullptr || available < bytes) {
        std::free(file);
        die("Error, truncated boolean vector file " + path + " -> exit\n");
    }
    boolean_vector = allocate_vector_bytes(bytes);
    std::memcpy(boolean_vector, newline + 1, bytes);
    std::free(file);
    size = bits;
    nb_bytes = bytes;
}

void BooleanVector::print(const std::string& path) const { print(path, nullptr); }

void BooleanVector::print(const std::string& path, ResultBatch* batch) const {
    std::string header = comment;
    header += "\n#";
    header += std::to_string(size);
    header += '\n';
    const uint64_t total = header.size() + nb_bytes;

    ResultFile out;
    if (!out.open(path, O_RDWR, 0600)) die_path("Error opening file ", path, errno);
    const int fd = out.fd();
    // Reserve the whole file first, so that a full disk or a file size limit
    // is met here, with a message, and not as a fault while the mapping is
    // written. Any other refusal (a FIFO, a device, a file system without
    // the call) falls through to the seek, write and mapping below, which
    // report it with their own messages.
    int reserve = ::posix_fallocate(fd, 0, static_cast<off_t>(total));
    if (reserve == EFBIG || reserve == ENOSPC || reserve == EDQUOT) {
        if (out.in_place()) ::ftruncate(fd, 0);
        die_path("Error writing last byte of ", path, reserve);
    }
    if (::lseek(fd, static_cast<off_t>(total - 1), SEEK_SET) < 0) die_path("Error resizing file ", path, errno);
    const char zero = 0;
    errno = 0;
    if (::write(fd, &zero, 1) != 1) {
        const int error = errno;
        if (out.in_place()) ::ftruncate(fd, 0);
        die_path("Error writing last byte of ", path, error);
    }
    void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die_path("Error mapping file ", path, errno);
    char* bytes = static_cast<char*>(map);
    std::memcpy(bytes, header.data(), header.size());
    if (boolean_vector != nullptr) std::memcpy(bytes + header.size(), boolean_vector, nb_bytes);
    if (::munmap(map, total) != 0) die_path("Error un-mapping file ", path, errno);
    if (!(batch != nullptr ? batch->add(std::move(out)) : out.commit()))
        die_path("Error writing last byte of ", path, errno);
}

void BooleanVector::print() const {
    std::string text = comment;
    text += "\n#";
    text += std::to_string(size);
    text += '\n';
    const size_t head = text.size();
    text.resize(head + size + 1);
    char* bits = text.data() + head;
    for (uint64_t i = 0; i < size; ++i) bits[i] = test_bit(i) ? '1' : '0';
    bits[size] = '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}
