"""Gathers the summaries of the pairwise morvane runs into a similarity
matrix, distance matrices, an average-linkage tree, a clustered heatmap and
MultiQC custom content.

Usage: gather.py RESULTS NAME NAME...
  reads RESULTS/pairs/A/B/summary.json for every pair of names (A the set A
  of the pair, as sheet.pairs orders them) and writes into RESULTS the files
  below. Under Snakemake the same runs from the rule's input and output.

matrix.tsv: a header row and a first column of sample names; the cell of
two samples holds the score of their run, written like morvane's report
(six significant digits), in both cells; the diagonal holds 100.
distance.tsv: the same table of 1 - score/100, its top left cell empty (the
form scikit-bio's DistanceMatrix.read takes). distance.phylip: the same
distances as a square PHYLIP matrix. tree.nwk: the UPGMA tree of those
distances (a node at half the average distance of the clusters it joins, so
two leaves are their distance apart and every leaf is as far from the
root). heatmap.png: the matrix in the order of the tree's leaves, with the
dendrogram and the names. morvane_similarity_mqc.tsv and
morvane_reads_mqc.tsv: MultiQC custom content, one section "morvane" with
the matrix as a heatmap (in the order of the tree's leaves) and a table of
each sample's reads, valid reads and kept reads.

Each output is written to a temporary name and renamed, so a file that is
there is whole.
"""

import json
import math
import os
import sys


class GatherError(Exception):
    """A summary that cannot be used, as one line of text."""


def fmt(x):
    """A number as morvane prints its score: six significant digits."""
    return "%.6g" % x


def _count(summary, side):
    """(reads, valid after the filter, kept) of one set of a summary, or None."""
    part = summary.get(side) if isinstance(summary, dict) else None
    if not isinstance(part, dict) or not isinstance(part.get("files"), list):
        return None
    values = [f.get("reads") if isinstance(f, dict) else None for f in part["files"]]
    values += [part.get("valid_after_filter"), part.get("kept")]
    if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in values):
        return None
    return sum(values[:-2]), values[-2], values[-1]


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
    """The scores of every pair as a square matrix in the order of names, and
    each sample's reads, valid reads (after the filter: the same in every
    pair) and the reads it kept in each of its pairs."""

    def __init__(self, names, pairs, summary_of):
        """pairs: (set A, set B) of every two names; summary_of(a, b): the
        path of the summary of the pair."""
        index = {name: i for i, name in enumerate(names)}
        n = len(names)
        self.names = names
        self.m = [[100.0 if i == j else None for j in range(n)] for i in range(n)]
        self.reads, self.valid, self.kept = {}, {}, {x: [] for x in names}
        for a, b in pairs:
            score, counts = read_summary(summary_of(a, b), a, b)
            self.m[index[a]][index[b]] = self.m[index[b]][index[a]] = score
            for x, (reads, valid, kept) in counts.items():
                self.reads.setdefault(x, reads)
                self.valid.setdefault(x, valid)
                self.kept[x].append(kept)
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


def layout(names):
    """The heatmap's geometry in inches (at DPI dots per inch): the cell, the
    font of the names (points), the room of the longest name, the figure's
    width and height, the last two whole numbers of dots. Everything follows
    from the number of samples and the length of the longest name, so the
    size of the image is known in advance."""
    n = len(names)
    cell = 0.6 if n <= 10 else 0.45 if n <= 30 else max(0.12, 13.5 / n)
    font = max(4.0, min(10.0, cell * 72 * 0.75))
    label = max(len(name) for name in names) * font * 0.62 / 72 + 0.15
    side = cell * n
    width = round((TREE_IN + side + label + BAR_IN) * DPI) / DPI
    height = round((TITLE_IN + side + max(label, 0.45) + 0.15) * DPI) / DPI
    return cell, font, label, width, height


DPI = 100
TREE_IN = 2.1   # margin and dendrogram left of the cells
BAR_IN = 1.3    # colour bar and its label, right of the names
TITLE_IN = 0.6


def heatmap(names, m, z, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from scipy.cluster.hierarchy import dendrogram

    n = len(names)
    cell, font, label, width, height = layout(names)
    side = cell * n
    bottom = (height - TITLE_IN - side) / height
    # A quarter dot more, so that the canvas, cut to whole dots, keeps them all.
    fig = plt.figure(figsize=(width + 0.25 / DPI, height + 0.25 / DPI), dpi=DPI)
    ax_tree = fig.add_axes([0.2 / width, bottom, 1.8 / width, side / height])
    ax_map = fig.add_axes([TREE_IN / width, bottom, side / width, side / height])
    ax_bar = fig.add_axes([(TREE_IN + side + label + 0.15) / width, bottom,
                           0.18 / width, side / height])

    tree = dendrogram(z, orientation="left", no_labels=True, ax=ax_tree,
                      color_threshold=0, above_threshold_color="black")
    order = tree["leaves"]  # bottom to top, at heights 5, 15, 25, ...
    ax_tree.set_ylim(0, 10 * n)
    ax_tree.set_xlabel("average distance", fontsize=8)
    ax_tree.tick_params(labelsize=7)
    for spine in ("top", "right", "left"):
        ax_tree.spines[spine].set_visible(False)
    ax_tree.set_yticks([])

    grid = np.array([[m[r][c] for c in order] for r in order])
    mesh = ax_map.pcolormesh(grid, cmap="viridis", vmin=0, vmax=100)
    ax_map.set_xlim(0, n)
    ax_map.set_ylim(0, n)
    ticks = [i + 0.5 for i in range(n)]
    ax_map.set_yticks(ticks)
    ax_map.set_yticklabels([names[i] for i in order], fontsize=font)
    ax_map.yaxis.tick_right()
    ax_map.set_xticks(ticks)
    ax_map.set_xticklabels([names[i] for i in order], fontsize=font, rotation=90)
    ax_map.tick_params(length=2)
    if n <= 16:
        for r in range(n):
            for c in range(n):
                v = grid[r][c]
                ax_map.text(c + 0.5, r + 0.5, "%.3g" % v, ha="center", va="center",
                            fontsize=font * 0.75, color="black" if v > 60 else "white")
    bar = fig.colorbar(mesh, cax=ax_bar)
    bar.set_label("similarity score (%)", fontsize=8)
    bar.ax.tick_params(labelsize=7)
    fig.text(TREE_IN / width, 1 - 0.4 / height, "morvane similarity, %d samples" % n,
             fontsize=11, ha="left", va="baseline")
    fig.savefig(path, format="png", dpi=DPI, metadata={"Software": None})
    plt.close(fig)


def write_atomic(path, writer):
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, ".%s.tmp%d" % (os.path.basename(path), os.getpid()))
    try:
        writer(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def write_text(path, text):
    def writer(tmp):
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
    write_atomic(path, writer)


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


READ_COLUMNS = {
    "reads": ("Reads", "Records in the sample's files"),
    "valid": ("Valid reads", "Reads that passed the quality filter (the same in every pair)"),
    "kept_fewest": ("Kept, fewest", "Fewest reads kept by the passes against one other sample"),
    "kept_most": ("Kept, most", "Most reads kept by the passes against one other sample"),
}


def multiqc_reads(study):
    headers = {key: {"title": title, "description": text, "format": "{:,.0f}", "scale": False}
               for key, (title, text) in READ_COLUMNS.items()}
    config = dict(MULTIQC_PARENT, id="morvane_reads", section_name="Reads",
                  description="Each sample's reads, its reads valid after the filter, and the fewest "
                              "and most of them kept in its comparisons with the other samples.",
                  plot_type="table", file_format="tsv", headers=headers,
                  pconfig={"id": "morvane_reads_table", "col1_header": "Sample"})
    rows = [(x, [str(v) for v in (study.reads[x], study.valid[x], min(study.kept[x]), max(study.kept[x]))])
            for x in study.names]
    return multiqc_file(config, "Sample", list(READ_COLUMNS), rows)


OUTPUTS = (("matrix", "matrix.tsv"), ("distance", "distance.tsv"), ("phylip", "distance.phylip"),
           ("tree", "tree.nwk"), ("heatmap", "heatmap.png"),
           ("multiqc_similarity", "morvane_similarity_mqc.tsv"), ("multiqc_reads", "morvane_reads_mqc.tsv"))


def gather(names, pairs, summary_of, out):
    """out: the path of every output, by the keys of OUTPUTS."""
    if len(names) < 2:
        raise GatherError("a matrix needs at least two samples, got %d" % len(names))
    study = Study(names, pairs, summary_of)
    m = study.m
    d = distances(m)
    z = upgma(names, d)
    from scipy.cluster.hierarchy import leaves_list
    order = [int(i) for i in leaves_list(z)]
    write_text(out["matrix"], table(names, m, score_text))
    write_text(out["distance"], table(names, d, fmt, corner=""))
    write_text(out["phylip"], phylip(names, d))
    write_text(out["tree"], newick(names, z))
    write_atomic(out["heatmap"], lambda tmp: heatmap(names, m, z, tmp))
    write_text(out["multiqc_similarity"], multiqc_similarity(names, m, order))
    write_text(out["multiqc_reads"], multiqc_reads(study))


def outputs_in(results):
    return {key: os.path.join(results, name) for key, name in OUTPUTS}


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("Usage: gather.py RESULTS NAME NAME...\n")
        return 2
    results, names = argv[1], argv[2:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import sheet
    try:
        gather(names, sheet.pairs(names), lambda a, b: os.path.join(results, "pairs", a, b, "summary.json"),
               outputs_in(results))
    except GatherError as e:
        sys.stderr.write("gather: %s\n" % e)
        return 1
    return 0


def from_snakemake(smk):
    pairs = [tuple(p) for p in smk.params.pairs]
    paths = dict(zip(pairs, smk.input))
    try:
        out = {key: getattr(smk.output, key) for key, _ in OUTPUTS}
        gather(list(smk.params.names), pairs, lambda a, b: paths[(a, b)], out)
    except GatherError as e:
        sys.stderr.write("gather: %s\n" % e)
        sys.exit(1)


if __name__ == "__main__":
    if "snakemake" in globals():
        from_snakemake(globals()["snakemake"])
    else:
        sys.exit(main(sys.argv))
