"""Pictures of a study: the heatmaps of the similarity and containment
matrices and the average-linkage tree.

Usage: plots.py similarity MATRIX TREE OUT.png [WARNINGS]
       plots.py containment MATRIX TREE OUT.png [WARNINGS]
       plots.py tree TREE OUT.png
  Under Snakemake the same runs from the rule's input (matrix, tree,
  warnings), output and params.picture.

MATRIX: a header row `sample` then the names, one row a sample in the same
order, each cell a percent (the similarity matrix: the score of the two
samples; the containment matrix: row X, column Y, the percent of X's valid
reads found in Y). TREE: the Newick tree of the samples with branch lengths.
WARNINGS: warnings.tsv (header `sample`, `other`, `warning`); the cells of
the pairs it names are framed in red in both heatmaps, and the title says so.

The heatmaps put the samples in the order of the tree's leaves, the first at
the top left, so the diagonal runs from top left to bottom right; every cell
carries its value. The similarity heatmap has the tree on its left, drawn
from the Newick text itself: a node sits at its height in the tree (the
longest path from it down to a leaf), so the root is as high as the tree.
The figure is sized after its texts are measured, so no name is cut
however long. The picture is written to a temporary name and renamed.
"""

import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atomic  # noqa: E402


class PlotError(Exception):
    """An input that cannot be drawn, as one line of text."""


DPI = 100


# --- Inputs -----------------------------------------------------------------

def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise PlotError("cannot read %s: %s" % (path, e))


def parse_matrix(path, text):
    """(names, rows of numbers, rows of the cells as written) of a matrix."""
    lines = text.splitlines()
    if not lines or lines[0].split("\t")[0] != "sample":
        raise PlotError("%s: the first line is not a header starting with 'sample'" % path)
    names = lines[0].split("\t")[1:]
    if len(names) < 2 or len(set(names)) != len(names) or "" in names:
        raise PlotError("%s: the header needs two or more distinct names" % path)
    if len(lines) != len(names) + 1:
        raise PlotError("%s: %d names in the header but %d rows" % (path, len(names), len(lines) - 1))
    values, cells = [], []
    for number, (line, name) in enumerate(zip(lines[1:], names), start=2):
        row = line.split("\t")
        if row[0] != name:
            raise PlotError("%s, line %d: row %r where the header has %r" % (path, number, row[0], name))
        if len(row) != len(names) + 1:
            raise PlotError("%s, line %d: %d cells for %d names" % (path, number, len(row) - 1, len(names)))
        try:
            numbers = [float(x) for x in row[1:]]
        except ValueError:
            raise PlotError("%s, line %d: a cell is not a number" % (path, number))
        if not all(math.isfinite(x) and 0 <= x <= 100 for x in numbers):
            raise PlotError("%s, line %d: a cell is outside 0 to 100" % (path, number))
        values.append(numbers)
        cells.append(row[1:])
    return names, values, cells


class Tree:
    """A tree read from Newick: for each node (0 the root) its children, its
    branch length and, for a leaf, its name."""

    def __init__(self):
        self.children, self.length, self.name = [], [], []

    def add(self, name=None):
        self.children.append([])
        self.length.append(0.0)
        self.name.append(name)
        return len(self.name) - 1

    def leaves(self, node=0):
        """The leaves under node, in the order of the Newick text."""
        if not self.children[node]:
            return [node]
        return [leaf for child in self.children[node] for leaf in self.leaves(child)]

    def heights(self):
        """The height of every node: the longest path from it down to a leaf."""
        height = [0.0] * len(self.name)
        for node in reversed(range(len(self.name))):  # children come after their parent
            height[node] = max((height[c] + self.length[c] for c in self.children[node]), default=0.0)
        return height


LABEL = re.compile(r"[^(),:;\s]+")
LENGTH = re.compile(r":([-+0-9.eE]+)")


def parse_newick(path, text):
    tree = Tree()
    pos = 0

    def fail(why):
        raise PlotError("%s: not a Newick tree: %s at character %d" % (path, why, pos + 1))

    def node():
        nonlocal pos
        me = tree.add()
        if text.startswith("(", pos):
            pos += 1
            while True:
                tree.children[me].append(node())
                if text.startswith(",", pos):
                    pos += 1
                elif text.startswith(")", pos):
                    pos += 1
                    break
                else:
                    fail("',' or ')' expected")
            label = LABEL.match(text, pos)
            if label:
                pos = label.end()
        else:
            label = LABEL.match(text, pos)
            if not label:
                fail("a name expected")
            tree.name[me] = label.group()
            pos = label.end()
        length = LENGTH.match(text, pos)
        if length:
            try:
                tree.length[me] = float(length.group(1))
            except ValueError:
                fail("a bad branch length")
            if not math.isfinite(tree.length[me]) or tree.length[me] < 0:
                fail("a negative branch length")
            pos = length.end()
        return me

    text = text.strip()
    node()
    if text[pos:] != ";":
        fail("';' expected at the end")
    return tree


def tree_order(tree, names, tree_path, matrix_path):
    """The indexes of names in the order of the tree's leaves."""
    leaves = [tree.name[leaf] for leaf in tree.leaves()]
    if sorted(leaves) != sorted(names) or len(set(leaves)) != len(leaves):
        extra = sorted(set(leaves) - set(names)) or sorted(set(names) - set(leaves)) or ["a name twice"]
        raise PlotError("%s and %s do not name the same samples (%s)" % (tree_path, matrix_path, extra[0]))
    index = {name: i for i, name in enumerate(names)}
    return [index[leaf] for leaf in leaves]


# --- Drawing ----------------------------------------------------------------

def pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def cell_text(value, written):
    """A cell's value in its square: whole numbers as they are, others to
    one decimal (the matrix files keep every digit)."""
    return written if re.fullmatch(r"\d+", written) else "%.1f" % value


class Measure:
    """Sizes of texts in inches, from the renderer that draws them."""

    def __init__(self, fig):
        self.fig = fig
        self.renderer = fig.canvas.get_renderer()

    def size(self, text, fontsize):
        t = self.fig.text(0, 0, text, fontsize=fontsize)
        box = t.get_window_extent(self.renderer)
        t.remove()
        return box.width / self.fig.dpi, box.height / self.fig.dpi

    def widest(self, texts, fontsize):
        return max(self.size(t, fontsize)[0] for t in texts)


def draw_tree(ax, tree, y_of_leaf):
    """The dendrogram on ax, height along x (the root at the left, leaves at
    the right at height 0) and each leaf at y_of_leaf[leaf]. Each node is a
    vertical line at its height joining its children, and each child a
    horizontal line from the node's height down to its own."""
    height = tree.heights()
    y = dict(y_of_leaf)

    def place(node):
        if tree.children[node]:
            ys = [place(c) for c in tree.children[node]]
            ax.plot([height[node]] * 2, [min(ys), max(ys)], color="black", lw=1)
            for c, yc in zip(tree.children[node], ys):
                ax.plot([height[node], height[c]], [yc, yc], color="black", lw=1)
            y[node] = sum(ys) / len(ys)
        return y[node]

    place(0)
    top = height[0] if height[0] > 0 else 1.0
    ax.set_xlim(top * 1.04, 0)
    for spine in ("top", "right", "left"):
        ax.spines[spine].set_visible(False)
    ax.set_yticks([])
    ax.tick_params(labelsize=7)
    ax.set_xlabel("height in tree.nwk", fontsize=8)


class Geometry:
    """Where a heatmap's parts go, in inches: everything follows from the
    number of samples and the measured sizes of the names and the title."""

    MARGIN = 0.25
    TREE = 1.8      # the dendrogram, left of the cells
    AXIS = 0.35     # an axis label (reads of, found in)
    BAR = 0.18      # the colour bar, then its ticks and label
    BAR_TEXT = 0.9

    def __init__(self, measure, names, title, with_tree, axis_labels):
        n = len(names)
        self.cell = 0.6 if n <= 10 else 0.45 if n <= 40 else 0.34
        self.name_font = min(10.0, self.cell * 72 * 0.35)
        self.value_font = min(9.0, self.cell * 72 * 0.24)
        label = measure.widest(names, self.name_font) + 0.12
        self.tree = self.TREE if with_tree else 0.0
        self.left = self.MARGIN + self.tree + (self.AXIS if axis_labels else 0.0)
        self.side = self.cell * n
        self.bar_x = self.left + self.side + label + self.MARGIN
        title_w, self.title_h = measure.size(title, 11)
        width = max(self.bar_x + self.BAR + self.BAR_TEXT, self.left + title_w + self.MARGIN)
        self.bottom = max(label + (self.AXIS if axis_labels else 0.0), 0.55 if with_tree else 0.0) + 0.15
        height = self.bottom + self.side + self.title_h + 0.45
        # Whole dots, so that the picture is as large as the figure.
        self.width, self.height = math.ceil(width * DPI) / DPI, math.ceil(height * DPI) / DPI

    def box(self, x, width):
        """An axes from x, width wide, as high as the cells, in fractions."""
        return [x / self.width, self.bottom / self.height, width / self.width, self.side / self.height]


def read_warned(path):
    """The pairs that warnings.tsv names, each as a frozenset of two names;
    not the pair of a preflight check that failed, which says nothing of
    its cell."""
    lines = read_text(path).splitlines()
    if not lines or lines[0].split("\t")[:2] != ["sample", "other"]:
        raise PlotError("%s: the first line is not the header sample, other, warning" % path)
    rows = [line.split("\t", 2) for line in lines[1:] if line.count("\t") >= 2]
    return {frozenset(row[:2]) for row in rows if not row[2].startswith("morvane --check failed:")}


def frame_cells(ax, ordered, warned):
    """A red frame around the cell of each warned pair, both ways."""
    from matplotlib.patches import Rectangle
    for r, x in enumerate(ordered):
        for c, y in enumerate(ordered):
            if r != c and frozenset((x, y)) in warned:
                ax.add_patch(Rectangle((c + 0.06, r + 0.06), 0.88, 0.88, fill=False, edgecolor="red",
                                       linewidth=2))


def draw_cells(ax, grid, written, font, mesh):
    """Each cell's value in its square, black on light colours, white on dark."""
    colours = mesh.cmap(mesh.norm(grid))
    for r, row in enumerate(grid):
        for c, value in enumerate(row):
            red, green, blue = colours[r][c][:3]
            light = 0.2126 * red + 0.7152 * green + 0.0722 * blue > 0.45
            ax.text(c + 0.5, r + 0.5, cell_text(value, written[r][c]), ha="center", va="center",
                    fontsize=font, color="black" if light else "white")


def heatmap_figure(names, values, cells, order, tree, title, bar_label, axis_labels=None, warned=frozenset()):
    """The figure of a heatmap in the given order, the first sample at the
    top left, with the tree at its left when tree is given. axis_labels:
    the names of the rows' and the columns' axes; warned: the pairs whose
    cells are framed."""
    import numpy as np
    n = len(names)
    ordered = [names[i] for i in order]
    warned = {p for p in warned if p <= set(ordered)}
    if warned:
        title += "\nframed in red: %d pair%s with warnings (warnings.tsv)" % (len(warned),
                                                                            "" if len(warned) == 1 else "s")
    fig = pyplot().figure(dpi=DPI)
    g = Geometry(Measure(fig), ordered, title, tree is not None, axis_labels)
    fig.set_size_inches(g.width, g.height)

    ax_map = fig.add_axes(g.box(g.left, g.side))
    grid = np.array([[values[r][c] for c in order] for r in order])
    mesh = ax_map.pcolormesh(grid, cmap="viridis", vmin=0, vmax=100)
    ax_map.set_xlim(0, n)
    ax_map.set_ylim(n, 0)  # the first sample at the top
    ticks = [i + 0.5 for i in range(n)]
    ax_map.set_yticks(ticks)
    ax_map.set_yticklabels(ordered, fontsize=g.name_font)
    ax_map.yaxis.tick_right()
    ax_map.set_xticks(ticks)
    ax_map.set_xticklabels(ordered, fontsize=g.name_font, rotation=90)
    ax_map.tick_params(length=2, pad=2)
    if axis_labels:
        ax_map.set_ylabel(axis_labels[0], fontsize=9)
        ax_map.yaxis.set_label_position("left")
        ax_map.set_xlabel(axis_labels[1], fontsize=9)
    draw_cells(ax_map, grid, [[cells[r][c] for c in order] for r in order], g.value_font, mesh)
    frame_cells(ax_map, ordered, warned)
    if tree is not None:
        ax_tree = fig.add_axes(g.box(g.MARGIN, g.tree - 0.05))
        draw_tree(ax_tree, tree, {leaf: i + 0.5 for i, leaf in enumerate(tree.leaves())})
        ax_tree.set_ylim(n, 0)
    bar = fig.colorbar(mesh, cax=fig.add_axes(g.box(g.bar_x, g.BAR)))
    bar.set_label(bar_label, fontsize=8)
    bar.ax.tick_params(labelsize=7)
    fig.text(g.MARGIN / g.width, 1 - (0.2 + g.title_h) / g.height, title, fontsize=11, ha="left", va="bottom")
    return fig


def similarity_figure(names, values, cells, tree, order, warned=frozenset()):
    return heatmap_figure(names, values, cells, order, tree,
                          "Similarity score (%%) of %d samples, in the order of the tree" % len(names),
                          "similarity score (%)", warned=warned)


def containment_figure(names, values, cells, order, warned=frozenset()):
    return heatmap_figure(names, values, cells, order, None,
                          "Containment: % of the reads of the row's sample found in the column's",
                          "valid reads found (%)", axis_labels=("reads of", "found in"), warned=warned)


def tree_figure(tree):
    """The tree alone, each leaf named at its right."""
    plt = pyplot()
    leaves = tree.leaves()
    n = len(leaves)
    fig = plt.figure(dpi=DPI)
    measure = Measure(fig)
    names = [tree.name[leaf] for leaf in leaves]
    label = measure.widest(names, 10) + 0.15
    row = 0.3
    plot_w, left, bottom, top = 5.0, 0.3, 0.6, 0.3
    width = math.ceil((left + plot_w + label) * DPI) / DPI
    height = math.ceil((bottom + row * n + top) * DPI) / DPI
    fig.set_size_inches(width, height)
    ax = fig.add_axes([left / width, bottom / height, plot_w / width, row * n / height])
    draw_tree(ax, tree, {leaf: i + 0.5 for i, leaf in enumerate(leaves)})
    ax.set_ylim(n, 0)
    ax.set_yticks([i + 0.5 for i in range(n)])
    ax.set_yticklabels(names, fontsize=10)
    ax.yaxis.tick_right()
    ax.tick_params(axis="y", length=0, pad=4)
    return fig


def save(fig, path):
    try:
        atomic.write_atomic(path, lambda tmp: fig.savefig(tmp, format="png", dpi=DPI, metadata={"Software": None}))
    finally:
        pyplot().close(fig)


def figure(picture, matrix, tree_path, warnings=None):
    """The figure of picture (similarity, containment or tree) from the
    files matrix (None for the tree), tree_path and warnings (None: no
    cell framed)."""
    tree = parse_newick(tree_path, read_text(tree_path))
    if picture == "tree":
        return tree_figure(tree)
    warned = read_warned(warnings) if warnings else frozenset()
    names, values, cells = parse_matrix(matrix, read_text(matrix))
    order = tree_order(tree, names, tree_path, matrix)
    for i in range(len(names)):
        if values[i][i] != 100:
            raise PlotError("%s: the cell of %s with itself is %s, not 100" % (matrix, names[i], cells[i][i]))
    if picture == "similarity":
        for i in range(len(names)):
            for j in range(i):
                if values[i][j] != values[j][i]:
                    raise PlotError("%s: %s and %s differ from %s and %s"
                                    % (matrix, names[i], names[j], names[j], names[i]))
        return similarity_figure(names, values, cells, tree, order, warned)
    return containment_figure(names, values, cells, order, warned)


PICTURES = ("similarity", "containment", "tree")


def main(argv):
    picture = argv[1] if len(argv) > 1 else None
    want = (4,) if picture == "tree" else (5, 6)
    if picture not in PICTURES or len(argv) not in want:
        sys.stderr.write("Usage: plots.py similarity|containment MATRIX TREE OUT.png [WARNINGS]\n"
                         "       plots.py tree TREE OUT.png\n")
        return 2
    matrix, tree = (None, argv[2]) if picture == "tree" else (argv[2], argv[3])
    warnings = argv[5] if len(argv) == 6 else None
    try:
        save(figure(picture, matrix, tree, warnings), argv[4] if warnings else argv[-1])
    except PlotError as e:
        sys.stderr.write("plots: %s\n" % e)
        return 1
    return 0


def from_snakemake(smk):
    picture = smk.params.picture
    matrix = None if picture == "tree" else smk.input.matrix
    warnings = getattr(smk.input, "warnings", None) if matrix is not None else None
    args = (["plots.py", picture] + ([] if matrix is None else [matrix]) + [smk.input.tree, smk.output[0]]
            + ([warnings] if warnings else []))
    status = main(args)
    if status:
        sys.exit(status)


if __name__ == "__main__":
    if "snakemake" in globals():
        from_snakemake(globals()["snakemake"])
    else:
        sys.exit(main(sys.argv))
