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

// The size field as the format defines it: after the first '#', up to the
// next '\n'; atoi-like digits. False when the value is not a plain
// non-negative number below 2^62 (those are left to the reader's own rules).
bool reference_header(std::string_view file, std::string& comment, uint64_t& size, size_t& data_at) {
    const size_t hash = file.find('#');
    if (hash == std::string_view::npos) return false;
    comment = hash > 0 ? std::string(file.substr(0, hash - 1)) : std::string();
    const size_t newline = file.find('\n', hash + 1);
    if (newline == std::string_view::npos) return false;
    std::string_view text = file.substr(hash + 1, newline - hash - 1);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    size = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (size > (uint64_t{1} << 58)) return false;
        size = size * 10 + static_cast<uint64_t>(text[i] - '0');
    }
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
    // holds no '#'.
    const std::string again = fuzz::temp_path("again.bv");
    FUZZ_CHECK(fuzz::guarded([&] { v.print(again); }));
    BooleanVector w;
    FUZZ_CHECK(fuzz::guarded([&] { w.read(again); }));
    FUZZ_CHECK(w.size == v.size && w.nb_bytes == v.nb_bytes);
    FUZZ_CHECK(std::memcmp(w.boolean_vector, v.boolean_vector, v.nb_bytes) == 0);
    if (v.comment.find('#') == std::string::npos) FUZZ_CHECK(w.comment == v.comment);
    FUZZ_CHECK(w.nb_set_bits() == v.nb_set_bits());
    return 0;
}
