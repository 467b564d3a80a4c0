// inflate_start_bench FILE.gz [ROUNDS] [THREADS]: how soon a read of a
// compressed file through its access points hands out its first bytes, and
// how long the whole read takes, as the passes read an input: the file is
// read whole once (which records the points), then ROUNDS times (default 10)
// through open_compressed_source with THREADS inflaters (default 3). Prints
// the median and the slowest time to the first bytes, and the median time of
// a whole read.
#include "gz.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::unique_ptr<ByteSource> open(const std::string& path, GzipIndex& index, unsigned threads) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    return open_compressed_source(fd, path, &index, threads);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: inflate_start_bench FILE.gz [ROUNDS] [THREADS]\n");
        return 1;
    }
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 3;
    std::vector<char> buf(size_t{1} << 20);  // the line reader's block
    GzipIndex index;
    {
        auto src = open(path, index, threads);
        while (src->read(buf.data(), buf.size()) > 0) {
        }
    }
    std::printf("%s: %zu spans, %llu bytes of content\n", path.c_str(), index.spans(),
                static_cast<unsigned long long>(index.total_out));
    std::vector<double> first, whole;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        auto src = open(path, index, threads);
        size_t n = src->read(buf.data(), buf.size());
        first.push_back(seconds_since(t0));
        uint64_t total = n;
        while ((n = src->read(buf.data(), buf.size())) > 0) total += n;
        whole.push_back(seconds_since(t0));
        if (total != index.total_out) {
            std::fprintf(stderr, "read %llu bytes, the index says %llu\n", static_cast<unsigned long long>(total),
                         static_cast<unsigned long long>(index.total_out));
            return 1;
        }
    }
    std::printf("first bytes: median %.2f ms, slowest %.2f ms; whole read: median %.3f s (%d rounds, %u threads)\n",
                1e3 * median(first), 1e3 * *std::max_element(first.begin(), first.end()), median(whole), rounds,
                threads);
}
