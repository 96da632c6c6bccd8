"""Predictions of molecules from the tables of VELKSim -predict: the part tools/predict and
tools/crossval share.

A table holds one row per graph. A molecule converted with several roots has several
graphs, NAME, NAME~2, NAME~3, ...; its prediction is the mean of the outputs of all its
graphs in all the tables given (networks of several seeds over the same graph file). In the
data's units a value is output * scale + offset, per target, with the offset and scale of
the conversion (an encoding file, or given).
"""

import json
import math
import re
import statistics

from velkencoding import EncodingError, read_encoding

VARIANT = re.compile(r"^(.*)~([0-9]+)$")


class Fault(Exception):
    """A fault in an input file: the message names the file (and line)."""


def encoding_targets(path, converter=None):
    """The [(column, offset, scale), ...] of the targets of an encoding file, read and
    checked by the converters' own reader (velkencoding); converter None takes the file of
    any converter."""
    if converter is None:
        converter = "smiles2gph"
        try:  # the converter the file names; every fault is the shared reader's to report
            with open(path, encoding="utf-8-sig") as f:
                named = json.load(f).get("converter")
            converter = named if isinstance(named, str) else converter
        except (OSError, ValueError, UnicodeDecodeError, AttributeError):
            pass
    try:
        data = read_encoding(path, converter)
    except EncodingError as e:
        raise Fault(str(e)) from None
    return [(t["column"], float(t["offset"]), float(t["scale"])) for t in data["targets"]]


def number(text):
    """A finite number written in ASCII, or None."""
    if not text.isascii():
        return None
    try:
        x = float(text)
    except ValueError:
        return None
    return x if math.isfinite(x) else None


def read_table(path):
    """(outputs, [(name, [output], [target or None]), ...]) of a predictions table."""
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise Fault("cannot read %s: %s" % (path, e.strerror)) from None
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise Fault("%s: empty, a header line was expected" % path)
    header = lines[0].rstrip("\r").split("\t")
    outputs = sum(1 for h in header if re.fullmatch(r"out[0-9]+", h))
    expected = ["name"] + ["out%d" % k for k in range(outputs)] + ["target%d" % k for k in range(outputs)]
    if outputs == 0 or header[:len(expected)] != expected:
        raise Fault("%s: line 1: not a predictions table of VELKSim -predict (the header does "
                    "not begin with name, out0, ..., target0, ...)" % path)
    rows, seen = [], {}
    for n, line in enumerate(lines[1:], 2):
        fields = line.rstrip("\r").split("\t")
        if len(fields) != len(header):
            raise Fault("%s: line %d: %d fields, the header has %d" % (path, n, len(fields), len(header)))
        name = fields[0]
        if name in seen:
            raise Fault("%s: line %d: the graph %s is on line %d too" % (path, n, name, seen[name]))
        seen[name] = n
        outs, targets = [], []
        for k in range(outputs):
            y = number(fields[1 + k])
            if y is None:
                raise Fault("%s: line %d: out%d is not a finite number: '%s'" % (path, n, k, fields[1 + k]))
            outs.append(y)
            text = fields[1 + outputs + k]
            t = None if text == "*" else number(text)
            if t is None and text != "*":
                raise Fault("%s: line %d: target%d is neither a number nor '*': '%s'" % (path, n, k, text))
            targets.append(t)
        rows.append((name, outs, targets))
    if not rows:
        raise Fault("%s: no graph in the table" % path)
    return outputs, rows


def molecule_of(names):
    """Graph name -> molecule name: NAME~k belongs to NAME when NAME is a graph too."""
    present = set(names)
    result = {}
    for name in names:
        m = VARIANT.match(name)
        result[name] = m.group(1) if m and m.group(1) in present else name
    return result


def combine(paths):
    """[(molecule, [target or None], [mean output])] in the order of the first table: the
    mean over its graphs and over the tables; every table must hold the same molecules."""
    tables = [(p,) + read_table(p) for p in paths]
    first, outputs = tables[0][0], tables[0][1]
    order, outs, targets = [], {}, {}
    for path, width, rows in tables:
        if width != outputs:
            raise Fault("%s: %d outputs, %s has %d" % (path, width, first, outputs))
        of = molecule_of([r[0] for r in rows])
        here = []
        for name, ys, ts in rows:
            mol = of[name]
            if path == first and mol not in outs:
                order.append(mol)
                outs[mol], targets[mol] = [], ts
            if mol not in outs:
                raise Fault("%s: the molecule %s is not in %s" % (path, mol, first))
            if ts != targets[mol]:
                raise Fault("%s: the graph %s has another target than %s gives its molecule %s"
                            % (path, name, first, mol))
            outs[mol].append(ys)
            here.append(mol)
        missing = next((m for m in order if m not in set(here)), None)
        if missing is not None:
            raise Fault("%s: no prediction for the molecule %s (it is in %s)" % (path, missing, first))
    return [(m, targets[m], [statistics.fmean(y[k] for y in outs[m]) for k in range(outputs)])
            for m in order]


def figures(pairs):
    """MAE, RMSE, R² (None for fewer than two different targets), median and largest
    absolute error, and the name of the largest, of [(name, target, prediction)]."""
    errors = [abs(p - t) for _, t, p in pairs]
    mean = statistics.fmean(t for _, t, _ in pairs)
    total = sum((t - mean) ** 2 for _, t, _ in pairs)
    residual = sum(e * e for e in errors)
    worst = max(zip(errors, (n for n, _, _ in pairs)))
    return {"mae": statistics.fmean(errors), "rmse": math.sqrt(residual / len(errors)),
            "r2": 1 - residual / total if total > 0 else None,
            "median": statistics.median(errors), "max": worst[0], "worst": worst[1]}
