# The pictures and the report of a study, each its own rule, so that a
# picture that fails leaves the matrices and the tree as they are. They read
# results/matrix.tsv, containment.tsv, tree.nwk, reads.tsv, warnings.tsv and
# settings.json, and write:
#   results/heatmap.png      the similarity matrix with the tree at its left
#   results/containment.png  the containment matrix, in the tree's order
#   results/tree.png         the tree with the names of its leaves
#   results/report.html      all of it in one page that opens offline
# Each job takes a second on the machine that runs Snakemake.


localrules:
    plot_similarity,
    plot_containment,
    plot_tree,
    report_html,


rule plot_similarity:
    input:
        matrix="results/matrix.tsv",
        tree="results/tree.nwk",
        warnings="results/warnings.tsv",
    output:
        "results/heatmap.png",
    params:
        picture="similarity",
    script:
        "../scripts/plots.py"


rule plot_containment:
    input:
        matrix="results/containment.tsv",
        tree="results/tree.nwk",
        warnings="results/warnings.tsv",
    output:
        "results/containment.png",
    params:
        picture="containment",
    script:
        "../scripts/plots.py"


rule plot_tree:
    input:
        tree="results/tree.nwk",
    output:
        "results/tree.png",
    params:
        picture="tree",
    script:
        "../scripts/plots.py"


rule report_html:
    input:
        matrix="results/matrix.tsv",
        containment="results/containment.tsv",
        tree="results/tree.nwk",
        heatmap="results/heatmap.png",
        containment_heatmap="results/containment.png",
        tree_picture="results/tree.png",
        reads="results/reads.tsv",
        warnings="results/warnings.tsv",
        settings="results/settings.json",
    output:
        "results/report.html",
    script:
        "../scripts/report.py"
