// Streaming speed of the four sequence-file kinds.
//
//   seqfile_bench --generate DIR [READS]   writes DIR/bench.fq, bench.fq.gz,
//                                          bench.fa, bench.fa.gz (READS reads
//                                          of 150 bases, default 2,000,000)
//   seqfile_bench FQ FQGZ FA FAGZ          measures those files
//   seqfile_bench                          generates into a temporary folder
//                                          and measures
//
// For each kind: the opening (which counts every record) and one pass of
// get_next_read to the end, as MB/s of decompressed content and reads/s.
#include "base.h"
#include "read_kinds.h"

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deterministic reads: a small xorshift generator, no library dependence.
struct Generator {
    // The seed must not be zero: shifts and XORs of zero give zero, so next() would return 0
    // forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Advances the state and returns it whole. Since the seed is fixed, every run of generate
    // draws the same sequence and writes the same records.
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Writes each record to a plain file and its gzip twin in the same step, so both hold identical
// content and their measured speeds can be compared. Existing files of these names are
// overwritten, and a failure ends the process.
void generate(const std::string& dir, uint64_t reads) {
    std::filesystem::create_directories(dir);
    const std::string fq = dir + "/bench.fq", fa = dir + "/bench.fa";
    std::FILE* plain_fq = std::fopen(fq.c_str(), "wb");
    std::FILE* plain_fa = std::fopen(fa.c_str(), "wb");
    gzFile gz_fq = gzopen((fq + ".gz").c_str(), "wb6");
    gzFile gz_fa = gzopen((fa + ".gz").c_str(), "wb6");
    if (!plain_fq || !plain_fa || !gz_fq || !gz_fa) {
        std::fprintf(stderr, "cannot create the files in %s\n", dir.c_str());
        std::exit(1);
    }
    // zlib accepts a new buffer size only before the first write to the handle, so both calls
    // stand ahead of the loop.
    gzbuffer(gz_fq, 1u << 20);
    gzbuffer(gz_fa, 1u << 20);
    Generator rng;
    std::string rec_fq, rec_fa, bases(150, 'A'), qual(150, 'I');
    for (uint64_t r = 0; r < reads; ++r) {
        for (size_t i = 0; i < 150; ++i) {
            // One draw serves both strings: the low two bits pick the base, and the bits from 8 up
            // pick the quality. A draw of 0x0702 gives base 'G' (2) and quality '5' + 7 = '<'.
            // Qualities run from '5' to '>', so a quality line never starts with '@' or '+'.
            uint64_t x = rng.next();
            bases[i] = "ACGT"[x & 3];
            qual[i] = static_cast<char>('5' + ((x >> 8) % 10));  // a narrow range, as real qualities
        }
        const std::string name = "read" + std::to_string(r) + " len=150";
        rec_fq = "@" + name + "\n" + bases + "\n+\n" + qual + "\n";
        // The sequence is split into lines of 80 and 70 bases, so a FASTA reader has to join lines
        // to return the 150.
        rec_fa = ">" + name + "\n" + bases.substr(0, 80) + "\n" + bases.substr(80) + "\n";
        std::fwrite(rec_fq.data(), 1, rec_fq.size(), plain_fq);
        std::fwrite(rec_fa.data(), 1, rec_fa.size(), plain_fa);
        gzwrite(gz_fq, rec_fq.data(), static_cast<unsigned>(rec_fq.size()));
        gzwrite(gz_fa, rec_fa.data(), static_cast<unsigned>(rec_fa.size()));
    }
    // Closing flushes what is still buffered, so a full disk may show only here; the gzip streams
    // are also completed by gzclose.
    if (std::fclose(plain_fq) || std::fclose(plain_fa) || gzclose(gz_fq) != Z_OK || gzclose(gz_fa) != Z_OK) {
        std::fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
        std::exit(1);
    }
}

template <class Kind>
void measure(const char* label, const std::string& path, bool compressed) {
    using Clock = std::chrono::steady_clock;
    const double disk_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

    auto t0 = Clock::now();
    auto file = std::make_unique<Kind>(path, available_cores());  // as a run on all cores
    auto t1 = Clock::now();
    uint64_t reads = 0, bases = 0;
    for (;;) {
        const std::string& seq = file->get_next_read();
        // An empty sequence is the end signal, so a record without bases would also stop the pass.
        if (seq.empty()) break;
        ++reads;
        // The sum takes in the sequence length as well as the record's data; content_mb later
        // takes off 150 per read, leaving the data alone. This holds only for reads of 150 bases.
        bases += seq.size() + file->get_data().size();
    }
    auto t2 = Clock::now();
    const double open_s = std::chrono::duration<double>(t1 - t0).count();
    const double stream_s = std::chrono::duration<double>(t2 - t1).count();
    // get_data of every record covers the whole content (no empty lines here).
    const double content_mb = static_cast<double>(bases - 150 * reads) / 1e6;
    std::printf("%-12s %-9s reads %9llu  open+count %6.2f s  stream %6.2f s  %8.1f MB/s content",
                label, compressed ? "gzip" : "plain", static_cast<unsigned long long>(reads), open_s, stream_s,
                content_mb / stream_s);
    if (compressed) std::printf("  %7.1f MB/s on disk", disk_mb / stream_s);
    std::printf("  %6.2f M reads/s\n", static_cast<double>(reads) / stream_s / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--generate") {
        if (args.size() < 2) {
            std::fprintf(stderr, "usage: seqfile_bench --generate DIR [READS]\n");
            return 1;
        }
        // A READS that is not a number parses as 0 and gives files without records.
        generate(args[1], args.size() > 2 ? std::strtoull(args[2].c_str(), nullptr, 10) : 2000000);
        return 0;
    }
    std::string tmp;
    if (args.empty()) {
        tmp = (std::filesystem::temp_directory_path() / "seqfile_bench_data").string();
        std::printf("generating 2,000,000 reads in %s\n", tmp.c_str());
        generate(tmp, 2000000);
        // The order must be that of the command line, because the calls below choose the reader by
        // position, not by file extension.
        args = {tmp + "/bench.fq", tmp + "/bench.fq.gz", tmp + "/bench.fa", tmp + "/bench.fa.gz"};
    }
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: seqfile_bench FQ FQGZ FA FAGZ | --generate DIR [READS]\n");
        return 1;
    }
    measure<FastqFile>("FastqFile", args[0], false);
    measure<GzFastqFile>("GzFastqFile", args[1], true);
    measure<FastaFile>("FastaFile", args[2], false);
    measure<GzFastaFile>("GzFastaFile", args[3], true);
    // tmp is set only when this run generated the files, so files named by the caller are never
    // removed.
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
    return 0;
}
