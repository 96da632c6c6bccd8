#!/usr/bin/env python3
"""Writes the graph files of the golden runs (run once; the files are committed).

Three sets, one per kind of graph file, of random DAGs with shared children, empty slots,
targets on the root and on some inner nodes, and node lines in shuffled order where the
format allows it. Seeded: the same run writes the same files.

The networks beside them were made by the generator:
  VELKNetGen -two -extended -inputs 3 -channels 3 -states 4 -hiddens 5 -outputs 2 -usedefaults -seed 11 -out symbolic.net
  VELKNetGen -one -extended -inputs 3 -channels 2 -states 5 -outputs 3 -usedefaults -seed 12 -out mixed.net
  VELKNetGen -three -inputs 4 -channels 2 -states 4 -hiddens 4 -outputs 2 -usedefaults -seed 13 -out regress.net
(mixed.net reads two of the three child slots; regress.net's outputs run linear on its set).
"""
import random

rng = random.Random(20261223)


def dag(n, fanout):
    """Children lists of a single-rooted DAG on nodes 0..n-1 (node 0 is the root)."""
    kids = [[None] * fanout for _ in range(n)]
    parents = [0] * n
    for i in range(1, n):
        # every node hangs below an earlier node with a free slot
        while True:
            p = rng.randrange(i)
            free = [k for k in range(fanout) if kids[p][k] is None]
            if free:
                kids[p][rng.choice(free)] = i
                parents[i] += 1
                break
    # shared children: extra links from an earlier node to a later one
    for _ in range(rng.randrange(0, n // 2 + 1)):
        if n < 3:
            break
        a = rng.randrange(n - 1)
        b = rng.randrange(a + 1, n)
        free = [k for k in range(fanout) if kids[a][k] is None]
        if free and b not in kids[a]:
            kids[a][rng.choice(free)] = b
    return kids


def links(row):
    return " ".join("-" if c is None else str(c) for c in row)


def num(x):
    return ("%.4f" % x).rstrip("0").rstrip(".") or "0"


def supervised(i, n):
    return i == 0 or (n > 2 and rng.random() < 0.2)


def symbolic(path, count):
    syms = {"a": "[1,0,0]", "b": "[0,1,0]", "c": "[0,0,1]", "d": "[0.5,0.5,0.5]"}
    out = ["# Golden set: symbolic labels, symbolic targets, fan-out 3", "",
           "Symbols 4", "Coding 3"] + ["%s = %s" % kv for kv in syms.items()]
    out += ["Targets 2", "Outputs 2", "p = [1,0]", "n = [0,1]", ""]
    for g in range(count):
        n = rng.randint(1, 9)
        kids = dag(n, 3)
        labels = [rng.choice("abcd") for _ in range(n)]
        cls = "p" if "c" in labels else "n"
        out.append("graph s%03d (%d,3)" % (g, n))
        for i in range(n):
            t = cls if i == 0 else (rng.choice("pn") if supervised(i, n) else "*")
            out.append("%s %s %s" % (labels[i], t, links(kids[i])))
    open(path, "w").write("\n".join(out) + "\n")


def numeric_lines(n, kids, label_dim, target):
    lines = []
    for i in range(n):
        lab = " ".join(num(rng.uniform(-1, 1)) for _ in range(label_dim))
        lines.append("%d %s %s %s" % (i, target(i), lab, links(kids[i])))
    rng.shuffle(lines)
    return lines


def mixed(path, count):
    out = ["# Golden set: numeric labels, symbolic targets, fan-out 3", "",
           "Dimension 3", "Targets 3", "Outputs 3",
           "x = [1,0,0]", "y = [0,1,0]", "z = [0,0,1]", ""]
    for g in range(count):
        n = rng.randint(1, 10)
        kids = dag(n, 3)
        out.append("graph m%03d (%d,3)" % (g, n))
        out += numeric_lines(n, kids, 3,
                             lambda i: rng.choice("xyz") if supervised(i, n) else "*")
    open(path, "w").write("\n".join(out) + "\n")


def regress(path, count):
    out = ["# Golden set: numeric labels, numeric targets, fan-out 2", "",
           "Dimension 4", "Outputs 2", ""]
    for g in range(count):
        n = rng.randint(1, 10)
        kids = dag(n, 2)

        def target(i):
            if not supervised(i, n):
                return "*"
            return "%s %s" % (num(rng.uniform(-0.8, 0.8)), num(rng.uniform(0, 1)))

        out.append("graph r%03d (%d,2)" % (g, n))
        out += numeric_lines(n, kids, 4, target)
    open(path, "w").write("\n".join(out) + "\n")


symbolic("symbolic.gph", 120)
mixed("mixed.gph", 120)
regress("regress.gph", 120)
