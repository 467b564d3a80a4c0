// Test helpers shared by every unit test: a temporary folder that deletes
// itself, and files written and read plainly or through zlib. A helper that
// cannot do its work throws, which fails the test that called it.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

// Writes content to path, making the folders on the way.
inline void write_plain(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// One gzip member holding content.
inline std::string gzip_bytes(const std::string& content, const std::string& scratch_path) {
    gzFile out = gzopen(scratch_path.c_str(), "wb6");
    if (out == nullptr) throw std::runtime_error("gzopen " + scratch_path);
    if (!content.empty() && gzwrite(out, content.data(), static_cast<unsigned>(content.size())) <= 0)
        throw std::runtime_error("gzwrite");
    if (gzclose(out) != Z_OK) throw std::runtime_error("gzclose");
    std::ifstream in(scratch_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void write_gz(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    gzip_bytes(content, path);
}

inline std::string read_plain(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The decompressed content of a gzip file; throws if zlib reports damage.
inline std::string read_gz(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) throw std::runtime_error("cannot gzopen " + path);
    std::string content;
    char block[65536];
    int n;
    while ((n = gzread(in, block, sizeof block)) > 0) content.append(block, static_cast<size_t>(n));
    int err = Z_OK;
    gzerror(in, &err);
    gzclose(in);
    if (n < 0 || err != Z_OK) throw std::runtime_error("damaged gzip " + path);
    return content;
}

// The lines of a text as a line reader sees them: up to each line feed, and
// a last line without one when bytes are left after the last line feed.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
