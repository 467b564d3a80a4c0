#!/usr/bin/env python3
"""Tests of the workflow's pictures and report (workflow/scripts/plots.py,
report.py).

Usage: report_test.py GROUP
  plots     the heatmaps and the tree picture: the dendrogram's heights
            against the Newick tree, the order of the samples and the
            diagonal's orientation read from the axes, no text cut at 3, 8
            and 30 samples, refused inputs
  report    report.html from hand-made results: every picture embedded,
            nothing outside the page named, the tables as the files give
            them, refused inputs; the rules of workflow/rules/report.smk
            under Snakemake, a failed picture leaving the others
  chromium  report.html opened in headless Chromium: its tables and
            pictures are there and loaded, and the page asked for nothing
            from the network (Chromium's own log of requests); skipped
            (77) without Chromium (found as $CHROMIUM or chromium on PATH)

matplotlib is imported by the plots group; when this interpreter lacks it,
the test runs itself again under the Python of Snakemake, as the workflow
runs its scripts.
"""

import base64
import fcntl
import html.parser
import json
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(ROOT, "workflow", "scripts")
sys.path.insert(0, SCRIPTS)

import plots  # noqa: E402
from testio import read, read_bytes, write  # noqa: E402


def snakemake_python():
    """The interpreter that runs Snakemake (its #! line), which has matplotlib."""
    path = shutil.which("snakemake")
    if path:
        with open(path, "rb") as f:
            first = f.readline().decode().strip()
        if first.startswith("#!") and "env" not in first:
            return first[2:].split()[0]
    return sys.executable


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG")
    return struct.unpack(">II", data[16:24])


def run_script(script, *args):
    return subprocess.run([snakemake_python(), "-B", os.path.join(SCRIPTS, script)] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# --- A model of a study -----------------------------------------------------

def newick_model(text):
    """(leaves in order, {clade as a frozenset of leaves: height}) of an
    ultrametric Newick tree with branch lengths, the height of a clade being
    the depth of the tree's leaves less the clade's own depth."""
    clades, leaf_depth = [], {}
    pos = 0

    def node():
        nonlocal pos
        if text[pos] == "(":
            pos += 1
            members = []
            while True:
                members.append(child())
                if text[pos] == ")":
                    pos += 1
                    return members
                pos += 1  # ','
        m = re.compile(r"[^(),:;]+").match(text, pos)
        pos = m.end()
        return m.group()

    def child():
        nonlocal pos
        inner = node()
        m = re.compile(r":([0-9.eE+-]+)").match(text, pos)
        pos = m.end()
        return inner, float(m.group(1))

    def walk(tree, depth):
        if isinstance(tree, str):
            leaf_depth[tree] = depth
            return [tree]
        leaves = []
        for sub, length in tree:
            leaves += walk(sub, depth + length)
        clades.append((frozenset(leaves), depth))
        return leaves

    leaves = walk(node(), 0.0)
    total = leaf_depth[leaves[0]]
    for leaf in leaves:
        assert abs(leaf_depth[leaf] - total) < 1e-5, "not ultrametric"
    return leaves, {clade: total - depth for clade, depth in clades}


def study(n, seed=1, long_names=False):
    """names, similarity and containment (as the workflow writes them) and
    the tree, for n samples drawn in clusters from a fixed seed."""
    rnd = random.Random(seed)
    names = ["s%02d" % i for i in range(n)]
    if long_names:
        names[0] = "Sample_%s_S1_L001" % ("x" * 83)  # 100 characters, the longest a sheet takes
        names[-1] = "another.rather-long_name-of_a_sample"
    group = [rnd.randrange(max(1, n // 3)) for _ in names]
    sim = [[100.0] * n for _ in names]
    cont = [[100.0] * n for _ in names]
    for i in range(n):
        for j in range(i):
            base = 85 if group[i] == group[j] else 20
            sim[i][j] = sim[j][i] = round(base + rnd.uniform(-15, 14.9), 4)
            cont[i][j] = round(min(99.9, sim[i][j] * rnd.uniform(0.7, 1.3)), 4)
            cont[j][i] = round(min(99.9, sim[i][j] * rnd.uniform(0.7, 1.3)), 4)
    import gather
    tree = gather.newick(names, gather.upgma(names, gather.distances(sim)))
    return names, gather.table(names, sim, gather.score_text), gather.table(names, cont, gather.score_text), tree


def write_results(folder, n, warnings=(), long_names=True, seed=1):
    """A results folder as the workflow leaves it before its report."""
    names, sim, cont, tree = study(n, seed=seed, long_names=long_names)
    write(os.path.join(folder, "matrix.tsv"), sim)
    write(os.path.join(folder, "containment.tsv"), cont)
    write(os.path.join(folder, "tree.nwk"), tree)
    # Columns in an order no sorting gives.
    lines = ["sample\treads\tvalid_reads\tkept_fewest\tkept_most\tzz_first_of_mine\taa_last"]
    lines += ["%s\t%d\t%d\t%d\t%d\t%d\t%s" % (x, 1000 + i, 900 + i, 10 + i, 800 + i, i, "note %d" % i)
              for i, x in enumerate(names)]
    write(os.path.join(folder, "reads.tsv"), "\n".join(lines) + "\n")
    write(os.path.join(folder, "warnings.tsv"),
          "sample\tother\twarning\n" + "".join("%s\t%s\t%s\n" % w for w in warnings))
    write(os.path.join(folder, "settings.json"),
          json.dumps({"version": "morvane 9.8.7", "samples": "samples.tsv", "k": 31, "t": 2, "min_length": 64,
                      "max_n": None, "strict": True, "partners": 7}, indent=1) + "\n")
    return names


def make_pictures(case, folder):
    for args in (("similarity", "matrix.tsv", "tree.nwk", "heatmap.png"),
                 ("containment", "containment.tsv", "tree.nwk", "containment.png"),
                 ("tree", "tree.nwk", "tree.png")):
        proc = run_script("plots.py", args[0], *[os.path.join(folder, x) for x in args[1:]])
        case.assertEqual((proc.returncode, proc.stderr), (0, ""), args)


def temporary(case, prefix):
    tmp = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, tmp)
    return tmp


# --- Pictures ---------------------------------------------------------------

def figure_of(tmp, picture, matrix_text, tree_text):
    tmp = os.path.join(tmp, "figure")
    write(os.path.join(tmp, "m.tsv"), matrix_text or "")
    write(os.path.join(tmp, "t.nwk"), tree_text)
    fig = plots.figure(picture, None if picture == "tree" else os.path.join(tmp, "m.tsv"),
                       os.path.join(tmp, "t.nwk"))
    fig.canvas.draw()
    return fig


def tick_names(ax, axis):
    """The names of an axis's ticks with their centres in pixels, in the
    order a reader sees them: left to right, top to bottom."""
    labels = ax.get_xticklabels() if axis == "x" else ax.get_yticklabels()
    out = []
    for label in labels:
        if label.get_text():
            box = label.get_window_extent()
            out.append((label.get_text(), (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2))
    return sorted(out, key=lambda t: t[1]) if axis == "x" else sorted(out, key=lambda t: -t[2])


def heatmap_axes(fig):
    """The heatmap's axes: the one with a mesh of cells and named ticks."""
    return [ax for ax in fig.axes if ax.collections and ax.get_xticklabels() and ax.texts][0]


def tree_segments(fig):
    """The dendrogram's lines, as (x0, x1, y0, y1) in data coordinates, of the
    axes that hold them."""
    for ax in fig.axes:
        lines = [ln for ln in ax.lines if len(ln.get_xdata()) == 2]
        if lines:
            return ax, [(*ln.get_xdata(), *ln.get_ydata()) for ln in lines]
    raise AssertionError("no dendrogram")


def drawn_heights(case, fig, leaves):
    """{clade: height} of the dendrogram as drawn, read by following its
    lines: a vertical line is a node at its x; the horizontal lines leaving
    it at the y of its ends or between lead to its children, either a leaf
    (a line ending at height 0, named by the row at its y) or the vertical
    line of another node crossing that y."""
    ax, segments = tree_segments(fig)
    vertical = [(x0, min(y0, y1), max(y0, y1)) for x0, x1, y0, y1 in segments if x0 == x1]
    horizontal = [(max(x0, x1), min(x0, x1), y0) for x0, x1, y0, y1 in segments if y0 == y1 and x0 != x1]
    leaf_ys = sorted({y for _, low, y in horizontal if low == 0})
    case.assertEqual(len(leaf_ys), len(leaves))
    top_first = sorted(leaf_ys, key=lambda y: -ax.transData.transform((0, y))[1])
    leaf_at = dict(zip(top_first, leaves))

    def clade(node):
        x, y0, y1 = node
        members = set()
        for high, low, y in horizontal:
            if high == x and y0 <= y <= y1:
                if low == 0:
                    members.add(leaf_at[y])
                else:
                    below = [v for v in vertical if v[0] == low and v[1] <= y <= v[2]]
                    case.assertEqual(len(below), 1)
                    members |= clade(below[0])
        return frozenset(members)

    drawn = {clade(v): v[0] for v in vertical}
    case.assertEqual(len(drawn), len(vertical))
    return ax, drawn


def drawn_texts(fig):
    """Every text the figure draws: its own, its axes' texts and labels, and
    the labels of the ticks within each axis's limits (matplotlib keeps
    labels of ticks outside them, which it does not draw)."""
    texts = list(fig.texts)
    for ax in fig.axes:
        texts += list(ax.texts) + [ax.xaxis.label, ax.yaxis.label, ax.title]
        for axis in (ax.xaxis, ax.yaxis):
            low, high = sorted(axis.get_view_interval())
            for tick in axis.get_major_ticks():
                if low - 1e-9 <= tick.get_loc() <= high + 1e-9:
                    texts += [tick.label1, tick.label2]
    return [t for t in texts if t.get_visible() and t.get_text()]


def text_outside(fig):
    """Every drawn text of the figure that reaches past its edge."""
    width, height = fig.canvas.get_width_height()
    cut = []
    for text in drawn_texts(fig):
        box = text.get_window_extent()
        if box.x0 < 0 or box.y0 < 0 or box.x1 > width or box.y1 > height:
            cut.append(text.get_text())
    return cut


class PlotsTest(unittest.TestCase):
    # A tree whose nodes are at 0.05, 0.1 and 0.41, its leaves in an order
    # that is neither the matrix's nor sorted.
    TREE = "((b:0.05,a:0.05):0.36,(d_2:0.1,c.1:0.1):0.31);\n"
    MATRIX = ("sample\ta\tb\tc.1\td_2\n"
              "a\t100\t90\t10\t20\n"
              "b\t90\t100\t30\t40.1235\n"
              "c.1\t10\t30\t100\t80\n"
              "d_2\t20\t40.1235\t80\t100\n")
    # Row X, column Y: X's reads found in Y; every cell differs.
    CONTAINMENT = ("sample\ta\tb\tc.1\td_2\n"
                   "a\t100\t91.5\t11\t21\n"
                   "b\t89\t100\t31\t42\n"
                   "c.1\t9\t29\t100\t82\n"
                   "d_2\t19\t39\t78\t100\n")

    def setUp(self):
        self.tmp = temporary(self, "morvane_plots_")

    def test_dendrogram_heights_are_the_trees(self):
        # The hand-made tree (0.41 high: today's fault drew such a root at
        # twice its height) and the trees gather writes at 3, 8 and 30 samples.
        cases = [("hand-made", self.MATRIX, self.TREE),
                 ("two samples", "sample\tx\ty\nx\t100\t0\ny\t0\t100\n", "(y:0.5,x:0.5);\n")]
        for n in (3, 8, 30):
            names, sim, _, tree = study(n, seed=n)
            cases.append(("%d samples" % n, sim, tree))
        for label, matrix, tree in cases:
            for picture in ("similarity", "tree"):
                with self.subTest(label, picture=picture):
                    leaves, heights = newick_model(tree)
                    fig = figure_of(self.tmp, picture, matrix, tree)
                    names = [t for t, _, _ in tick_names(heatmap_axes(fig) if picture == "similarity"
                                                         else tree_segments(fig)[0], "y")]
                    self.assertEqual(names, leaves)
                    ax, drawn = drawn_heights(self, fig, names)
                    self.assertEqual(sorted(drawn, key=sorted), sorted(heights, key=sorted))
                    for clade, height in heights.items():
                        self.assertAlmostEqual(drawn[clade], height, places=5, msg=sorted(clade))
                    # The root is the highest line, and the axis starts at it.
                    root = max(heights.values())
                    self.assertAlmostEqual(max(max(s[0], s[1]) for s in tree_segments(fig)[1]), root, places=5)
                    self.assertGreaterEqual(ax.get_xlim()[0], root)
                    self.assertLess(ax.get_xlim()[0], root * 1.1)
                    self.assertEqual(ax.get_xlim()[1], 0)
                    plots.pyplot().close(fig)
        self.assertAlmostEqual(max(newick_model(self.TREE)[1].values()), 0.41)

    def test_cells_in_the_trees_order_diagonal_top_left_to_bottom_right(self):
        # Read as a reader does: the cell under a column's name and beside a
        # row's name holds that row's value against that column.
        for picture, matrix in (("similarity", self.MATRIX), ("containment", self.CONTAINMENT)):
            with self.subTest(picture):
                names, values, cells = plots.parse_matrix("m", matrix)
                fig = figure_of(self.tmp, picture, matrix, self.TREE)
                ax = heatmap_axes(fig)
                columns, rows = tick_names(ax, "x"), tick_names(ax, "y")
                order = ["b", "a", "d_2", "c.1"]
                self.assertEqual([c for c, _, _ in columns], order)
                self.assertEqual([r for r, _, _ in rows], order)
                seen = {}
                for text in ax.texts:
                    box = text.get_window_extent()
                    x, y = (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2
                    column = min(columns, key=lambda c: abs(c[1] - x))
                    row = min(rows, key=lambda r: abs(r[2] - y))
                    self.assertLess(abs(column[1] - x), 2)
                    self.assertLess(abs(row[2] - y), 2)
                    seen[(row[0], column[0])] = (text.get_text(), x, y)
                self.assertEqual(len(seen), 16)
                for (r, c), (text, _, _) in seen.items():
                    # Whole numbers as written, others to one decimal.
                    i, j = names.index(r), names.index(c)
                    written = cells[i][j]
                    self.assertEqual(text, written if written.isdigit() else "%.1f" % values[i][j], (r, c))
                diagonal = [seen[(x, x)] for x in order]
                self.assertEqual([t for t, _, _ in diagonal], ["100"] * 4)
                # Pixels: x grows to the right, y to the top.
                self.assertEqual([d[1] for d in diagonal], sorted(d[1] for d in diagonal))
                self.assertEqual([d[2] for d in diagonal], sorted((d[2] for d in diagonal), reverse=True))
                if picture == "containment":
                    self.assertEqual(seen[("b", "a")][0], "89")
                    self.assertEqual(seen[("a", "b")][0], "91.5")
                    self.assertEqual(ax.get_ylabel(), "reads of")
                    self.assertEqual(ax.get_xlabel(), "found in")
                plots.pyplot().close(fig)

    def test_no_text_cut_and_values_inside_their_cells(self):
        for n in (3, 8, 30):
            names, sim, cont, tree = study(n, seed=n, long_names=True)
            for picture, matrix in (("similarity", sim), ("containment", cont), ("tree", None)):
                with self.subTest(n=n, picture=picture):
                    fig = figure_of(self.tmp, picture, matrix, tree)
                    self.assertEqual(text_outside(fig), [])
                    if n == 3 and picture == "similarity":
                        # The check sees a name cut by a figure too narrow.
                        width, height = fig.get_size_inches()
                        fig.set_size_inches(width / 2, height)
                        fig.canvas.draw()
                        self.assertIn(names[0], text_outside(fig))
                        fig.set_size_inches(width, height)
                        fig.canvas.draw()
                    ax = heatmap_axes(fig) if picture != "tree" else tree_segments(fig)[0]
                    shown = [t for t, _, _ in tick_names(ax, "y")]
                    self.assertEqual(sorted(shown), sorted(names))
                    if picture == "tree":
                        plots.pyplot().close(fig)
                        continue
                    self.assertEqual(sorted(t for t, _, _ in tick_names(ax, "x")), sorted(names))
                    box = ax.get_window_extent()
                    cell_w, cell_h = box.width / n, box.height / n
                    for text in ax.texts:
                        extent = text.get_window_extent()
                        self.assertLess(extent.width, cell_w * 0.95, text.get_text())
                        self.assertLess(extent.height, cell_h * 0.95, text.get_text())
                    # The names of the rows end before the colour bar.
                    right = max(label.get_window_extent().x1 for label in ax.get_yticklabels())
                    bar = [a for a in fig.axes if a is not ax and a.get_window_extent().x0 > box.x1]
                    self.assertEqual(len(bar), 1)
                    self.assertLess(right, bar[0].get_window_extent().x0)
                    plots.pyplot().close(fig)

    def test_cells_of_warned_pairs_framed(self):
        from matplotlib.patches import Rectangle
        write(os.path.join(self.tmp, "w.tsv"), "sample\tother\twarning\nc.1\ta\tWarning: one\n"
                                               "c.1\ta\tWarning: two\nd_2\tgone\tWarning: not in the matrix\n"
                                               "b\ta\tmorvane --check failed: Unknown option --check\n")
        write(os.path.join(self.tmp, "none.tsv"), "sample\tother\twarning\n")
        for picture, matrix in (("similarity", self.MATRIX), ("containment", self.CONTAINMENT)):
            with self.subTest(picture=picture):
                for warnings, framed in (("w.tsv", {(0, 3), (3, 0)}), ("none.tsv", set()), (None, set())):
                    path = os.path.join(self.tmp, "figure", "m.tsv")
                    write(path, matrix)
                    write(os.path.join(self.tmp, "figure", "t.nwk"), self.TREE)
                    fig = plots.figure(picture, path, os.path.join(self.tmp, "figure", "t.nwk"),
                                       warnings and os.path.join(self.tmp, warnings))
                    fig.canvas.draw()
                    ax = heatmap_axes(fig)
                    # The tree's order: b, a, d_2, c.1; a is row 1, c.1 row 3.
                    frames = {(int(p.get_y()), int(p.get_x())) for p in ax.patches if isinstance(p, Rectangle)}
                    self.assertEqual(frames, {(1, 3), (3, 1)} if framed else set())
                    titles = " ".join(t.get_text() for t in fig.texts)
                    self.assertEqual("framed in red: 1 pair with warnings (warnings.tsv)" in titles, bool(framed))
                    self.assertEqual(text_outside(fig), [])
                    plots.pyplot().close(fig)
        write(os.path.join(self.tmp, "figure", "m.tsv"), self.MATRIX)
        proc = run_script("plots.py", "similarity", os.path.join(self.tmp, "figure", "m.tsv"),
                          os.path.join(self.tmp, "figure", "t.nwk"), os.path.join(self.tmp, "s.png"),
                          os.path.join(self.tmp, "w.tsv"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "s.png")))

    def test_written_pictures(self):
        for name, text in (("m.tsv", self.MATRIX), ("c.tsv", self.CONTAINMENT), ("t.nwk", self.TREE)):
            write(os.path.join(self.tmp, name), text)
        p = lambda name: os.path.join(self.tmp, name)  # noqa: E731
        for args in (("similarity", p("m.tsv"), p("t.nwk"), p("s.png")),
                     ("containment", p("c.tsv"), p("t.nwk"), p("c.png")),
                     ("tree", p("t.nwk"), p("tree.png"))):
            with self.subTest(args[0]):
                proc = run_script("plots.py", *args)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
                fig = figure_of(self.tmp, args[0], read(args[1]) if args[0] != "tree" else None, self.TREE)
                self.assertEqual(png_size(read_bytes(args[-1])), fig.canvas.get_width_height())
                plots.pyplot().close(fig)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["c.png", "c.tsv", "figure", "m.tsv", "s.png", "t.nwk", "tree.png"])
        # The same inputs draw the same bytes.
        first = read_bytes(p("s.png"))
        self.assertEqual(run_script("plots.py", "similarity", p("m.tsv"), p("t.nwk"), p("s.png")).returncode, 0)
        self.assertEqual(read_bytes(p("s.png")), first)

    def test_refused_inputs(self):
        m = self.MATRIX
        asym = m.replace("b\t90\t100", "b\t91\t100")
        cases = [
            ("no matrix", "similarity", None, self.TREE, "cannot read %(m)s: "),
            ("no header", "similarity", m.replace("sample\t", "name\t", 1), self.TREE,
             "%(m)s: the first line is not a header starting with 'sample'"),
            ("row missing", "similarity", m.rsplit("d_2\t", 1)[0], self.TREE,
             "%(m)s: 4 names in the header but 3 rows"),
            ("row misnamed", "similarity", m.replace("\nc.1\t", "\nc2\t"), self.TREE,
             "%(m)s, line 4: row 'c2' where the header has 'c.1'"),
            ("short row", "similarity", m.replace("\t40.1235\n", "\n", 1), self.TREE,
             "%(m)s, line 3: 3 cells for 4 names"),
            ("not a number", "similarity", m.replace("\t80\t", "\tx\t", 1), self.TREE,
             "%(m)s, line 5: a cell is not a number"),
            ("above 100", "containment", m.replace("\t80\t", "\t101\t", 1), self.TREE,
             "%(m)s, line 5: a cell is outside 0 to 100"),
            ("diagonal", "containment", m.replace("d_2\t20\t40.1235\t80\t100", "d_2\t20\t40.1235\t80\t99"), self.TREE,
             "%(m)s: the cell of d_2 with itself is 99, not 100"),
            ("asymmetric", "similarity", asym, self.TREE, "%(m)s: b and a differ from a and b"),
            ("tree names another", "similarity", m, self.TREE.replace("c.1", "c.9"),
             "%(t)s and %(m)s do not name the same samples (c.9)"),
            ("tree lacks one", "similarity", m, "((b:0.05,a:0.05):0.36,d_2:0.41);",
             "%(t)s and %(m)s do not name the same samples (c.1)"),
            ("not Newick", "tree", None, "((a:1,b:1);",
             "%(t)s: not a Newick tree: ',' or ')' expected at character 11"),
            ("no end", "tree", None, "(a:1,b:1)", "%(t)s: not a Newick tree: ';' expected at the end at character 10"),
            ("negative", "tree", None, "(a:-1,b:1);", "%(t)s: not a Newick tree: a negative branch length"),
        ]
        for label, picture, matrix, tree, message in cases:
            with self.subTest(label):
                tmp = temporary(self, "morvane_plots_")
                paths = {"m": os.path.join(tmp, "m.tsv"), "t": os.path.join(tmp, "t.nwk")}
                if matrix is not None:
                    write(paths["m"], matrix)
                write(paths["t"], tree)
                out = os.path.join(tmp, "out.png")
                args = [picture] + ([] if picture == "tree" else [paths["m"]]) + [paths["t"], out]
                proc = run_script("plots.py", *args)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertTrue(proc.stderr.startswith("plots: " + message % paths), proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([f for f in os.listdir(tmp) if "tmp" in f], [])
        proc = run_script("plots.py", "heatmap", "m", "t", "o")
        self.assertEqual(proc.returncode, 2)
        self.assertTrue(proc.stderr.startswith("Usage: plots.py"))


# --- The report ---------------------------------------------------------------

class Page(html.parser.HTMLParser):
    """Every tag with its attributes, the text of each element by id, the
    cells of each table by id, and the page's style."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.stack, self.text, self.tables = [], [], {}, {}
        self.style = ""

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if tag == "table":
            self.tables[attrs.get("id")] = []
        elif tag == "tr":
            self.current_table().append([])
        elif tag in ("td", "th"):
            self.current_table()[-1].append("")
        if "id" in attrs:
            self.text[attrs["id"]] = ""
        if tag not in self.VOID:
            self.stack.append((tag, attrs.get("id")))

    def current_table(self):
        ident = [i for tag, i in self.stack if tag == "table"][-1]
        return self.tables[ident]

    def handle_endtag(self, tag):
        while self.stack:
            if self.stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        tags = [tag for tag, _ in self.stack]
        if tags and tags[-1] == "style":
            self.style += data
        if any(tag in ("td", "th") for tag in tags):
            self.current_table()[-1][-1] += data
        for _, ident in self.stack:
            if ident is not None:
                self.text[ident] += data


def parse_page(text):
    page = Page()
    page.feed(text)
    return page


def matrix_rows(text):
    return [line.split("\t") for line in text.splitlines()]


class ReportTest(unittest.TestCase):
    WARNINGS = (("s05", "s02", "Warning: 12 reads of <s05> & \"more\"\tare too short"),
                ("s07", "s00", "Warning: the index saturated"))

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morvane_report_")
        cls.results = os.path.join(cls.tmp, "results")
        cls.names = write_results(cls.results, 8, warnings=cls.WARNINGS, long_names=False)
        make_pictures(cls(), cls.results)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.results, name)

    def make(self, results=None):
        results = results or self.results
        proc = run_script("report.py", results)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        return read(os.path.join(results, "report.html"))

    def test_self_contained(self):
        text = self.make()
        page = parse_page(text)
        tags = [tag for tag, _ in page.tags]
        for tag in ("script", "link", "iframe", "object", "embed", "base", "source", "video", "audio", "form"):
            self.assertNotIn(tag, tags)
        # The pictures are the files' own bytes, in the page's order.
        images = [attrs for tag, attrs in page.tags if tag == "img"]
        self.assertEqual([a["id"] for a in images], ["similarity-picture", "containment-picture", "tree-picture"])
        for attrs, name in zip(images, ("heatmap.png", "containment.png", "tree.png")):
            prefix = "data:image/png;base64,"
            self.assertTrue(attrs["src"].startswith(prefix))
            self.assertEqual(base64.b64decode(attrs["src"][len(prefix):], validate=True),
                             read_bytes(self.path(name)))
            self.assertTrue(attrs["alt"])
        # Every other reference is a link within the page to one of its ids.
        ids = {attrs["id"] for _, attrs in page.tags if "id" in attrs}
        refs = [(tag, key, value) for tag, attrs in page.tags for key, value in attrs.items()
                if key in ("src", "href", "srcset", "action", "data", "poster", "background") and tag != "img"]
        self.assertTrue(refs)
        for tag, key, value in refs:
            self.assertEqual((tag, key), ("a", "href"))
            self.assertIn(value[1:], ids)
            self.assertTrue(value.startswith("#"))
        self.assertNotRegex(page.style, r"url\(|@import")
        self.assertNotRegex(re.sub(r"data:image/png;base64,[A-Za-z0-9+/=]+", "", text),
                            r"(?i)(https?:|ftp:|file:|//[a-z0-9.-]+/)")
        policy = [a["content"] for tag, a in page.tags if tag == "meta" and a.get("http-equiv")]
        self.assertEqual(policy, ["default-src 'none'; img-src data:; style-src 'unsafe-inline'"])
        # Nothing of the machine in the page, and the same inputs make the same bytes.
        self.assertNotIn(self.tmp, text)
        self.assertEqual(self.make(), text)

    def test_tables_as_the_files_give_them(self):
        page = parse_page(self.make())
        reads = matrix_rows(read(self.path("reads.tsv")))
        self.assertEqual(reads[0], ["sample", "reads", "valid_reads", "kept_fewest", "kept_most",
                                    "zz_first_of_mine", "aa_last"])
        self.assertEqual(page.tables["samples-table"], reads)
        self.assertEqual(page.tables["similarity-table"], matrix_rows(read(self.path("matrix.tsv"))))
        self.assertEqual(page.tables["containment-table"], matrix_rows(read(self.path("containment.tsv"))))
        self.assertEqual(page.tables["warnings-table"],
                         [["sample", "other", "warning"]] + [list(w) for w in self.WARNINGS])
        settings = json.loads(read(self.path("settings.json")))
        self.assertEqual(page.tables["settings-table"],
                         [["setting", "value"], ["version", "morvane 9.8.7"], ["samples", "samples.tsv"],
                          ["k", "31"], ["t", "2"], ["min_length", "64"], ["max_n", "null"], ["strict", "true"],
                          ["partners", "7"]])
        self.assertEqual(list(settings), [row[0] for row in page.tables["settings-table"][1:]])
        self.assertEqual(page.text["version"], "morvane 9.8.7")
        self.assertIn("8 samples, 28 pairs, morvane 9.8.7. 2 warnings.", page.text["summary"])
        self.assertEqual(page.text["newick"], read(self.path("tree.nwk")).strip())

    def test_no_warnings(self):
        results = os.path.join(temporary(self, "morvane_report_"), "results")
        shutil.copytree(self.results, results)
        write(os.path.join(results, "warnings.tsv"), "sample\tother\twarning\n")
        page = parse_page(self.make(results))
        self.assertNotIn("warnings-table", page.tables)
        self.assertEqual(page.text["no-warnings"], "No pair gave a warning.")
        self.assertIn("No warnings.", page.text["summary"])

    def test_refused_inputs(self):
        cases = [
            ("no matrix", "matrix.tsv", None, "cannot read {file}: "),
            ("matrix rows", "matrix.tsv", "sample\ta\tb\nb\t100\t1\na\t1\t100\n",
             "{file}: the rows do not name the samples of the header, in its order"),
            ("containment of others", "containment.tsv", "sample\ta\tb\na\t100\t1\nb\t1\t100\n",
             "{file} and {results}/matrix.tsv do not name the same samples in the same order"),
            ("reads header", "reads.tsv", "name\treads\n", "{file}: the header starts with 'name', not 'sample'"),
            ("reads row", "reads.tsv", "sample\treads\ns00\n", "{file}, line 2: 1 fields where the header has 2"),
            ("empty warnings", "warnings.tsv", "", "{file} is empty: a header row is missing"),
            ("warnings header", "warnings.tsv", "sample\twarning\n",
             "{file}: the header is 'sample\\twarning', not 'sample\\tother\\twarning'"),
            ("settings not JSON", "settings.json", "{", "{file} is not JSON: "),
            ("settings without version", "settings.json", "{\"k\": 31}", "{file} is not an object with a \"version\""),
            ("settings a list", "settings.json", "[1]", "{file} is not an object with a \"version\""),
            ("picture not PNG", "tree.png", "<svg/>", "{file} is not a PNG picture"),
            ("not UTF-8", "reads.tsv", b"sample\xff\n", "{file} is not UTF-8 text: "),
        ]
        for label, name, content, message in cases:
            with self.subTest(label):
                results = os.path.join(temporary(self, "morvane_report_"), "results")
                shutil.copytree(self.results, results)
                target = os.path.join(results, name)
                if content is None:
                    os.unlink(target)
                else:
                    with open(target, "wb") as f:
                        f.write(content if isinstance(content, bytes) else content.encode())
                proc = run_script("report.py", results)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                expected = "report: " + message.format(file=target, results=results)
                self.assertTrue(proc.stderr.startswith(expected), (proc.stderr, expected))
                self.assertEqual(proc.stderr.count("\n"), 1)
                self.assertEqual([f for f in os.listdir(results) if f.startswith(".") or f == "report.html"], [])


class RulesTest(unittest.TestCase):
    """workflow/rules/report.smk included by a Snakefile, as the workflow's
    own includes it, on the results its other rules leave."""

    def snakemake(self, folder, *args):
        program = shutil.which("snakemake")
        if program is None:
            raise AssertionError("snakemake is missing: scripts/deps.sh installs it")
        write(os.path.join(folder, "Snakefile"),
              "include: %r\n\nrule all:\n    input:\n        \"results/report.html\",\n"
              % os.path.join(ROOT, "workflow", "rules", "report.smk"))
        return subprocess.run([program, "-s", os.path.join(folder, "Snakefile"), "--directory", folder,
                               "--cores", "1", "--nocolor"] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)

    def test_pictures_and_report(self):
        tmp = temporary(self, "morvane_rules_")
        write_results(os.path.join(tmp, "results"), 4, warnings=[("s03", "s01", "Warning: x")])
        proc = self.snakemake(tmp)
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
        self.assertEqual(sorted(re.findall(r"^localrule (\S+):$", proc.stdout, re.M)),
                         ["all", "plot_containment", "plot_similarity", "plot_tree", "report_html"])
        page = parse_page(read(os.path.join(tmp, "results", "report.html")))
        self.assertEqual(page.text["version"], "morvane 9.8.7")
        for name in ("heatmap.png", "containment.png", "tree.png"):
            png_size(read_bytes(os.path.join(tmp, "results", name)))

    def test_a_failed_picture_leaves_the_others(self):
        tmp = temporary(self, "morvane_rules_")
        results = os.path.join(tmp, "results")
        write_results(results, 4)
        write(os.path.join(results, "containment.tsv"), "sample\ts00\n")
        proc = self.snakemake(tmp, "--keep-going")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("plots: %s: the header needs two or more distinct names" % "results/containment.tsv",
                      proc.stdout)
        made = sorted(f for f in os.listdir(results) if f.endswith((".png", ".html")))
        self.assertEqual(made, ["heatmap.png", "tree.png"])


# --- In Chromium --------------------------------------------------------------

def chromium_program():
    return os.environ.get("CHROMIUM") or shutil.which("chromium")


class DevTools:
    """Chromium driven through its DevTools protocol on a pipe (fds 3 and 4
    of the browser: JSON messages ended by a NUL byte)."""

    def __init__(self, program, args, log):
        to_child, self.to_browser = os.pipe()
        self.from_browser, from_child = os.pipe()
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_child, from_child)]
        for fd in (to_child, from_child):
            os.close(fd)

        def child():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.proc = subprocess.Popen([program] + args + ["--remote-debugging-pipe", "about:blank"],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     preexec_fn=child, pass_fds=(3, 4))
        for fd in high:
            os.close(fd)
        self.buffer, self.events, self.next_id = b"", [], 0

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise AssertionError("Chromium did not answer in time")
            data = os.read(self.from_browser, 1 << 16)
            if not data:
                raise AssertionError("Chromium closed its pipe")
            self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.receive(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def wait(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == method for e in self.events):
            self.events.append(self.receive(deadline))

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except AssertionError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


# What the page holds once loaded: its pictures (loaded or not), its tables,
# every attribute that could name something to fetch, and the resources the
# page's own performance record lists.
PAGE_STATE = r"""JSON.stringify({
  title: document.title,
  images: [...document.images].map(i => ({id: i.id, complete: i.complete,
                                           width: i.naturalWidth, height: i.naturalHeight})),
  tables: Object.fromEntries([...document.querySelectorAll('table')].map(
      t => [t.id, [...t.rows].map(r => [...r.cells].map(c => c.textContent))])),
  references: [...document.querySelectorAll('*')].flatMap(e => [...e.attributes]
      .filter(a => /^(src|href|srcset|action|data|poster|background|xlink:href)$/i.test(a.name))
      .map(a => a.value.slice(0, 40))),
  resources: performance.getEntriesByType('resource').map(r => r.name.slice(0, 80)),
  scripts: document.scripts.length,
  version: (document.getElementById('version') || {}).textContent
})"""


def open_in_chromium(case, page_path, workdir):
    """Opens page_path in headless Chromium: (the page's state, the URLs
    the page sent requests for, the URLs of the requests Chromium logged
    for the page, the console's messages). Chromium's proxy is a port of
    the loopback nobody listens on, so nothing leaves the machine; its
    network log (--log-net-log) records every request the browser makes,
    the page's marked with the page's origin as initiator, Chromium's own
    background requests with none."""
    program = chromium_program()
    profile = tempfile.mkdtemp(prefix="profile_", dir=workdir)
    netlog = os.path.join(workdir, "netlog.json")
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
            "--proxy-server=http://127.0.0.1:%d" % dead.getsockname()[1], "--proxy-bypass-list=<-loopback>",
            "--log-net-log=" + netlog, "--net-log-capture-mode=Everything"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    with open(os.path.join(workdir, "chromium.log"), "wb") as log:
        browser = DevTools(program, args, log)
        try:
            target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Network", "Page", "Runtime", "Log"):
                browser.call(domain + ".enable", session=session)
            browser.call("Page.navigate", {"url": "file://" + page_path}, session=session)
            browser.wait("Page.loadEventFired")
            # Late requests (a style's font, say) get a moment to show.
            time.sleep(0.5)
            state = browser.call("Runtime.evaluate", {"expression": PAGE_STATE, "returnByValue": True},
                                 session=session)
            state = json.loads(state["result"]["value"])
        finally:
            browser.close()
            dead.close()
    sent = [short(e["params"]["request"]["url"]) for e in browser.events
            if e.get("method") == "Network.requestWillBeSent"]
    console = [e["params"] for e in browser.events
               if e.get("method") in ("Log.entryAdded", "Runtime.consoleAPICalled", "Runtime.exceptionThrown")]
    return state, sent, page_requests(netlog), console


PNG_URI = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n").decode()


def short(url):
    """A URL as a message shows it: a data URI by its first bytes."""
    return url[:30] + "..." if url.startswith("data:") else url


def page_requests(netlog):
    """The URLs of the requests in a network log that a page initiated
    (Chromium's own carry "not an origin")."""
    with open(netlog, encoding="utf-8") as f:
        text = f.read()
    if not text.rstrip().endswith("}"):  # a log cut at the browser's exit
        text = text.rstrip().rstrip(",") + "]}"
    log = json.loads(text)
    kinds = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    urls = []
    for event in log["events"]:
        params = event.get("params") or {}
        if kinds[event["type"]] == "URL_REQUEST_START_JOB" and "url" in params:
            if params.get("initiator") != "not an origin":
                urls.append(params["url"])
    return urls


class ChromiumTest(unittest.TestCase):
    def setUp(self):
        self.tmp = temporary(self, "morvane_chromium_")
        self.results = os.path.join(self.tmp, "results")
        warnings = [("s%02d" % i, "s00", "Warning: %d reads can never be found" % i) for i in (3, 5)]
        self.names = write_results(self.results, 8, warnings=warnings)
        make_pictures(self, self.results)
        proc = run_script("report.py", self.results)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.page = os.path.join(self.results, "report.html")

    def test_renders_offline(self):
        state, sent, logged, console = open_in_chromium(self, self.page, self.tmp)
        self.assertEqual(state["title"], "morvane study of 8 samples")
        self.assertEqual(state["version"], "morvane 9.8.7")
        self.assertEqual(state["scripts"], 0)
        sizes = [png_size(read_bytes(os.path.join(self.results, name)))
                 for name in ("heatmap.png", "containment.png", "tree.png")]
        self.assertEqual(state["images"], [{"id": ident, "complete": True, "width": w, "height": h}
                                           for ident, (w, h) in zip(("similarity-picture", "containment-picture",
                                                                     "tree-picture"), sizes)])
        tables = state["tables"]
        self.assertEqual(tables["samples-table"], matrix_rows(read(os.path.join(self.results, "reads.tsv"))))
        self.assertEqual(tables["similarity-table"], matrix_rows(read(os.path.join(self.results, "matrix.tsv"))))
        self.assertEqual(tables["containment-table"],
                         matrix_rows(read(os.path.join(self.results, "containment.tsv"))))
        self.assertEqual(len(tables["warnings-table"]), 3)
        self.assertEqual(tables["settings-table"][1], ["version", "morvane 9.8.7"])
        self.assertTrue(all(r.startswith(("data:image/png;base64,", "#")) for r in state["references"]),
                        state["references"])
        self.assertEqual(state["resources"], [])
        # DevTools reports the page's own file and its three data URIs.
        self.assertEqual(sorted(sent), sorted(["file://" + self.page] + [short(PNG_URI)] * 3))
        self.assertEqual(logged, [])
        self.assertEqual(console, [])

    def test_a_page_that_fetches_is_caught(self):
        # The same checks see a picture and a style from the network once
        # the page names them (and its policy no longer forbids them).
        text = read(self.page)
        text = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", text)
        text = text.replace("</style>",
                            '</style><link rel="stylesheet" href="https://fonts.report-test.invalid/a.css">')
        text = text.replace("<h1>", "<img src=\"http://images.report-test.invalid/b.png\"><h1>")
        bad = os.path.join(self.results, "bad.html")
        write(bad, text)
        state, sent, logged, _ = open_in_chromium(self, bad, self.tmp)
        remote = ["https://fonts.report-test.invalid/a.css", "http://images.report-test.invalid/b.png"]
        self.assertEqual(sorted(set(sent) - {"file://" + bad, short(PNG_URI)}), sorted(remote))
        self.assertEqual(sorted(set(logged)), sorted(remote))
        self.assertEqual(sorted(state["resources"]), sorted(remote))
        self.assertFalse(state["images"][0]["complete"] and state["images"][0]["width"])


GROUPS = {"plots": PlotsTest, "report": [ReportTest, RulesTest], "chromium": ChromiumTest}


def main(argv):
    if len(argv) != 2 or argv[1] not in GROUPS:
        sys.stderr.write("Usage: report_test.py %s\n" % "|".join(GROUPS))
        return 2
    group = argv[1]
    if group == "chromium":
        program = chromium_program()
        if not program or not os.access(program, os.X_OK):
            print("chromium is missing (CHROMIUM or chromium on PATH): skipped; "
                  "bash scripts/deps.sh chromium installs it")
            return 77
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        python = snakemake_python()
        if os.path.realpath(python) != os.path.realpath(sys.executable):
            os.execv(python, [python, "-B"] + argv)
        raise
    cases = GROUPS[group] if isinstance(GROUPS[group], list) else [GROUPS[group]]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
