"""Gathers the summaries of the pairwise morvane runs into a similarity
matrix, a distance matrix, an average-linkage tree and a clustered heatmap.

Usage: gather.py RESULTS NAME NAME...
  reads RESULTS/pairs/A/B/summary.json for every pair of names (A before B)
  and writes RESULTS/matrix.tsv, distance.tsv, tree.nwk and heatmap.png.
Under Snakemake the same runs from the rule's input and output.

matrix.tsv: a header row and a first column of sample names; the cell of
two samples holds the score of their run, written like morvane's report
(six significant digits), in both cells; the diagonal holds 100.
distance.tsv: the same table of 1 - score/100. tree.nwk: the UPGMA tree of
those distances (a node at half the average distance of the clusters it
joins, so two leaves are their distance apart). heatmap.png: the matrix in
the order of the tree's leaves, with the dendrogram and the names.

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


def read_score(path, a, b):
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
    return float(score)


def similarity(names, summary_of):
    """The square matrix of scores; summary_of(a, b) is the path of the
    summary of the pair a, b (a before b in names)."""
    n = len(names)
    m = [[100.0 if i == j else None for j in range(n)] for i in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            m[i][j] = m[j][i] = read_score(summary_of(names[i], names[j]), names[i], names[j])
    return m


def table(names, m, cell):
    lines = ["\t".join(["sample"] + names)]
    for name, row in zip(names, m):
        lines.append("\t".join([name] + [cell(x) for x in row]))
    return "\n".join(lines) + "\n"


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


def gather(names, summary_of, out):
    """out: the paths of matrix, distance, tree and heatmap, by those keys."""
    if len(names) < 2:
        raise GatherError("a matrix needs at least two samples, got %d" % len(names))
    m = similarity(names, summary_of)
    d = distances(m)
    z = upgma(names, d)
    write_text(out["matrix"], table(names, m, lambda x: "100" if x == 100.0 else fmt(x)))
    write_text(out["distance"], table(names, d, fmt))
    write_text(out["tree"], newick(names, z))
    write_atomic(out["heatmap"], lambda tmp: heatmap(names, m, z, tmp))


def outputs_in(results):
    return {key: os.path.join(results, name) for key, name in
            (("matrix", "matrix.tsv"), ("distance", "distance.tsv"),
             ("tree", "tree.nwk"), ("heatmap", "heatmap.png"))}


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("Usage: gather.py RESULTS NAME NAME...\n")
        return 2
    results, names = argv[1], argv[2:]
    try:
        gather(names, lambda a, b: os.path.join(results, "pairs", a, b, "summary.json"),
               outputs_in(results))
    except GatherError as e:
        sys.stderr.write("gather: %s\n" % e)
        return 1
    return 0


def from_snakemake(smk):
    names = list(smk.params.names)
    paths = dict(zip(smk.params.pairs, smk.input))
    try:
        out = {key: getattr(smk.output, key) for key in ("matrix", "distance", "tree", "heatmap")}
        gather(names, lambda a, b: paths[(a, b)], out)
    except GatherError as e:
        sys.stderr.write("gather: %s\n" % e)
        sys.exit(1)


if __name__ == "__main__":
    if "snakemake" in globals():
        from_snakemake(globals()["snakemake"])
    else:
        sys.exit(main(sys.argv))
