// BooleanVector::read on a file holding the input, checked against a direct
// reading of the format, then written back with print and read again.
#include "boolean_vector.h"
#include "fuzz_common.h"

#include <dirent.h>
#include <set>

namespace {

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

// atoi-like digits of a size text; false when negative or not below 2^62
// (those are left to the reader's own rules).
bool size_of(std::string_view text, uint64_t& size) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && text[i] == '-') return false;
    if (i < text.size() && text[i] == '+') ++i;
    size = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (size > (uint64_t{1} << 58)) return false;
        size = size * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return true;
}

// Whether the header whose '#' is at hash has a size text and then exactly
// its data bytes up to the end of the file.
bool fits_exactly(std::string_view file, size_t hash) {
    const size_t newline = file.find('\n', hash + 1);
    uint64_t size = 0;
    if (newline == std::string_view::npos || newline == hash + 1) return false;
    if (!size_of(file.substr(hash + 1, newline - hash - 1), size)) return false;
    return file.size() - newline - 1 == size / 8 + 1;
}

// The header as the format defines it: the first '#', unless its data does
// not end the file exactly and a later "\n#" with a digits-only size does;
// the size text up to the next '\n'. False when the size is out of the
// range size_of takes.
bool reference_header(std::string_view file, std::string& comment, uint64_t& size, size_t& data_at) {
    size_t hash = file.find('#');
    if (hash == std::string_view::npos) return false;
    if (!fits_exactly(file, hash)) {
        for (size_t p = file.find("\n#", hash + 1); p != std::string_view::npos; p = file.find("\n#", p + 1)) {
            size_t q = p + 2;
            while (q < file.size() && file[q] >= '0' && file[q] <= '9') ++q;
            if (q > p + 2 && q < file.size() && file[q] == '\n' && fits_exactly(file, p + 1)) {
                hash = p + 1;
                break;
            }
        }
    }
    comment = hash > 0 ? std::string(file.substr(0, hash - 1)) : std::string();
    const size_t newline = file.find('\n', hash + 1);
    if (newline == std::string_view::npos) return false;
    if (!size_of(file.substr(hash + 1, newline - hash - 1), size)) return false;
    data_at = newline + 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    const std::string_view input(reinterpret_cast<const char*>(data), length);
    const std::string path = fuzz::temp_path("in.bv");
    fuzz::write_file(path, input);

    BooleanVector v;
    const std::set<int> before = open_descriptors();
    if (!fuzz::guarded([&] { v.read(path); })) {
        // The negative-size refusal ends the process without closing the
        // file, which only matters here, where die returns: close what the
        // read left open so that a long run does not run out of descriptors.
        for (int fd : open_descriptors())
            if (!before.count(fd)) ::close(fd);
        return 0;
    }

    FUZZ_CHECK(v.boolean_vector != nullptr);
    FUZZ_CHECK(v.nb_bytes == v.size / 8 + 1);
    FUZZ_CHECK(v.nb_set_bits() <= v.size);
    std::string comment;
    uint64_t size = 0;
    size_t data_at = 0;
    if (reference_header(input, comment, size, data_at)) {
        FUZZ_CHECK(v.size == size);
        FUZZ_CHECK(v.comment == comment);
        // A successful read never takes bytes from beyond the file.
        FUZZ_CHECK(data_at + v.nb_bytes <= length);
        FUZZ_CHECK(std::memcmp(v.boolean_vector, input.data() + data_at, v.nb_bytes) == 0);
    }

    // print, then read: the same size and bytes, and the comment when it
    // holds no '#'. A comment that holds '#' can hold a header whose data
    // happens to end the written file exactly; the reader then takes that
    // one, as the format's rule says. What it reads is then the reference
    // reading of the written file.
    const std::string again = fuzz::temp_path("again.bv");
    FUZZ_CHECK(fuzz::guarded([&] { v.print(again); }));
    BooleanVector w;
    FUZZ_CHECK(fuzz::guarded([&] { w.read(again); }));
    if (v.comment.find('#') != std::string::npos) {
        const std::string written = fuzz::read_file(again);
        std::string c;
        uint64_t n = 0;
        size_t at = 0;
        if (reference_header(written, c, n, at) && c.size() < v.comment.size()) {
            FUZZ_CHECK(w.size == n && w.comment == c);
            return 0;
        }
    }
    FUZZ_CHECK(w.size == v.size && w.nb_bytes == v.nb_bytes);
    FUZZ_CHECK(std::memcmp(w.boolean_vector, v.boolean_vector, v.nb_bytes) == 0);
    if (v.comment.find('#') == std::string::npos) FUZZ_CHECK(w.comment == v.comment);
    FUZZ_CHECK(w.nb_set_bits() == v.nb_set_bits());
    return 0;
}
