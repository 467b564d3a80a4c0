// The gzip inflaters on a file made from the input: one inflater from the
// start, the same recording access points, and several inflating spans from
// those points (or from the member headers of a blocked gzip file) must give
// the same bytes, and fail exactly when one inflater fails, with the same
// message.
//
// Input: byte 0 drives the run (bits 0-1: the file is the rest as it is,
// the rest as one gzip member, as blocked gzip members of sizes drawn from
// the input, or blocked gzip with one byte then changed; bits 2-3: spacing
// of the points, 64 bytes to 32 KiB; bits 4-5: inflating threads, 1 to 4).
#include "fuzz_common.h"

#include "byte_source.h"
#include "gzip_index.h"
#include "inflate_source.h"

#include <fcntl.h>
#include <string>

namespace {

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
}

std::string blocked_member(std::string_view content) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string raw(deflateBound(&z, content.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    raw.resize(z.total_out);
    deflateEnd(&z);
    std::string m("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
    put16(m, 6);
    m += "BC";
    put16(m, 2);
    put16(m, static_cast<unsigned>(18 + raw.size() + 8 - 1));
    m += raw;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    put16(m, crc & 0xffff);
    put16(m, crc >> 16 & 0xffff);
    put16(m, content.size() & 0xffff);
    put16(m, content.size() >> 16 & 0xffff);
    return m;
}

std::string blocked_file(std::string_view content, fuzz::Generator& g) {
    std::string file;
    for (size_t at = 0; at < content.size();) {
        const size_t n = 1 + g.next() % 700;
        file += blocked_member(content.substr(at, n));
        at += n;
    }
    return file + blocked_member("");
}

int open_fd(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

struct Outcome {
    bool ok;
    std::string bytes;
    std::string message;
};

// The whole content through a source, in reads of sizes drawn from g.
template <class Open>
Outcome drain(Open open, fuzz::Generator& g) {
    Outcome out;
    out.ok = fuzz::guarded(
        [&] {
            std::unique_ptr<ByteSource> src = open();
            FUZZ_CHECK(src != nullptr);
            char block[4096];
            for (;;) {
                const size_t n = src->read(block, 1 + g.next() % sizeof block);
                if (n == 0) break;
                out.bytes.append(block, n);
            }
        },
        &out.message);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    if (length == 0) return 0;
    const unsigned control = bytes[0];
    const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, length - 1);
    fuzz::Generator g(rest);
    const std::string path = fuzz::temp_path("in.gz");
    std::string file;
    switch (control & 3) {
        case 0: file = std::string(rest); break;
        case 1: fuzz::write_gzip_file(path, rest); file = fuzz::read_file(path); break;
        default: file = blocked_file(rest, g); break;
    }
    if ((control & 3) == 3 && !file.empty()) file[g.next() % file.size()] ^= static_cast<char>(1 + g.next() % 255);
    fuzz::write_file(path, file);
    const unsigned threads = 1 + (control >> 4 & 3);

    const Outcome serial = drain([&] { return open_compressed_source(path); }, g);
    GzipIndex index;
    index.spacing = uint64_t{64} << (2 * (control >> 2 & 3));
    index.cost_factor = 0;
    const Outcome first = drain([&] { return open_compressed_source(open_fd(path), path, &index, threads + 1); }, g);
    FUZZ_CHECK(first.ok == serial.ok);
    FUZZ_CHECK(first.message == serial.message);
    if (serial.ok) FUZZ_CHECK(first.bytes == serial.bytes);
    if (!index.complete) return 0;
    // Points recorded while inflating describe the content; points from
    // blocked gzip headers are only checked as the spans are read.
    FUZZ_CHECK(!serial.ok || index.from_headers || index.total_out == serial.bytes.size());
    const Outcome spans =
        drain([&] { return open_parallel_inflate_source(open_fd(path), path, index, threads); }, g);
    FUZZ_CHECK(spans.ok == serial.ok);
    FUZZ_CHECK(spans.message == serial.message);
    if (serial.ok) FUZZ_CHECK(spans.bytes == serial.bytes);
    return 0;
}
