#include "chance_check.h"

#include "base.h"
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

uint64_t streamed_by_a_pass(const FileManager& set, const RunSettings& s) {
    uint64_t total = 0;
    for (size_t i = 0; i < set.nb_files(); ++i) {
        const uint64_t valid = set.file(i).nb_valid_reads();
        total += s.max_reads ? std::min(valid, *s.max_reads) : valid;
    }
    return total;
}

namespace {

uint64_t batch_limit(const RunSettings& s, int k) { return s.batch_kmers ? *s.batch_kmers : max_kmers_for_k(k); }

// The median length of the sampled reads (0 without any).
uint64_t median_length(const Sample& sample) {
    if (sample.lengths.empty()) return 0;
    std::vector<uint64_t> lengths = sample.lengths;
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>((lengths.size() - 1) / 2),
                     lengths.end());
    return lengths[(lengths.size() - 1) / 2];
}

// The reads the passes of a pair stream: --depth samples each set down to
// N after the filter, --depth smaller both down to the smaller set.
void at_depth(const RunSettings& s, PairChance& p) {
    if (s.depth_smaller) p.reads_a = p.reads_b = std::min(p.reads_a, p.reads_b);
    if (s.depth != 0) {
        p.reads_a = std::min(p.reads_a, s.depth);
        p.reads_b = std::min(p.reads_b, s.depth);
    }
}

// A first look models every kFirstLookStride-th sampled read of each set
// (each file of a set in its share), a quarter of the work. A prediction
// under kChanceLimit / kFirstLookMargin is taken as it is: the whole sample
// moves such a figure by some percent (bench/RESULTS.md), never to the limit,
// and most runs that go on are there. Any other is made from the whole
// sample, so that a warning, a refusal and the advice give its figures.
constexpr size_t kFirstLookStride = 4;
constexpr double kFirstLookMargin = 4;

template <class T>
std::vector<T> every_nth(const std::vector<T>& v, size_t n) {
    std::vector<T> out;
    out.reserve(v.size() / n + 1);
    for (size_t i = 0; i < v.size(); i += n) out.push_back(v[i]);
    return out;
}

ChancePrediction predict_enough(const ChanceInputs& in) {
    const size_t n = kFirstLookStride;
    const ChanceInputs first{every_nth(in.sample_a, n), every_nth(in.sample_b, n), in.reads_a, in.reads_b,
                             in.k,                      in.min_hits,                in.batch_kmers, in.threads,
                             every_nth(in.lengths_a, n), every_nth(in.lengths_b, n)};
    const ChancePrediction p = predict_chance(first);
    if (p.score < kChanceLimit / kFirstLookMargin) return p;
    return predict_chance(in);
}

struct Samples {
    Sample a;
    std::vector<Sample> b;  // one per pair checked
};

// What the prediction of pair p (of sample b) is made from, with k and batch limit.
ChanceInputs inputs_of(const RunSettings& s, const Sample& a, const Sample& b, const PairChance& p, int k,
                       uint64_t batch) {
    return {a.reads, b.reads, p.reads_a, p.reads_b, k, s.min_hits, batch, threads_of(s), a.lengths, b.lengths};
}

// The highest prediction over the pairs with k and batch limit.
double worst_score(const RunSettings& s, const Samples& samples, const ChanceCheck& c, int k, uint64_t batch) {
    double worst = 0;
    for (size_t i = 0; i < c.pairs.size(); ++i)
        worst = std::max(worst, predict_enough(inputs_of(s, samples.a, samples.b[i], c.pairs[i], k, batch)).score);
    return worst;
}

// The smallest k above s.k that brings every pair under the limit while the
// reads still hold t k-mers of it; failing that, the largest such k with the
// largest batch limit (halved from its default) that does.
ChanceAdvice advise(const RunSettings& s, const Samples& samples, const ChanceCheck& c) {
    ChanceAdvice advice;
    uint64_t shortest = median_length(samples.a);
    for (const auto& b : samples.b) shortest = std::min(shortest, median_length(b));
    const uint64_t t = static_cast<uint64_t>(s.min_hits);
    int largest = s.k;
    for (int k = s.k + 1; k <= kLargestSuggestedK && t * static_cast<uint64_t>(k) <= shortest; ++k) {
        largest = k;
        if (worst_score(s, samples, c, k, batch_limit(s, k)) <= kChanceLimit) {
            advice.k = k;
            return advice;
        }
    }
    // The whole set in one batch (--batch-kmers 0): from k's default down.
    uint64_t batch = batch_limit(s, largest);
    if (batch == 0) batch = max_kmers_for_k(largest);
    for (; batch >= 1024; batch /= 2) {
        if (worst_score(s, samples, c, largest, batch) <= kChanceLimit) {
            advice.k = largest;
            advice.batch_kmers = batch;
            return advice;
        }
    }
    return advice;
}

std::string points(double score) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", score);
    return text;
}

// "{b} against {a} ... (k, t, sizes)": what the prediction is about.
std::string what_of(const RunSettings& s, const PairChance& p) {
    char sizes[160];
    std::snprintf(sizes, sizeof sizes, "%" PRIu64 " and %" PRIu64 " reads, k %d, t %d", p.reads_b, p.reads_a, s.k,
                  s.min_hits);
    return "the score of {" + p.list_b + "} against {" + p.list_a + "} (" + sizes + ")";
}

std::string advice_text(const ChanceAdvice& a) {
    if (a.batch_kmers) return "-k " + std::to_string(*a.k) + " --batch-kmers " + std::to_string(*a.batch_kmers);
    if (a.k) return "-k " + std::to_string(*a.k);
    return "";
}

std::string remedy(const RunSettings& s, const ChanceAdvice& a) {
    if (!a.k)
        return "no k up to " + std::to_string(kLargestSuggestedK) + " with t " + std::to_string(s.min_hits) +
               " brings it under 1 point for these reads: compare fewer reads (--depth)";
    return advice_text(a) + " brings it under " + points(kChanceLimit) + " point for these reads";
}

}  // namespace

Sample sample_reads(FileManager& set, const ReadFilter& rule, uint64_t max_reads) {
    Sample sample;
    const size_t files = set.nb_files();
    if (files == 0) return sample;
    const size_t each = std::max<size_t>(1, kChanceSampleReads / files);
    const size_t bases_each = std::max<size_t>(1, kChanceSampleBases / files);
    const uint64_t streamed = std::min<uint64_t>(4 * each, max_reads);
    for (size_t i = 0; i < files; ++i) {
        ReadFile& file = set.file(i);
        size_t taken = 0, bases = 0;
        // At most `each` reads of the file kept, from at most four times as
        // many read (a file of reads the filter drops is not read whole),
        // and from none beyond the reads a pass streams of it (-m).
        for (uint64_t seen = 0; taken < each && bases < bases_each && seen < streamed; ++seen) {
            const std::string& r = file.get_next_read();
            if (r.empty()) break;
            if (rule.judge(r) != ReadJudge::pass) continue;
            sample.reads.push_back(r.substr(0, kLongestSampled));
            sample.lengths.push_back(r.size());
            bases += sample.reads.back().size();
            ++taken;
        }
        file.rewind();
    }
    return sample;
}

ChanceCheck check_chance(const RunSettings& s, FileManager& a, const std::vector<FileManager*>& sets_b,
                         const ReadFilter& rule) {
    ChanceCheck c;
    Samples samples;
    const uint64_t max_reads = s.max_reads.value_or(UINT64_MAX);
    samples.a = sample_reads(a, rule, max_reads);
    const uint64_t batch = batch_limit(s, s.k);
    double worst = -1;
    for (FileManager* b : sets_b) {
        if (b == nullptr) continue;
        samples.b.push_back(sample_reads(*b, rule, max_reads));
        PairChance p{report::list_of(a), report::list_of(*b), streamed_by_a_pass(a, s), streamed_by_a_pass(*b, s), {}};
        at_depth(s, p);
        p.prediction = predict_enough(inputs_of(s, samples.a, samples.b.back(), p, s.k, batch));
        if (p.prediction.score > worst) {
            worst = p.prediction.score;
            c.worst = c.pairs.size();
        }
        c.pairs.push_back(std::move(p));
    }
    c.over = worst > kChanceLimit;
    c.refused = worst > kRefusalLimit;
    if (c.over) c.advice = advise(s, samples, c);
    return c;
}

std::string chance_refusal(const RunSettings& s, const ChanceCheck& c) {
    const PairChance& p = c.pairs[c.worst];
    return "Error, " + what_of(s, p) + " is predicted to hold " + points(p.prediction.score) +
           " points of chance matches, over the limit of " + points(kRefusalLimit) +
           " (sets of this composition that share nothing would score that): " + remedy(s, c.advice) +
           ", or give --run-anyway to run all the same\n";
}

std::string chance_warning(const RunSettings& s, const ChanceCheck& c) {
    const PairChance& p = c.pairs[c.worst];
    return "Warning: " + what_of(s, p) + " may hold " + points(p.prediction.score) +
           " points of chance matches" + (c.refused ? " (run anyway)" : "") + ": " + remedy(s, c.advice) + "\n";
}

std::string chance_under(const RunSettings& s, const ChanceCheck& c) {
    if (c.pairs.empty()) return "No set to predict chance matches for\n";
    const PairChance& p = c.pairs[c.worst];
    return "Chance matches predicted: " + points(p.prediction.score) + " points of " + what_of(s, p) +
           ", under the limit of " + points(kChanceLimit) + "\n";
}

std::string chance_json(const RunSettings& s, const ChanceCheck& c, const char* refusal) {
    Json pairs = Json::array();
    for (const PairChance& p : c.pairs)
        pairs.push_back({{"set_a", p.list_a},
                         {"set_b", p.list_b},
                         {"reads_a", p.reads_a},
                         {"reads_b", p.reads_b},
                         {"predicted_score", p.prediction.score},
                         {"pass_share", {p.prediction.pass_share[0], p.prediction.pass_share[1], p.prediction.pass_share[2]}}});
    const double worst = c.pairs.empty() ? 0 : c.pairs[c.worst].prediction.score;
    Json out = {{"predicted_score", worst},
                {"limit", kRefusalLimit},
                {"over", c.refused},
                {"warned", c.over},
                {"k", s.k},
                {"min_hits", s.min_hits},
                {"batch_kmers", batch_limit(s, s.k)},
                {"suggested_k", c.over ? (c.advice.k ? Json(*c.advice.k) : Json(nullptr)) : Json(s.k)},
                {"suggested_batch_kmers", c.over && c.advice.batch_kmers ? Json(*c.advice.batch_kmers) : Json(nullptr)},
                {"pairs", pairs},
                {"refusal", refusal != nullptr ? Json(refusal) : Json(nullptr)}};
    return out.dump() + "\n";
}
