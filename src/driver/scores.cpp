/*
 * Builds the table of scores as one string, with the header even when there are no rows, and hands
 * it to write_text_result, which deals with the path, the batch and failures.
 */
#include "scores.h"

#include "summary.h"

std::string scores_tsv(const std::vector<ScoreRow>& rows) {
    std::string text = "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n";
    for (const ScoreRow& r : rows) {
        text += r.set_a + "\t" + r.set_b + "\t" + r.score + "\t" + std::to_string(r.valid_a) + "\t" +
                std::to_string(r.kept_a) + "\t" + std::to_string(r.valid_b) + "\t" + std::to_string(r.kept_b) + "\n";
    }
    return text;
}

void write_scores(const std::string& path, const std::vector<ScoreRow>& rows, ResultBatch* batch) {
    write_text_result(path, scores_tsv(rows), "scores", batch);
}
