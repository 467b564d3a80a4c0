// FileManager::addFile on the input written as a file, as stored or
// gzip-wrapped: the kind chosen by the first byte, then a whole stage of
// the read-set protocol (stream, mark, the end of the pass: vector files
// saved, marks applied, rewound; stream, save). With a vector file, the two-path form.
//
// Input: byte 0 drives the run (bit 0: gzip-wrap; bit 1: add through the
// two-path form with a vector file of the right size; bit 2: FileManagerMax
// with a cap of bits 3-4); the rest is the file content.
#include "file_manager.h"
#include "fuzz_common.h"

#include <memory>
#include <vector>

namespace {

uint64_t cap_of(unsigned control) { return (control >> 3) & 3; }

std::unique_ptr<FileManager> make_set(unsigned control) {
    if (control & 4) return std::make_unique<FileManagerMax>(cap_of(control));
    return std::make_unique<FileManager>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    if (length == 0) return 0;
    const unsigned control = bytes[0];
    const std::string_view content(reinterpret_cast<const char*>(bytes) + 1, length - 1);
    const std::string path = fuzz::temp_path("reads");
    if (control & 1)
        fuzz::write_gzip_file(path, content);
    else
        fuzz::write_file(path, content);

    std::unique_ptr<FileManager> set = make_set(control);
    if (!fuzz::guarded([&] { set->addFile(path); })) return 0;
    FUZZ_CHECK(set->nb_files() == set->paths().size());
    if (set->nb_files() == 0) {
        // Neither '@' nor '>' first: nothing of the file is recorded.
        FUZZ_CHECK(set->name().empty() && set->current_file() == -1);
        FUZZ_CHECK(set->get_next_read().empty());
        return 0;
    }
    FUZZ_CHECK(set->name() == "reads" && set->current_file() == 0);
    const uint64_t nb_reads = set->file(0).get_nb_reads();
    FUZZ_CHECK(set->marks(0).size == nb_reads && set->marks(0).nb_set_bits() == 0);

    if (control & 2) {
        // Again through the two-path form, restricted to every other record.
        BooleanVector every_other;
        every_other.init_all_true(nb_reads);
        for (uint64_t i = 1; i < nb_reads; i += 2) every_other.clear_bit(i);
        const std::string bv_path = fuzz::temp_path("reads.bv");
        every_other.print(bv_path);
        set = make_set(control);
        FUZZ_CHECK(fuzz::guarded([&] { set->addFile(path, bv_path); }));
        FUZZ_CHECK(set->nb_files() == 1 && set->file(0).nb_valid_reads() == every_other.nb_set_bits());
    }
    ReadFile& file = set->file(0);

    // One stage: mark the reads whose position is not 1 modulo 3, and keep
    // their positions.
    std::vector<uint64_t> marked;
    auto stage = [&] {
        for (uint64_t n = 0;; ++n) {
            const std::string& read = set->get_next_read();
            if (read.empty()) break;
            FUZZ_CHECK(n < nb_reads && set->current_file() == 0);
            const uint64_t pos = file.get_read_pos();
            FUZZ_CHECK(file.get_bv().test_bit(pos));
            if (pos % 3 != 1) {
                set->mark(set->position());
                marked.push_back(pos);
            }
        }
    };
    if (!fuzz::guarded(stage)) return 0;
    FUZZ_CHECK(set->marks(0).nb_set_bits() == marked.size());
    if (control & 4) FUZZ_CHECK(marked.size() <= cap_of(control));

    std::vector<uint64_t> kept;
    FUZZ_CHECK(fuzz::guarded([&] { kept = set->end_pass({fuzz::temp_dir(), "other", true, nullptr}); }));
    FUZZ_CHECK(kept.size() == 1 && kept[0] == marked.size());
    BooleanVector written;
    FUZZ_CHECK(fuzz::guarded([&] { written.read(fuzz::temp_path("reads_in_other.bv")); }));
    FUZZ_CHECK(written.size == nb_reads && written.nb_set_bits() == marked.size());
    FUZZ_CHECK(written.comment == path + " in other");

    FUZZ_CHECK(file.nb_valid_reads() == marked.size() && set->marks(0).nb_set_bits() == 0);
    std::vector<uint64_t> seen;
    FUZZ_CHECK(fuzz::guarded([&] {
        for (;;) {
            const std::string& read = set->get_next_read();
            if (read.empty()) break;
            seen.push_back(file.get_read_pos());
        }
    }));
    // Without a cap, the stream is exactly the marked reads; a cap can only
    // shorten it.
    if (control & 4)
        FUZZ_CHECK(seen.size() <= marked.size());
    else
        FUZZ_CHECK(seen == marked);
    FUZZ_CHECK(fuzz::guarded([&] { file.save(fuzz::temp_dir(), "other", SaveSettings{}); }));
    return 0;
}
