#include "file_manager.h"

#include "base.h"
#include "seqfile.h"

#include <algorithm>
#include <cstdio>
#include <new>

void FileManager::record_file(const std::string& path, std::unique_ptr<ReadFile> file, bool with_bv) {
    files_.push_back(std::move(file));
    paths_.push_back(path);
    // The two forms differ on purpose: only files added without a vector file
    // are separated by "-".
    if (!with_bv && !name_.empty()) name_ += '-';
    name_ += base_name(path);
    if (current_ < 0) current_ = 0;
    // Growth moves the existing vectors (noexcept move constructor), so only
    // the new entry is allocated; its copy has an empty comment.
    vectors_.emplace_back(files_.back()->get_bv());
    vectors_.back().reset_all_false();
}

void FileManager::add_opened(const std::string& path, std::unique_ptr<ReadFile> file) {
    record_file(path, std::move(file), false);
}

namespace {

// Every input is used or the run stops: a file that cannot be opened or
// recognised ends it here, before any work, with the cause.
OpenedFile open_input(const InputFile& input, bool with_bv, unsigned threads, NameDigest names,
                      const ReadJudge* judge = nullptr) {
    OpenedFile opened;
    opened.path = input.path;
    opened.with_bv = with_bv;
    const FileProbe probe = probe_sequence_file(input.path);
    if (probe.outcome == FileProbe::refused) die(input.path + ": " + probe.cause + "\n");
    opened.file = with_bv ? open_sequence_file(input.path, probe, input.bv_path, threads, names, judge)
                          : open_sequence_file(input.path, probe, threads, names, judge);
    return opened;
}

}  // namespace

void FileManager::add_opened(OpenedFile&& opened) {
    if (opened.file == nullptr) die(opened.failure);
    record_file(opened.path, std::move(opened.file), opened.with_bv);
}

void FileManager::addFile(const std::string& path) {
    add_opened(open_input({path, ""}, false, reading_threads_, names_to_digest()));
}

void FileManager::addFile(const std::string& path, const std::string& bvpath) {
    add_opened(open_input({path, bvpath}, true, reading_threads_, names_to_digest()));
}

OrderedOpen::OrderedOpen(std::vector<InputFile> files, unsigned parallel, unsigned threads, NameDigest names,
                         const ReadJudge* judge)
    : files_(std::move(files)), threads_(threads), names_(names), judge_(judge), slots_(files_.size()) {
    if (parallel < 2) return;
    const size_t workers = std::min<size_t>(parallel, files_.size());
    // Threads the system refuses leave the opening to those there are; with
    // none, take opens every file.
    for (size_t i = 0; i < workers; ++i)
        if (!start_thread(workers_, [this] { work(); })) break;
}

OrderedOpen::~OrderedOpen() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    for (std::thread& t : workers_) t.join();
}

// A failure comes back as the message die would write: it is met in turn.
void OrderedOpen::open_slot(size_t i) {
    Slot& slot = slots_[i];
    const InputFile& input = files_[i];
    try {
        const FailuresReturned returned;
        try {
            slot.opened = open_input(input, !input.bv_path.empty(), threads_, names_, judge_);
        } catch (const FatalError& failure) {
            slot.opened.path = input.path;
            slot.opened.file.reset();
            slot.opened.failure = failure.message;
        }
    } catch (const std::bad_alloc&) {
        slot.out_of_memory = true;
    }
}

void OrderedOpen::work() {
    for (;;) {
        size_t i;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || next_opened_ == files_.size()) return;
            i = next_opened_++;
        }
        open_slot(i);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[i].done = true;
        }
        done_.notify_all();
    }
}

OpenedFile OrderedOpen::take() {
    const size_t i = next_taken_++;
    if (workers_.empty()) {
        open_slot(i);
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return slots_[i].done; });
    }
    if (slots_[i].out_of_memory) throw std::bad_alloc();
    return std::move(slots_[i].opened);
}

std::string& FileManager::end_of_stream() {
    empty_read_.clear();  // a caller may have written into it
    return empty_read_;
}

bool FileManager::stream_past_end() const {
    return current_ < 0 || static_cast<size_t>(current_) >= files_.size();
}

std::string& FileManager::next_of_current() {
    std::string& r = files_[static_cast<size_t>(current_)]->get_next_read();
    // The read just taken is dropped once the file has given max_reads_. The
    // test also guards the first read of each next file: it never fires there
    // when max_reads_ >= 1 (the count is 0), and with max_reads_ 0 it makes
    // every file deliver nothing.
    if (reads_from_current_ >= max_reads_) r.clear();
    return r;
}

std::string& FileManager::get_next_read() {
    if (stream_past_end()) return end_of_stream();
    std::string* r = &next_of_current();
    while (r->empty()) {
        // The file's part of this stream has ended: what it gave must all
        // come from the file that was opened (a change after the last rewind
        // would otherwise go unseen, after the last pass above all).
        files_[static_cast<size_t>(current_)]->check_unchanged();
        ++current_;
        reads_from_current_ = 0;
        if (stream_past_end()) return end_of_stream();
        r = &next_of_current();
    }
    ++reads_from_current_;
    count_streamed();
    return *r;
}

void FileManager::rewind() {
    current_ = 0;
    reads_from_current_ = 0;
    reads_streamed_ = 0;
    for (auto& file : files_) file->rewind();
}

uint64_t FileManager::nb_valid_reads() const {
    uint64_t total = 0;
    for (const auto& file : files_) total += file->nb_valid_reads();
    return total;
}

void FileManager::apply_marks() {
    for (size_t i = 0; i < files_.size(); ++i) {
        files_[i]->apply_bv(vectors_[i]);
        vectors_[i].reset_all_false();
    }
}

bool FileManager::mark_by_verdicts(const ReadJudge& judge, uint64_t& passed) {
    passed = 0;
    for (const auto& file : files_)
        if (file->verdicts() == nullptr || &file->verdicts()->judge() != &judge) return false;
    // The stream's order and cap: file after file, at most max_reads_ of each.
    for (size_t i = 0; i < files_.size(); ++i) {
        uint64_t passed_here = 0;
        add_streamed(files_[i]->mark_by_verdicts(vectors_[i], max_reads_, passed_here));
        passed += passed_here;
    }
    return true;
}

void FileManager::keep_marked() {
    combine_mates();
    apply_marks();
    rewind();
}

std::vector<uint64_t> FileManager::end_pass(const PassEnd& end) {
    combine_mates();
    if (end.on_final) end.on_final(*this);
    std::vector<uint64_t> marked;
    for (size_t i = 0; i < files_.size(); ++i) {
        vectors_[i].comment = files_[i]->get_fname() + " in " + end.other_name;
        vectors_[i].print(bv_path(i, end.folder, end.other_name), end.batch);
        marked.push_back(vectors_[i].nb_set_bits());
    }
    if (end.narrow) {
        apply_marks();
        rewind();
    }
    return marked;
}

namespace {

// The numbers of a sample: splitmix64 (Steele, Lea and Flood), a fixed and
// well-mixed sequence for every seed.
class SampleNumbers {
public:
    explicit SampleNumbers(uint64_t seed) : state_(seed) {}
    // A number from 0 to below n (n > 0): the high word of the 128-bit
    // product, off uniform by at most n / 2^64.
    uint64_t below(uint64_t n) {
        state_ += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return static_cast<uint64_t>((static_cast<unsigned __int128>(z) * n) >> 64);
    }

private:
    uint64_t state_;
};

}  // namespace

uint64_t FileManager::sample(uint64_t reads, uint64_t seed) {
    const size_t step = mates_ == MateRule::none ? 1 : 2;
    const uint64_t wanted = reads / step;
    uint64_t left = 0;  // units not yet passed over
    for (size_t i = 0; i < files_.size(); i += step) left += files_[i]->nb_valid_reads();
    if (left <= wanted) return nb_valid_reads();
    // Selection sampling (Knuth's algorithm S): each unit is taken with the
    // chance (still wanted) / (still to come), which gives exactly `wanted`
    // units, each set of them equally likely.
    SampleNumbers numbers(seed);
    uint64_t still = wanted;
    for (size_t i = 0; i < files_.size() && still > 0; i += step) {
        const BooleanVector& valid = files_[i]->get_bv();
        for (uint64_t r = 0; r < valid.size && still > 0; ++r) {
            if (!valid.test_bit(r)) continue;
            if (numbers.below(left--) < still) {
                --still;
                for (size_t m = i; m < i + step; ++m) vectors_[m].set_bit(r);
            }
        }
    }
    keep_marked();
    return nb_valid_reads();
}

std::vector<BooleanVector> FileManager::valid_reads() const {
    std::vector<BooleanVector> valid;
    for (const auto& file : files_) valid.push_back(file->get_bv());
    return valid;
}

void FileManager::restore_valid_reads(const std::vector<BooleanVector>& valid) {
    for (size_t i = 0; i < files_.size(); ++i) files_[i]->apply_bv(valid[i]);
    rewind();
}

std::string FileManager::bv_path(size_t i, const std::string& folder, const std::string& other_name) const {
    return result_path(folder, files_[i]->get_fname(), other_name, ".bv");
}

void FileManager::combine_mates() {
    if (mates_ == MateRule::none) return;
    for (size_t i = 0; i + 1 < vectors_.size(); i += 2) {
        BooleanVector& first = vectors_[i];
        BooleanVector& second = vectors_[i + 1];
        // check_mates made the sizes equal; the byte count follows the size.
        const uint64_t n = std::min(first.nb_bytes, second.nb_bytes);
        unsigned char* x = first.boolean_vector;
        unsigned char* y = second.boolean_vector;
        if (mates_ == MateRule::either) {
            for (uint64_t b = 0; b < n; ++b) x[b] = y[b] = static_cast<unsigned char>(x[b] | y[b]);
        } else {
            for (uint64_t b = 0; b < n; ++b) x[b] = y[b] = static_cast<unsigned char>(x[b] & y[b]);
        }
    }
}

namespace {

[[noreturn]] void mates_differ(const std::string& one, const std::string& two, uint64_t record,
                               const std::string& what) {
    die("Error, mates " + one + " and " + two + " differ at record " + std::to_string(record + 1) + ": " + what +
        " (the files of a set pair up in path order, 1st with 2nd, 3rd with 4th, ...)\n");
}

// A second reader of file with its valid reads: its saving copy, or for a
// kind that makes none (the compressed ones) the file opened anew, which
// counts it once more.
std::unique_ptr<ReadFile> second_reader(const ReadFile& file) {
    std::unique_ptr<ReadFile> copy = file.saving_copy();
    if (copy != nullptr) return copy;
    const FileProbe probe = probe_sequence_file(file.get_fname());
    if (probe.outcome == FileProbe::refused) die(file.get_fname() + ": " + probe.cause + "\n");
    copy = open_sequence_file(file.get_fname(), probe, 2);
    copy->apply_bv(file.get_bv());
    return copy;
}

// Reads the two files of a pair side by side, through second readers of
// each, and compares the names of their valid records one by one.
void check_mate_names(const ReadFile& first, const ReadFile& second, const std::string& one,
                      const std::string& two) {
    const std::unique_ptr<ReadFile> x = second_reader(first), y = second_reader(second);
    if (x->get_nb_reads() != first.get_nb_reads() || y->get_nb_reads() != second.get_nb_reads())
        die("Error, mates " + one + " and " + two + " changed while their read names were compared\n");
    for (;;) {
        const bool x_read = !x->get_next_read().empty();
        const bool y_read = !y->get_next_read().empty();
        if (!x_read && !y_read) return;
        const uint64_t at = x_read && y_read ? std::min(x->get_read_pos(), y->get_read_pos())
                                             : x_read ? x->get_read_pos() : y->get_read_pos();
        if (x_read != y_read || x->get_read_pos() != y->get_read_pos())
            mates_differ(one, two, at, "a read in one file, none in the other");
        const std::string_view name_x = mate_name(x->get_data()), name_y = mate_name(y->get_data());
        if (name_x != name_y)
            mates_differ(one, two, at,
                         "read names '" + std::string(name_x) + "' and '" + std::string(name_y) + "'");
    }
}

// True when the digests taken at open say that the two files carry the
// same names, record by record (a false agreement has a chance of about
// 2^-60); false when they differ or a file took none.
bool same_digested_names(const ReadFile& first, const ReadFile& second) {
    uint64_t x = 0, y = 0;
    return first.names_digest(x) && second.names_digest(y) && x == y;
}

bool same_valid_reads(const BooleanVector& x, const BooleanVector& y) {
    for (uint64_t i = 0; i < x.size; ++i)
        if (x.test_bit(i) != y.test_bit(i)) return false;
    return true;
}

}  // namespace

void FileManager::check_mates(const char* set_label) const {
    if (mates_ == MateRule::none) return;
    if (paths_.size() % 2 != 0) {
        std::string list;
        for (const auto& path : paths_) list += (list.empty() ? "" : ", ") + path;
        die(std::string("Error, --mates needs an even number of files in read set ") + set_label + ", not " +
            std::to_string(paths_.size()) + ": " + list + "\n");
    }
    for (size_t i = 0; i + 1 < files_.size(); i += 2) {
        const std::string& one = paths_[i];
        const std::string& two = paths_[i + 1];
        const uint64_t n1 = files_[i]->get_nb_reads();
        const uint64_t n2 = files_[i + 1]->get_nb_reads();
        if (n1 != n2)
            die("Error, mates " + one + " and " + two + " hold " + std::to_string(n1) + " and " +
                std::to_string(n2) + " records\n");
        if (!same_valid_reads(files_[i]->get_bv(), files_[i + 1]->get_bv()))
            die("Error, mates " + one + " and " + two + " have different valid reads in their boolean vector files\n");
        if (!mate_names_checked_ && !same_digested_names(*files_[i], *files_[i + 1]))
            check_mate_names(*files_[i], *files_[i + 1], one, two);
    }
    mate_names_checked_ = true;
}
