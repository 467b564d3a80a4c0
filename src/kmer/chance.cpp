// Chance matches predicted from the composition of sampled reads (kmer.h).
#include "kmer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The bit a byte gives to each plane, as the scan encodes it: bit p of the
// result is plane p's (N is handled apart, by its caller).
unsigned plane_bits(char byte) {
    switch (byte | 0x20) {
        case 'c': return 0b1110;  // planes 1, 2, 3
        case 'g': return 0b1101;  // planes 0, 2, 3
        case 't': return 0b1011;  // planes 0, 1, 3
        default: return 0;        // A and every other byte
    }
}

bool is_n(char byte) { return (byte | 0x20) == 'n'; }

std::string reverse_complement(std::string_view read) {
    std::string out(read.rbegin(), read.rend());
    for (char& c : out) {
        switch (c | 0x20) {
            case 'a': c = 'T'; break;
            case 'c': c = 'G'; break;
            case 'g': c = 'C'; break;
            case 'n': c = 'N'; break;
            default: c = 'A'; break;  // T, and every byte the scan takes as A
        }
    }
    return out;
}

// The order of the chain of each plane: a bit is predicted from the eight
// bits before it (256 contexts, some thousand bases each in a sample of a
// few hundred thousand).
constexpr unsigned kOrder = 8;

// A sampled read and its weight in the set it stands for: 1, or for the
// reads a pass kept, its chance of being kept. A read cut when it was
// sampled stands for `stretch` times its windows (windows in all).
struct ModelledRead {
    std::string bytes;
    double weight = 1;
    double windows = 0;
    double stretch = 1;
};

}  // namespace

// A Markov chain of order m = min(kOrder, k - 1) over each plane's bits,
// fitted on the windows of weighted reads: the probability that a window
// of the set has plane value v in plane p is that of its first m bits (their
// share among all m-bit runs) times that of each later bit given the m
// before it. Planes are modelled one at a time: the bitmap tests them one at
// a time.
class PlaneChains {
public:
    PlaneChains(const std::vector<ModelledRead>& reads, int k) : order_(std::min<unsigned>(kOrder, k - 1)) {
        const size_t contexts = size_t{1} << order_;
        std::vector<double> start(4 * contexts, 0.5), next(4 * contexts * 2, 0.5);
        for (const ModelledRead& r : reads) {
            unsigned run = 0;
            uint64_t history[4] = {0, 0, 0, 0};
            const uint64_t mask = contexts - 1;
            for (const char c : r.bytes) {
                if (is_n(c)) {
                    run = 0;
                    continue;
                }
                const unsigned bits = plane_bits(c);
                for (unsigned p = 0; p < 4; ++p) {
                    const unsigned b = (bits >> p) & 1;
                    if (run >= order_) next[(p * contexts + (history[p] & mask)) * 2 + b] += r.weight;
                    history[p] = (history[p] << 1) | b;
                    if (run + 1 >= order_) start[p * contexts + (history[p] & mask)] += r.weight;
                }
                ++run;
            }
        }
        start_.resize(start.size());
        next_.resize(next.size());
        next_chance_.resize(next.size());
        for (unsigned p = 0; p < 4; ++p) {
            double total = 0;
            for (size_t c = 0; c < contexts; ++c) total += start[p * contexts + c];
            for (size_t c = 0; c < contexts; ++c) {
                start_[p * contexts + c] = std::log(start[p * contexts + c] / total);
                const double* n = &next[(p * contexts + c) * 2];
                for (unsigned b = 0; b < 2; ++b) {
                    next_chance_[(p * contexts + c) * 2 + b] = n[b] / (n[0] + n[1]);
                    next_[(p * contexts + c) * 2 + b] = std::log(n[b] / (n[0] + n[1]));
                }
            }
        }
    }

    // log P(plane value) of every complete window of read, plane by plane:
    // out[p][j] for the window that ends at ends[j]; and last[p][j], the
    // probability (not its log) of its last bit given the m bits before it.
    void window_logs(std::string_view read, int k, std::vector<size_t>& ends, std::vector<double> out[4],
                     std::vector<double> last[4], std::vector<double> sums[4], std::vector<double> starts[4]) const {
        const size_t contexts = size_t{1} << order_;
        const uint64_t mask = contexts - 1;
        ends.clear();
        for (unsigned p = 0; p < 4; ++p) {
            out[p].clear();
            last[p].clear();
        }
        // Per plane: the running sum of the conditional terms from the start
        // of the stretch free of N, and those sums at each base, to take a
        // window's part as a difference (sums), and the log probability of
        // the m-bit run that ends at each base (starts).
        for (unsigned p = 0; p < 4; ++p) {
            sums[p].assign(read.size() + 1, 0);
            starts[p].assign(read.size() + 1, 0);
        }
        uint64_t history[4] = {0, 0, 0, 0};
        double last_bit[4] = {1, 1, 1, 1};
        unsigned run = 0;
        const unsigned kk = static_cast<unsigned>(k);
        for (size_t i = 0; i < read.size(); ++i) {
            if (is_n(read[i])) {
                run = 0;
                for (unsigned p = 0; p < 4; ++p) sums[p][i + 1] = sums[p][i];
                continue;
            }
            const unsigned bits = plane_bits(read[i]);
            for (unsigned p = 0; p < 4; ++p) {
                const unsigned b = (bits >> p) & 1;
                const size_t at = (p * contexts + (history[p] & mask)) * 2 + b;
                const double term = run >= order_ ? next_[at] : 0;
                last_bit[p] = run >= order_ ? next_chance_[at] : 1;
                sums[p][i + 1] = sums[p][i] + term;
                history[p] = (history[p] << 1) | b;
                // The m-bit run ending here, as the first bits of a window
                // that starts m - 1 bases back.
                if (run + 1 >= order_) starts[p][i + 1] = start_[p * contexts + (history[p] & mask)];
            }
            ++run;
            if (run < kk) continue;
            // The window of bytes [i + 1 - k, i]: its first m bits end at
            // byte i + 1 - k + m - 1; its later bits are the terms after.
            const size_t first_end = i + 1 - kk + order_;
            ends.push_back(i + 1);
            for (unsigned p = 0; p < 4; ++p) {
                out[p].push_back(starts[p][first_end] + sums[p][i + 1] - sums[p][first_end]);
                last[p].push_back(last_bit[p]);
            }
        }
    }

private:
    unsigned order_;
    std::vector<double> start_;  // [plane][context]
    std::vector<double> next_;   // [plane][context][bit]
    std::vector<double> next_chance_;  // the same, not in logs
};

namespace {

// P(a scan of one strand has min_hits hits). The window ending at ends[j]
// tests present with chance q[j]; when the window before it was tested and
// missed, with chance after_miss[j] (neighbouring windows are not
// independent: see pass_found). After a hit the next one must end k bytes
// later (kmer.h, query_strand), and the window the scan takes up there
// follows no tested one.
double strand_found(const std::vector<size_t>& ends, const std::vector<double>& q,
                    const std::vector<double>& after_miss, int k, int min_hits, std::vector<double>& reach) {
    if (ends.empty()) return 0;
    const size_t t = static_cast<size_t>(min_hits < 1 ? 1 : min_hits);
    const size_t last = ends.back();
    // reach[(e * t + h) * 2 + m]: the scan is at end e (allowed to hit) with
    // h hits, m = 1 when the window ending at e - 1 was tested and missed.
    reach.assign((last + static_cast<size_t>(k) + 2) * t * 2, 0);
    reach[ends.front() * t * 2] = 1;
    double found = 0;
    size_t j = 0;
    for (size_t e = ends.front(); e <= last; ++e) {
        while (j < ends.size() && ends[j] < e) ++j;
        const bool window = j < ends.size() && ends[j] == e;
        for (size_t h = 0; h < t; ++h) {
            for (size_t m = 0; m < 2; ++m) {
                const double at = reach[(e * t + h) * 2 + m];
                if (at == 0) continue;
                if (!window) {
                    reach[((e + 1) * t + h) * 2] += at;
                    continue;
                }
                const double hit = at * (m == 1 ? after_miss[j] : q[j]);
                reach[((e + 1) * t + h) * 2 + 1] += at - hit;
                if (h + 1 >= t)
                    found += hit;
                else
                    reach[((e + static_cast<size_t>(k)) * t + h + 1) * 2] += hit;
            }
        }
    }
    return std::min(1.0, found);
}

// 1 - exp(-x): its series where x is small (most windows of a sparse index),
// which is exact to double precision there and much cheaper.
double filled(double x) { return x < 1e-4 ? x * (1 - x * 0.5) : -std::expm1(-x); }

// What one thread needs to follow a read, reused from read to read.
struct Scratch {
    std::string reverse;
    std::vector<size_t> ends;
    std::vector<double> logs[4], last[4], sums[4], starts[4];
    std::vector<double> q, after_miss, reach;
};

// A pass: its index (the chains of the indexed set, `windows` windows of
// it in batches of `limit`: `full` full batches and one of `rest`), and the
// chance that a window of the index continues in its read.
struct PassModel {
    const PlaneChains& chains;
    double limit, full, rest;
    double continues;
    int k, min_hits;
};

// The chance of each window of one strand of a read (its windows' log
// probabilities in scratch): q[j] that it tests present in a batch of n
// windows, after_miss[j] the same when the window before it was tested and
// missed. Neighbours are not independent: a set bit of plane value v was set
// by a window of the index, whose next window (with chance `continues`,
// that it does not end its read) sets one of the two values that follow v,
// the one of the searched window's next window with the chain's chance of
// its last bit. So each plane's bit of the next window is set with chance
// 1 - (1 - continues * P(last bit)) (1 - fill), r[j] is their product over
// the planes, and after a miss the window tests present with
// (q[j] - r[j] q[j-1]) / (1 - q[j-1]).
void window_chances(Scratch& w, double n, double continues) {
    const size_t windows = w.ends.size();
    w.q.assign(windows, 1);
    w.after_miss.assign(windows, 1);
    for (size_t j = 0; j < windows; ++j) {
        const bool follows = j > 0 && w.ends[j] == w.ends[j - 1] + 1;
        double r = 1;
        for (unsigned p = 0; p < 4; ++p) {
            const double fill = filled(n * w.logs[p][j]);
            w.q[j] *= fill;
            if (follows) r *= 1 - (1 - continues * w.last[p][j]) * (1 - fill);
        }
        w.after_miss[j] = follows ? std::max(0.0, (w.q[j] - r * w.q[j - 1]) / (1 - w.q[j - 1])) : w.q[j];
    }
}

// The chance that read is found in the pass: on one strand or the other, in
// one batch or another; a read cut when sampled, as if each of its stretch
// lengths were missed on its own.
double read_found(const PassModel& m, const ModelledRead& sampled, Scratch& w) {
    const std::string& read = sampled.bytes;
    double missed = 1;
    for (int s = 0; s < 2; ++s) {
        if (s == 1) w.reverse = reverse_complement(read);
        m.chains.window_logs(s == 0 ? read : w.reverse, m.k, w.ends, w.logs, w.last, w.sums, w.starts);
        for (unsigned p = 0; p < 4; ++p)
            for (double& x : w.logs[p]) x = std::exp(x);
        for (int size = 0; size < 2; ++size) {
            const double batches = size == 0 ? m.full : (m.rest > 0 ? 1 : 0);
            if (batches == 0) continue;
            window_chances(w, size == 0 ? m.limit : m.rest, m.continues);
            missed *= std::pow(1 - strand_found(w.ends, w.q, w.after_miss, m.k, m.min_hits, w.reach), batches);
        }
    }
    return 1 - std::pow(missed, sampled.stretch);
}

// The chance that each searched read is found in a pass whose index holds
// `windows` windows of the chains' set, cut into batches of batch_limit
// (0: one batch); the index's reads hold windows_per_read windows each. The
// reads are shared among `threads` threads, each read's figure its own.
std::vector<double> pass_found(const PlaneChains& chains, const std::vector<ModelledRead>& queried, double windows,
                               double windows_per_read, uint64_t batch_limit, int k, int min_hits, unsigned threads) {
    std::vector<double> found(queried.size(), 0);
    if (windows <= 0) return found;
    const double limit = batch_limit == 0 ? windows : static_cast<double>(batch_limit);
    const double full = std::floor(windows / limit);
    const PassModel m{chains, limit, full, windows - full * limit,
                      windows_per_read > 1 ? 1 - 1 / windows_per_read : 0, k, min_hits};
    // A thread for every 64 reads at most: a thread costs more than a few.
    // A share whose thread cannot be had is followed by the calling thread,
    // and a failure in a thread (memory) is raised in the calling thread.
    const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, queried.size() / 64));
    std::vector<std::exception_ptr> failures(workers);
    const auto share = [&](size_t first) {
        try {
            Scratch w;
            for (size_t r = first; r < queried.size(); r += workers) found[r] = read_found(m, queried[r], w);
        } catch (...) {
            failures[first] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    std::vector<size_t> left;
    pool.reserve(workers);  // before any thread starts: no growing past it
    left.reserve(workers);
    for (size_t t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(share, t);
        } catch (const std::system_error&) {
            left.push_back(t);
        }
    }
    share(0);
    for (const size_t t : left) share(t);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return found;
}

double mean_windows(const std::vector<ModelledRead>& reads) {
    if (reads.empty()) return 0;
    double total = 0, weights = 0;
    for (const ModelledRead& r : reads) {
        total += r.weight * r.windows;
        weights += r.weight;
    }
    return weights > 0 ? total / weights : 0;
}

double mean(const std::vector<double>& v) {
    double total = 0;
    for (const double x : v) total += x;
    return v.empty() ? 0 : total / static_cast<double>(v.size());
}

// The sampled reads that are not repeats, each with its windows: those of
// its length before it was cut (lengths; empty: as sampled).
std::vector<ModelledRead> modelled(const std::vector<std::string>& reads, const std::vector<uint64_t>& lengths,
                                   int k) {
    std::vector<ModelledRead> out;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (tandem_repeat(reads[i])) continue;
        ModelledRead r;
        r.bytes = reads[i];
        const double own = static_cast<double>(count_windows(r.bytes, k));
        const double cut = i < lengths.size() && lengths[i] > r.bytes.size()
                               ? static_cast<double>(lengths[i] - r.bytes.size())
                               : 0;
        r.windows = own + cut;
        r.stretch = own > 0 ? r.windows / own : 1;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<ModelledRead> weighted(std::vector<ModelledRead> reads, const std::vector<double>& weights) {
    for (size_t i = 0; i < reads.size(); ++i) reads[i].weight = weights[i];
    return reads;
}

}  // namespace

bool tandem_repeat(std::string_view read) {
    constexpr unsigned kSpan = 12;
    std::vector<uint32_t> words;
    uint32_t word = 0;
    unsigned run = 0;
    for (const char c : read) {
        if (is_n(c)) {
            run = 0;
            continue;
        }
        const unsigned bits = plane_bits(c);  // planes 0 and 1: the two-bit code
        word = ((word << 2) | (bits & 3)) & ((1u << (2 * kSpan)) - 1);
        if (++run >= kSpan) words.push_back(word);
    }
    if (words.empty()) return false;
    std::sort(words.begin(), words.end());
    const size_t distinct = static_cast<size_t>(std::unique(words.begin(), words.end()) - words.begin());
    return 2 * distinct <= words.size();
}

ChancePrediction predict_chance(const ChanceInputs& in) {
    ChancePrediction p;
    const int k = in.k, t = in.min_hits;
    const std::vector<ModelledRead> a = modelled(in.sample_a, in.lengths_a, k);
    const std::vector<ModelledRead> b = modelled(in.sample_b, in.lengths_b, k);
    if (a.empty() || b.empty() || in.reads_a == 0 || in.reads_b == 0) return p;
    // The reads of each set that are not repeats, in the sample's share.
    const double reads_a =
        static_cast<double>(in.reads_a) * static_cast<double>(a.size()) / static_cast<double>(in.sample_a.size());
    const double reads_b =
        static_cast<double>(in.reads_b) * static_cast<double>(b.size()) / static_cast<double>(in.sample_b.size());

    // Pass 1: B searched in the index of all of A.
    const double per_read_a = mean_windows(a), per_read_b = mean_windows(b);
    const std::vector<double> found1 =
        pass_found(PlaneChains(a, k), b, reads_a * per_read_a, per_read_a, in.batch_kmers, k, t, in.threads);
    p.pass_share[0] = mean(found1);

    // Pass 2: A searched in the reads of B that pass 1 kept, by chance: the
    // sampled reads of B weighted by their chance of being kept.
    const std::vector<ModelledRead> b_kept = weighted(b, found1);
    const double windows2 = reads_b * p.pass_share[0] * mean_windows(b_kept);
    std::vector<double> found2(a.size(), 0);
    if (p.pass_share[0] > 0)
        found2 = pass_found(PlaneChains(b_kept, k), a, windows2, per_read_b, in.batch_kmers, k, t, in.threads);
    p.pass_share[1] = mean(found2);
    p.kept_a = reads_a * p.pass_share[1];

    // Pass 3: B's reads of pass 1 searched in A's reads of pass 2.
    if (p.pass_share[1] > 0) {
        const std::vector<ModelledRead> a_kept = weighted(a, found2);
        const double windows3 = reads_a * p.pass_share[1] * mean_windows(a_kept);
        const std::vector<double> found3 =
            pass_found(PlaneChains(a_kept, k), b, windows3, per_read_a, in.batch_kmers, k, t, in.threads);
        double kept = 0, searched = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            kept += found1[i] * found3[i];
            searched += found1[i];
        }
        p.pass_share[2] = searched > 0 ? kept / searched : 0;
        p.kept_b = reads_b * kept / static_cast<double>(b.size());
    }
    p.score = (p.kept_a + p.kept_b) * 100 / static_cast<double>(in.reads_a + in.reads_b);
    return p;
}
