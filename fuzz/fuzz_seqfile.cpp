// One sequence-file kind (chosen at build time by FUZZ_KIND_*) on a file
// made from the input: counting, streaming every read, streaming again under
// a restriction derived from the input (applied, or loaded from a vector
// file, or a vector file of the wrong size), skipping, and saving. Checks:
// positions rise and name valid records; a restricted stream is the full
// stream less the cleared records; rewinding repeats a stream; the saved
// file holds exactly the data of the valid records and reads back to the
// same sequences; the names digested at open are those of the records read;
// a gzip kind reads its content as the plain kind reads the same bytes
// stored plainly (zero bytes included), or stops with the same message.
//
// Input: byte 0 drives the run (bit 0: for the compressed kinds, write the
// rest as it is instead of gzip-wrapping it; bits 1-2: how the restriction
// is given); the rest is the file content.
#include "fuzz_common.h"
#include "parallel_count.h"
#include "read_kinds.h"
#include "read_names.h"

#include <map>
#include <type_traits>
#include <memory>
#include <vector>

namespace {

#if defined(FUZZ_KIND_FASTA)
using Kind = FastaFile;
using PlainKind = FastaFile;
constexpr bool kCompressed = false, kFastq = false;
constexpr const char* kExtension = ".fa";
#elif defined(FUZZ_KIND_FASTQ)
using Kind = FastqFile;
using PlainKind = FastqFile;
constexpr bool kCompressed = false, kFastq = true;
constexpr const char* kExtension = ".fq";
#elif defined(FUZZ_KIND_GZFASTA)
using Kind = GzFastaFile;
using PlainKind = FastaFile;
constexpr bool kCompressed = true, kFastq = false;
constexpr const char* kExtension = ".fa.gz";
#elif defined(FUZZ_KIND_GZFASTQ)
using Kind = GzFastqFile;
using PlainKind = FastqFile;
constexpr bool kCompressed = true, kFastq = true;
constexpr const char* kExtension = ".fq.gz";
#else
#error "define one FUZZ_KIND_*"
#endif

struct Read {
    uint64_t pos;
    std::string seq;
    std::string data;
};

// Streams the file to its end, checking the protocol as it goes.
std::vector<Read> stream(ReadFile& file) {
    std::vector<Read> reads;
    for (;;) {
        const std::string& seq = file.get_next_read();
        if (seq.empty()) break;
        const uint64_t pos = file.get_read_pos();
        FUZZ_CHECK(pos < file.get_nb_reads());
        FUZZ_CHECK(file.get_bv().test_bit(pos));
        FUZZ_CHECK(reads.empty() || pos > reads.back().pos);
        FUZZ_CHECK(!file.get_data().empty());
        reads.push_back({pos, seq, file.get_data()});
        FUZZ_CHECK(reads.size() <= file.nb_valid_reads());
    }
    return reads;
}

// Passes a sequence of odd length, fails one of even length, and leaves
// one that holds an 'X' undecided.
struct FuzzJudge final : ReadJudge {
    Verdict judge(std::string_view sequence) const override {
        if (sequence.find('X') != std::string_view::npos) return undecided;
        return sequence.size() % 2 == 1 ? pass : fail;
    }
};

bool same(const std::vector<Read>& x, const std::vector<Read>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i].pos != y[i].pos || x[i].seq != y[i].seq || x[i].data != y[i].data) return false;
    return true;
}

// A whole reading of a file: its count and stream, or the message it
// stopped with (in which the path is written as shown_path).
struct Reading {
    bool completed = false;
    std::string message;
    uint64_t nb_reads = 0;
    std::vector<Read> reads;
};

template <class K>
Reading read_whole(const std::string& path, const std::string& shown_path) {
    Reading r;
    r.completed = fuzz::guarded(
        [&] {
            K file(path, 1);
            r.nb_reads = file.get_nb_reads();
            r.reads = stream(file);
        },
        &r.message);
    for (size_t at = 0; (at = r.message.find(path, at)) != std::string::npos; at += shown_path.size())
        r.message.replace(at, path.size(), shown_path);
    return r;
}

// The text without its empty lines (the plain FASTA kind drops them).
std::string without_empty_lines(const std::string& text) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[from] != '\n') out.append(text, from, end - from);
        from = end;
    }
    return out;
}

// The gzip file at path against the same content stored plainly.
void check_as_plain(std::string_view content, const std::string& path) {
    const std::string plain_path = fuzz::temp_path("plain");
    fuzz::write_file(plain_path, content);
    const Reading gz = read_whole<Kind>(path, path);
    const Reading plain = read_whole<PlainKind>(plain_path, path);
    FUZZ_CHECK(gz.completed == plain.completed);
    if (!gz.completed) {
        FUZZ_CHECK(gz.message == plain.message);
        return;
    }
    FUZZ_CHECK(gz.nb_reads == plain.nb_reads);
    std::vector<Read> reads = gz.reads;
    if (!kFastq)
        for (Read& r : reads) r.data = without_empty_lines(r.data);
    FUZZ_CHECK(same(reads, plain.reads));
}

// The verdicts a compressed kind takes at open: those of the judge on each
// record that the stream hands out, every other record empty; none when
// the judge left a record undecided. (The plain kinds take none.)
template <class K>
void check_verdicts(const std::string& path, uint64_t nb_reads, const std::vector<Read>& all) {
    if constexpr (std::is_constructible_v<K, const std::string&, unsigned, NameDigest, const ReadJudge*>) {
        std::unique_ptr<K> judged;
        const FuzzJudge judge;
        FUZZ_CHECK(fuzz::guarded([&] { judged = std::make_unique<K>(path, 2, NameDigest::skip, &judge); }));
        const RecordVerdicts* verdicts = judged->verdicts();
        bool undecided = false;
        for (const Read& r : all) undecided = undecided || judge.judge(r.seq) == ReadJudge::undecided;
        FUZZ_CHECK((verdicts == nullptr) == undecided);
        if (verdicts == nullptr) return;
        FUZZ_CHECK(&verdicts->judge() == &judge && verdicts->size() == nb_reads);
        uint64_t handed = 0;
        for (uint64_t i = 0; i < nb_reads; ++i) handed += !verdicts->empty(i);
        FUZZ_CHECK(handed == all.size());
        for (const Read& r : all)
            FUZZ_CHECK(!verdicts->empty(r.pos) && verdicts->passes(r.pos) == (judge.judge(r.seq) == ReadJudge::pass));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    if (length == 0) return 0;
    const unsigned control = bytes[0];
    const std::string_view content(reinterpret_cast<const char*>(bytes) + 1, length - 1);
    const std::string path = fuzz::temp_path("in");
    if (kCompressed && (control & 1) == 0)
        fuzz::write_gzip_file(path, content);
    else
        fuzz::write_file(path, content);

    if (kCompressed && (control & 1) == 0) check_as_plain(content, path);

    // Counting, and the full stream.
    std::unique_ptr<Kind> file;
    if (!fuzz::guarded([&] { file = std::make_unique<Kind>(path, 1); })) return 0;
    const uint64_t nb_reads = file->get_nb_reads();
    FUZZ_CHECK(file->get_bv().size == nb_reads);
    FUZZ_CHECK(file->nb_valid_reads() == nb_reads);
    std::vector<Read> all;
    if (!fuzz::guarded([&] { all = stream(*file); })) return 0;
    // Every counted FASTQ record is streamed but one of length 0, which
    // needs an empty sequence line; without an empty line, all are.
    const bool empty_line = content.find("\n\n") != std::string_view::npos ||
                            content.find("\n\r\n") != std::string_view::npos;
    if (kFastq) FUZZ_CHECK(empty_line ? all.size() <= nb_reads : all.size() == nb_reads);

    // The digest of the names taken at open: when every record is streamed
    // (none is empty), that of the mate names of the streamed records in
    // order; a plain file counted in slices of a few bytes gives the same.
    std::unique_ptr<Kind> digested;
    FUZZ_CHECK(fuzz::guarded([&] { digested = std::make_unique<Kind>(path, 1, NameDigest::take); }));
    uint64_t digest = 0;
    FUZZ_CHECK(digested->names_digest(digest) && digested->get_nb_reads() == nb_reads);
    if (all.size() == nb_reads) {
        using namespace names_digest;
        uint64_t sum = 0, power = 1;
        for (const Read& r : all) {
            sum = add(sum, mul(element(hash_name(mate_name(r.data)), false), power));
            power = mul(power, kBase);
        }
        FUZZ_CHECK(sum == digest);
    }
    if constexpr (!kCompressed) {
        uint64_t records = 0, sliced = 0;
        if constexpr (kFastq) {
            FastqBreak fault;
            FUZZ_CHECK(count_fastq_records(path, 1, records, fault, &sliced, 5) == SliceCount::counted);
        } else {
            FUZZ_CHECK(count_fasta_records(path, 1, records, sliced, 5));
        }
        FUZZ_CHECK(records == nb_reads && sliced == digest);
    }
    digested.reset();

    check_verdicts<Kind>(path, nb_reads, all);

    file->rewind();
    std::vector<Read> again;
    FUZZ_CHECK(fuzz::guarded([&] { again = stream(*file); }));
    FUZZ_CHECK(same(all, again));

    // The restriction: random bits over the records.
    fuzz::Generator gen(content);
    BooleanVector restriction;
    restriction.init_all_true(nb_reads);
    const unsigned how = (control >> 1) & 3;
    for (uint64_t i = 0; i < nb_reads; ++i)
        if (how == 3 || gen.next() % 3 == 0) restriction.clear_bit(i);

    ReadFile* restricted = file.get();
    std::unique_ptr<Kind> loaded;
    if (how == 0) {
        file->apply_bv(restriction);
        file->rewind();
    } else {
        const std::string bv_path = fuzz::temp_path("in.bv");
        restriction.comment = "restriction";
        if (how == 2) {
            // One bit more than the file has records.
            BooleanVector wrong;
            wrong.init_all_true(nb_reads + 1);
            wrong.print(bv_path);
            std::string message;
            FUZZ_CHECK(!fuzz::guarded([&] { loaded = std::make_unique<Kind>(path, bv_path, 1); }, &message));
            FUZZ_CHECK(message == "Number of reads in " + path + " and boolean vector size are not equal -> quit\n");
            file->apply_bv(restriction);
            file->rewind();
        } else {
            restriction.print(bv_path);
            FUZZ_CHECK(fuzz::guarded([&] { loaded = std::make_unique<Kind>(path, bv_path, 1); }));
            FUZZ_CHECK(loaded->get_bv().comment == "restriction");
            restricted = loaded.get();
        }
    }
    FUZZ_CHECK(restricted->nb_valid_reads() == restriction.nb_set_bits());

    std::vector<Read> expected;
    for (const Read& r : all)
        if (restriction.test_bit(r.pos)) expected.push_back(r);
    std::vector<Read> got;
    FUZZ_CHECK(fuzz::guarded([&] { got = stream(*restricted); }));
    FUZZ_CHECK(same(got, expected));

    // Saving: exactly the data of the valid records, in order.
    const std::string saved = fuzz::temp_dir() + "/in_in_B" + kExtension;
    std::string message;
    if (!fuzz::guarded([&] { restricted->save(fuzz::temp_dir(), "B", SaveSettings{}); }, &message)) {
        std::fprintf(stderr, "save failed: %s", message.c_str());
        FUZZ_CHECK(false);
    }
    std::string text;
    for (const Read& r : expected) text += r.data;
    FUZZ_CHECK((kCompressed ? fuzz::read_gzip_file(saved) : fuzz::read_file(saved)) == text);

    // The saved file reads back to the same sequences.
    std::unique_ptr<Kind> reread;
    FUZZ_CHECK(fuzz::guarded([&] { reread = std::make_unique<Kind>(saved, 1); }));
    std::vector<Read> back;
    FUZZ_CHECK(fuzz::guarded([&] { back = stream(*reread); }));
    FUZZ_CHECK(back.size() == expected.size());
    for (size_t i = 0; i < back.size(); ++i) FUZZ_CHECK(back[i].seq == expected[i].seq);
    return 0;
}
