// What the sample of --depth costs: FileManager::sample on the files given,
// as one set, timed three times (seeds 0, 1, 2) after the files are opened.
// One pass over the set's validity bits and one number per valid read, on
// one thread, so its time grows with the reads and nothing else.
//
//   sample_bench READS FILE...
#include "file_manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sample_bench READS FILE...\n");
        return 2;
    }
    const uint64_t reads = std::strtoull(argv[1], nullptr, 10);
    FileManager set(MateRule::none, FileManager::kAllReads, 4);
    for (int i = 2; i < argc; ++i) set.addFile(argv[i]);
    const uint64_t valid = set.nb_valid_reads();
    const auto all = set.valid_reads();
    for (uint64_t seed = 0; seed < 3; ++seed) {
        set.restore_valid_reads(all);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t left = set.sample(reads, seed);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("seed %llu: %llu of %llu valid reads in %.4f s\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(left), static_cast<unsigned long long>(valid), seconds);
    }
    return 0;
}
