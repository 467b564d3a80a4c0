"""Gathers the summaries of the pairwise morvane runs into the study's
tables, in steps that the workflow runs as rules of their own:

matrices  from the summaries of every pair:
  matrix.tsv       a header row and a first column of sample names; the cell
                   of two samples holds the score of their run, written like
                   morvane's report (six significant digits), in both cells;
                   the diagonal holds 100
  containment.tsv  the same shape; row X, column Y: the percent of X's valid
                   reads found in Y (X's kept / valid in their pair)
  distance.tsv     1 - score/100, its top left cell empty (the form
                   scikit-bio's DistanceMatrix.read takes)
  distance.phylip  the same distances as a square PHYLIP matrix
  reads.tsv        per sample: files, reads, valid reads and the fewest and
                   most reads it kept in one of its pairs
tree      from matrix.tsv: tree.nwk, the UPGMA tree of the distances (a node
          at half the average distance of the clusters it joins)
multiqc   from matrix.tsv, tree.nwk and reads.tsv: MultiQC custom content

Usage: gather.py RESULTS NAME NAME...  runs every step on
RESULTS/pairs/A/B/summary.json (A the later name); under Snakemake each rule
gives its step (params.step). Each output is written to a temporary name and
renamed, so a file that is there is whole.
"""

import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atomic  # noqa: E402


class GatherError(Exception):
    """A summary that cannot be used, as one line of text."""


def fmt(x):
    """A number as morvane prints its score: six significant digits."""
    return "%.6g" % x


def _count(summary, side):
    """(files, reads, valid after the filter, kept) of one set of a summary, or None."""
    part = summary.get(side) if isinstance(summary, dict) else None
    if not isinstance(part, dict) or not isinstance(part.get("files"), list):
        return None
    values = [f.get("reads") if isinstance(f, dict) else None for f in part["files"]]
    values += [part.get("valid_after_filter"), part.get("kept")]
    if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in values):
        return None
    return len(part["files"]), sum(values[:-2]), values[-2], values[-1]


def read_summary(path, a, b):
    """The score of the pair a (set A), b (set B) and the counts of both sets."""
    try:
        with open(path, encoding="utf-8") as f:
            summary = json.load(f)
    except OSError as e:
        raise GatherError("cannot read the summary of %s and %s: %s" % (a, b, e))
    except ValueError as e:
        raise GatherError("summary %s of %s and %s is not JSON: %s" % (path, a, b, e))
    score = summary.get("score") if isinstance(summary, dict) else None
    if isinstance(score, bool) or not isinstance(score, (int, float)) or not math.isfinite(score):
        raise GatherError("summary %s of %s and %s has no score (%r): no read of either "
                          "sample passed the filter?" % (path, a, b, score))
    if not 0 <= score <= 100:
        raise GatherError("summary %s of %s and %s has the score %r, outside 0 to 100"
                          % (path, a, b, score))
    counts = {a: _count(summary, "set_a"), b: _count(summary, "set_b")}
    if None in counts.values():
        raise GatherError("summary %s of %s and %s lacks the read counts of its sets" % (path, a, b))
    return float(score), counts


class Study:
    """The scores of every pair as a square matrix in the order of names,
    the containment of each sample in each other, and each sample's files,
    reads, valid reads (after the filter and the depth: the same in every
    pair) and the reads it kept in each of its pairs."""

    def __init__(self, names, pairs, summary_of):
        """pairs: (set A, set B) of every two names; summary_of(a, b): the
        path of the summary of the pair."""
        index = {name: i for i, name in enumerate(names)}
        n = len(names)
        self.names = names
        self.m = [[100.0 if i == j else None for j in range(n)] for i in range(n)]
        self.c = [[100.0 if i == j else None for j in range(n)] for i in range(n)]
        self.files, self.reads, self.valid, self.kept = {}, {}, {}, {x: [] for x in names}
        for a, b in pairs:
            score, counts = read_summary(summary_of(a, b), a, b)
            self.m[index[a]][index[b]] = self.m[index[b]][index[a]] = score
            for x, y in ((a, b), (b, a)):
                files, reads, valid, kept = counts[x]
                self.files.setdefault(x, files)
                self.reads.setdefault(x, reads)
                self.valid.setdefault(x, valid)
                self.kept[x].append(kept)
                self.c[index[x]][index[y]] = 100.0 * kept / valid if valid else float("nan")
        missing = [(names[i], names[j]) for i in range(n) for j in range(i + 1, n) if self.m[i][j] is None]
        if missing:
            raise GatherError("no summary of the pair %s and %s" % missing[0])


def table(names, m, cell, corner="sample"):
    lines = ["\t".join([corner] + names)]
    for name, row in zip(names, m):
        lines.append("\t".join([name] + [cell(x) for x in row]))
    return "\n".join(lines) + "\n"


def phylip(names, d):
    """The square PHYLIP distance matrix: the number of samples, then one row
    a sample, its name padded to the 10 columns of strict PHYLIP (a longer
    name ends at the first blank, as relaxed PHYLIP readers take it)."""
    lines = [str(len(names))]
    for name, row in zip(names, d):
        lines.append("%-10s %s" % (name, " ".join(fmt(x) for x in row)))
    return "\n".join(lines) + "\n"


def score_text(x):
    return "100" if x == 100.0 else fmt(x)


def distances(m):
    return [[0.0 if i == j else 1.0 - x / 100.0 for j, x in enumerate(row)] for i, row in enumerate(m)]


def upgma(names, d):
    """Average linkage of the distance matrix d: the scipy linkage matrix."""
    from scipy.cluster.hierarchy import linkage
    from scipy.spatial.distance import squareform
    import numpy as np
    return linkage(squareform(np.array(d), checks=False), method="average")


def newick(names, z):
    """The tree of linkage z in Newick, with branch lengths: node heights
    are half the merge distances."""
    n = len(names)
    height = [0.0] * n + [row[2] / 2.0 for row in z]
    text = list(names)
    for c, row in enumerate(z):
        node = n + c
        parts = []
        for child in (int(row[0]), int(row[1])):
            parts.append("%s:%s" % (text[child], fmt(max(height[node] - height[child], 0.0))))
        text.append("(%s)" % ",".join(parts))
    return text[-1] + ";\n"


# MultiQC custom content: files named *_mqc.tsv, configured by YAML in their
# '#' lines (each value written as JSON, which YAML reads as it is). Names are
# quoted so that MultiQC keeps a name such as 1 or 1e5 as text; both files
# are sections of one parent, "morvane".
MULTIQC_PARENT = {
    "parent_id": "morvane",
    "parent_name": "morvane",
    "parent_description": "Similarity of the samples by the reads they share (morvane, all against all).",
}


def multiqc_file(config, corner, columns, rows):
    """rows: (name, cells), the cells numbers as text."""
    head = ["#%s: %s" % (key, json.dumps(value)) for key, value in config.items()]
    body = ["\t".join(json.dumps(x) for x in [corner] + columns)]
    body += ["\t".join([json.dumps(name)] + cells) for name, cells in rows]
    return "\n".join(head + body) + "\n"


def multiqc_similarity(names, m, order):
    config = dict(MULTIQC_PARENT, id="morvane_similarity", section_name="Similarity",
                  description="Similarity score (%) of every two samples, in the order of the "
                              "average-linkage tree.",
                  plot_type="heatmap", file_format="tsv",
                  pconfig={"id": "morvane_similarity_heatmap", "title": "morvane: similarity score (%)",
                           "min": 0, "max": 100, "square": True, "decimalPlaces": 4})
    rows = [(names[r], [score_text(m[r][c]) for c in order]) for r in order]
    return multiqc_file(config, "", [names[i] for i in order], rows)


# The columns of reads.tsv and of MultiQC's table, in reading order: key,
# title, description.
READ_COLUMNS = (
    ("files", "Files", "Files of the sample (lanes and mates)"),
    ("reads", "Reads", "Records in the sample's files"),
    ("valid_reads", "Valid reads", "Reads that passed the filter (and the depth; the same in every pair)"),
    ("kept_fewest", "Kept, fewest", "Fewest valid reads found in one other sample"),
    ("kept_most", "Kept, most", "Most valid reads found in one other sample"),
)


def read_rows(study):
    return [(x, [study.files[x], study.reads[x], study.valid[x], min(study.kept[x]), max(study.kept[x])])
            for x in study.names]


def reads_table(study):
    lines = ["\t".join(["sample"] + [key for key, _, _ in READ_COLUMNS])]
    lines += ["\t".join([x] + [str(v) for v in values]) for x, values in read_rows(study)]
    return "\n".join(lines) + "\n"


def multiqc_reads(rows):
    """rows: (sample, values in the order of READ_COLUMNS). MultiQC sorts a
    table's columns by their placement (else by key), so each column gets
    its place in reading order."""
    headers = {key: {"title": title, "description": text, "format": "{:,.0f}", "scale": False,
                     "placement": 10 * (i + 1)}
               for i, (key, title, text) in enumerate(READ_COLUMNS)}
    config = dict(MULTIQC_PARENT, id="morvane_reads", section_name="Reads",
                  description="Each sample's files, reads, reads valid after the filter, and the fewest "
                              "and most of them found in one other sample.",
                  plot_type="table", file_format="tsv", headers=headers,
                  pconfig={"id": "morvane_reads_table", "col1_header": "Sample"})
    cells = [(x, [str(v) for v in values]) for x, values in rows]
    return multiqc_file(config, "Sample", [key for key, _, _ in READ_COLUMNS], cells)


def read_table(path):
    """(column names, rows) of a tab-separated table with a header row."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
    except OSError as e:
        raise GatherError("cannot read %s: %s" % (path, e))
    if not lines or any(len(row) != len(lines[0]) for row in lines):
        raise GatherError("%s is not a table of rows of one length" % path)
    return lines[0][1:], lines[1:]


def read_matrix(path):
    names, rows = read_table(path)
    if [r[0] for r in rows] != names:
        raise GatherError("%s: its rows do not name the samples of its columns" % path)
    try:
        return names, [[float(x) for x in r[1:]] for r in rows]
    except ValueError as e:
        raise GatherError("%s: %s" % (path, e))


def leaves(tree):
    """The leaves of a Newick tree, in its order."""
    import re
    return re.findall(r"[(,]([^(),:;]+):", tree) or [tree.strip().rstrip(";")]


def step_matrices(names, pairs, summary_of, out):
    if len(names) < 2:
        raise GatherError("a matrix needs at least two samples, got %d" % len(names))
    study = Study(names, pairs, summary_of)
    d = distances(study.m)
    atomic.write_text(out["matrix"], table(names, study.m, score_text))
    atomic.write_text(out["containment"], table(names, study.c, score_text))
    atomic.write_text(out["distance"], table(names, d, fmt, corner=""))
    atomic.write_text(out["phylip"], phylip(names, d))
    atomic.write_text(out["reads"], reads_table(study))


def step_tree(matrix, out):
    names, m = read_matrix(matrix)
    atomic.write_text(out["tree"], newick(names, upgma(names, distances(m))))


def step_multiqc(matrix, tree, reads, out):
    names, m = read_matrix(matrix)
    with open(tree, encoding="utf-8") as f:
        order_names = leaves(f.read())
    index = {name: i for i, name in enumerate(names)}
    if sorted(order_names) != sorted(names):
        raise GatherError("%s does not hold the samples of %s" % (tree, matrix))
    order = [index[name] for name in order_names]
    columns, rows = read_table(reads)
    if columns != [key for key, _, _ in READ_COLUMNS]:
        raise GatherError("%s: columns %s; expected %s" % (reads, columns, [k for k, _, _ in READ_COLUMNS]))
    atomic.write_text(out["multiqc_similarity"], multiqc_similarity(names, m, order))
    atomic.write_text(out["multiqc_reads"], multiqc_reads([(r[0], r[1:]) for r in rows]))


OUTPUTS = (("matrix", "matrix.tsv"), ("containment", "containment.tsv"), ("distance", "distance.tsv"),
           ("phylip", "distance.phylip"), ("reads", "reads.tsv"), ("tree", "tree.nwk"),
           ("multiqc_similarity", "morvane_similarity_mqc.tsv"), ("multiqc_reads", "morvane_reads_mqc.tsv"))


def gather(names, pairs, summary_of, out):
    """Every step in turn; out: the path of every output, by the keys of OUTPUTS."""
    step_matrices(names, pairs, summary_of, out)
    step_tree(out["matrix"], out)
    step_multiqc(out["matrix"], out["tree"], out["reads"], out)


def outputs_in(results):
    return {key: os.path.join(results, name) for key, name in OUTPUTS}


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("Usage: gather.py RESULTS NAME NAME...\n")
        return 2
    results, names = argv[1], argv[2:]
    import sheet
    try:
        gather(names, sheet.pairs(names), lambda a, b: os.path.join(results, "pairs", a, b, "summary.json"),
               outputs_in(results))
    except GatherError as e:
        sys.stderr.write("gather: %s\n" % e)
        return 1
    return 0


def from_snakemake(smk):
    step = smk.params.step
    out = dict(smk.output.items())
    if step == "matrices":
        pairs = [tuple(p) for p in smk.params.pairs]
        summaries = dict(zip(pairs, smk.params.summaries))
        step_matrices(list(smk.params.names), pairs, lambda a, b: summaries[(a, b)], out)
    elif step == "tree":
        step_tree(smk.input.matrix, out)
    else:
        step_multiqc(smk.input.matrix, smk.input.tree, smk.input.reads, out)


if __name__ == "__main__":
    if "snakemake" in globals():
        try:
            from_snakemake(globals()["snakemake"])
        except GatherError as e:
            sys.stderr.write("gather: %s\n" % e)
            sys.exit(1)
    else:
        sys.exit(main(sys.argv))
