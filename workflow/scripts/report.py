"""The study's report: one HTML file that opens offline.

Usage: report.py RESULTS
  reads from the folder RESULTS the files below and writes
  RESULTS/report.html. Under Snakemake the same runs from the rule's input
  (by the keys of INPUTS) and output.

Inputs: matrix.tsv and containment.tsv (the matrices, shown as written),
heatmap.png, containment.png and tree.png (their pictures), tree.nwk,
reads.tsv (a header row, the first column `sample`, the others shown in
their order), warnings.tsv (header sample, other, warning; maybe no rows)
and settings.json (an object: "version", as `morvane --version` prints it,
then the settings in order).

The page is self-contained: its pictures are data URIs, its style is in the
page, it has no script, and its Content-Security-Policy lets it load
nothing but those, so a browser fetches nothing, online or not. The page
depends only on its inputs (no date, no path of the machine), and it is
written to a temporary name and renamed.
"""

import base64
import html
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atomic  # noqa: E402


class ReportError(Exception):
    """An input that cannot be shown, as one line of text."""


INPUTS = (("matrix", "matrix.tsv"), ("containment", "containment.tsv"), ("tree", "tree.nwk"),
          ("heatmap", "heatmap.png"), ("containment_heatmap", "containment.png"), ("tree_picture", "tree.png"),
          ("reads", "reads.tsv"), ("warnings", "warnings.tsv"), ("settings", "settings.json"))
OUTPUT = "report.html"

PNG = b"\x89PNG\r\n\x1a\n"


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise ReportError("cannot read %s: %s" % (path, e))


def read_text(path):
    try:
        return read_bytes(path).decode("utf-8")
    except UnicodeDecodeError as e:
        raise ReportError("%s is not UTF-8 text: %s" % (path, e))


def read_table(path, header=None, first=None):
    """(header, rows) of a tab-separated table, every row as wide as the
    header (its last field keeping any further tab). header: the header it
    must have; first: its first column's."""
    lines = read_text(path).splitlines()
    if not lines:
        raise ReportError("%s is empty: a header row is missing" % path)
    head = lines[0].split("\t")
    if header is not None and head != list(header):
        raise ReportError("%s: the header is %r, not %r" % (path, "\t".join(head), "\t".join(header)))
    if first is not None and head[0] != first:
        raise ReportError("%s: the header starts with %r, not %r" % (path, head[0], first))
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        row = line.split("\t", len(head) - 1)
        if len(row) != len(head):
            raise ReportError("%s, line %d: %d fields where the header has %d"
                              % (path, number, len(row), len(head)))
        rows.append(row)
    return head, rows


def read_matrix(path):
    head, rows = read_table(path, first="sample")
    names = head[1:]
    if [row[0] for row in rows] != names:
        raise ReportError("%s: the rows do not name the samples of the header, in its order" % path)
    return head, rows


def read_settings(path):
    try:
        settings = json.loads(read_text(path))
    except ValueError as e:
        raise ReportError("%s is not JSON: %s" % (path, e))
    if not isinstance(settings, dict) or "version" not in settings:
        raise ReportError("%s is not an object with a \"version\"" % path)
    return settings


def read_png(path):
    data = read_bytes(path)
    if not data.startswith(PNG):
        raise ReportError("%s is not a PNG picture" % path)
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


# --- The page ---------------------------------------------------------------

E = html.escape

STYLE = """
body { font-family: sans-serif; margin: 1.5em 2em; color: #222; max-width: none; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ccc; }
nav a { margin-right: 1em; }
p.note { color: #444; max-width: 60em; }
.figure { overflow-x: auto; }
.figure img { max-width: none; display: block; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: left; }
th { background: #eee; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
.warned { color: #8a1f00; font-weight: bold; }
pre { white-space: pre-wrap; word-break: break-all; background: #f6f6f6; padding: 0.5em; }
"""

# Nothing but the page's own style and its data: pictures.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


def is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return text.strip() != ""


def cell(text, tag="td", numbers=False):
    """A cell; with numbers, a number is aligned on the right."""
    kind = ' class="number"' if numbers and is_number(text) else ""
    return "<%s%s>%s</%s>" % (tag, kind, E(text), tag)


def html_table(ident, head, rows, row_headers=False, numbers=True):
    """A table of the header head and rows; row_headers: the first cell of
    each row heads it."""
    lines = ['<table id="%s">' % ident, "<thead><tr>%s</tr></thead>" % "".join(cell(h, "th") for h in head),
             "<tbody>"]
    for row in rows:
        first = cell(row[0], "th" if row_headers else "td", numbers)
        lines.append("<tr>%s%s</tr>" % (first, "".join(cell(x, "td", numbers) for x in row[1:])))
    lines.append("</tbody></table>")
    return "\n".join(lines)


def figure(ident, src, alt):
    return '<div class="figure"><img id="%s" src="%s" alt="%s"></div>' % (ident, src, E(alt, quote=True))


def setting_text(value):
    return value if isinstance(value, str) else json.dumps(value)


def warnings_section(rows):
    if not rows:
        return '<p id="no-warnings">No pair gave a warning.</p>'
    note = ('<p class="warned">%d warning%s: read each pair&#39;s number with its warning.</p>'
            % (len(rows), "" if len(rows) == 1 else "s"))
    return note + html_table("warnings-table", ["sample", "other", "warning"], rows, numbers=False)


def matrix_section(ident, title, note, src, alt, head, rows):
    return "\n".join([
        '<section id="%s"><h2>%s</h2>' % (ident, E(title)),
        '<p class="note">%s</p>' % note,
        figure(ident + "-picture", src, alt),
        "<details><summary>The values, as in %s.tsv</summary>" % ("matrix" if ident == "similarity" else ident),
        html_table(ident + "-table", head, rows, row_headers=True),
        "</details></section>"])


def top(title, n, version, warned):
    """The page's head, its title, the summary line and the links to its
    sections."""
    return [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta http-equiv="Content-Security-Policy" content="%s">' % POLICY,
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<title>%s</title>" % E(title),
        "<style>%s</style></head><body>" % STYLE,
        "<h1>%s</h1>" % E(title),
        '<p id="summary">%d samples, %d pairs, <span id="version">%s</span>. %s</p>'
        % (n, n * (n - 1) // 2, E(version),
           '<a class="warned" href="#warnings">%d warning%s</a>.' % (warned, "" if warned == 1 else "s")
           if warned else "No warnings."),
        '<nav><a href="#warnings">Warnings</a><a href="#similarity">Similarity</a>'
        '<a href="#containment">Containment</a><a href="#tree">Tree</a><a href="#samples">Samples</a>'
        '<a href="#settings">Settings</a></nav>',
    ]


def page(inputs):
    """The HTML of the report from the inputs, by the keys of INPUTS."""
    m_head, m_rows = read_matrix(inputs["matrix"])
    c_head, c_rows = read_matrix(inputs["containment"])
    if c_head != m_head:
        raise ReportError("%s and %s do not name the same samples in the same order"
                          % (inputs["containment"], inputs["matrix"]))
    r_head, r_rows = read_table(inputs["reads"], first="sample")
    _, w_rows = read_table(inputs["warnings"], header=["sample", "other", "warning"])
    settings = read_settings(inputs["settings"])
    newick = read_text(inputs["tree"]).strip()
    pictures = {key: read_png(inputs[key]) for key in ("heatmap", "containment_heatmap", "tree_picture")}
    n = len(m_head) - 1
    parts = top("morvane study of %d samples" % n, n, setting_text(settings["version"]), len(w_rows)) + [
        '<section id="warnings"><h2>Warnings</h2>', warnings_section(w_rows), "</section>",
        matrix_section("similarity", "Similarity",
                       "The similarity score (%) of every two samples, in the order of the average-linkage "
                       "tree drawn at its left. The score is one number for both samples; for one "
                       "direction, read the containment below.",
                       pictures["heatmap"], "Heatmap of the similarity scores", m_head, m_rows),
        matrix_section("containment", "Containment",
                       "Row X, column Y: the percent of X&#39;s valid reads found in Y, in the order of the tree.",
                       pictures["containment_heatmap"], "Heatmap of the containment", c_head, c_rows),
        '<section id="tree"><h2>Tree</h2>',
        '<p class="note">Average linkage (UPGMA) of the distances 1 - score/100; a node sits at half the '
        "average distance of the clusters it joins (tree.nwk).</p>",
        figure("tree-picture", pictures["tree_picture"], "The average-linkage tree"),
        '<pre id="newick">%s</pre></section>' % E(newick),
        '<section id="samples"><h2>Samples</h2>',
        html_table("samples-table", r_head, r_rows, row_headers=True), "</section>",
        '<section id="settings"><h2>Settings</h2>',
        html_table("settings-table", ["setting", "value"],
                   [[key, setting_text(value)] for key, value in settings.items()], row_headers=True,
                   numbers=False),
        "</section>",
        "</body></html>",
    ]
    return "\n".join(parts) + "\n"


def write_report(inputs, path):
    atomic.write_text(path, page(inputs))


def run(inputs, path):
    try:
        write_report(inputs, path)
    except ReportError as e:
        sys.stderr.write("report: %s\n" % e)
        return 1
    return 0


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("Usage: report.py RESULTS\n")
        return 2
    results = argv[1]
    return run({key: os.path.join(results, name) for key, name in INPUTS}, os.path.join(results, OUTPUT))


def from_snakemake(smk):
    status = run({key: getattr(smk.input, key) for key, _ in INPUTS}, smk.output[0])
    if status:
        sys.exit(status)


if __name__ == "__main__":
    if "snakemake" in globals():
        from_snakemake(globals()["snakemake"])
    else:
        sys.exit(main(sys.argv))
