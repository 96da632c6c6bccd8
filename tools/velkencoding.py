"""The encoding file: how a converter turned the training data into a graph file, so that
new data is converted exactly alike and predictions are read back in the data's units.

A JSON file (UTF-8, indent 1, sorted keys, a final newline):
  "format": "velk-encoding", "version": 1, "converter": the tool that wrote it,
  "labels": the label names in their one-hot order, "fanout": int, "outputs": int,
  "targets": [{"column": name, "offset": float, "scale": float}, ...] (the value in the
  graph file is (value - offset) / scale, so a prediction is output * scale + offset),
  "options": the converter's options that shape the graphs.
"""

import json
import math

FORMAT = "velk-encoding"
VERSION = 1


class EncodingError(Exception):
    """An encoding file that cannot be used: reported as "file: message", status 1."""

    def __init__(self, path, message):
        super().__init__(f"{path}: {message}")


def encoding_text(converter, labels, fanout, outputs, targets, options):
    """The text of an encoding file. targets: (column, offset, scale) for each output."""
    data = {
        "format": FORMAT,
        "version": VERSION,
        "converter": converter,
        "labels": list(labels),
        "fanout": int(fanout),
        "outputs": int(outputs),
        "targets": [{"column": str(c), "offset": float(o), "scale": float(s)} for c, o, s in targets],
        "options": dict(options),
    }
    return json.dumps(data, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def read_encoding(path, converter):
    """The encoding of path as a dict, checked: its format, version and converter, and the
    type of every key. Raises EncodingError."""
    try:
        with open(path, encoding="utf-8-sig") as f:
            data = json.load(f)
    except OSError as e:
        raise EncodingError(path, f"cannot read the encoding: {e.strerror}")
    except (ValueError, UnicodeDecodeError) as e:
        raise EncodingError(path, f"not an encoding file (no JSON: {e})")
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        found = data.get("format") if isinstance(data, dict) else None
        raise EncodingError(path, f"not an encoding file (format {json.dumps(found)}, "
                                  f"expected \"{FORMAT}\")")
    if data.get("version") != VERSION:
        raise EncodingError(path, f"encoding version {json.dumps(data.get('version'))} is not "
                                  f"known here (version {VERSION} is)")
    if data.get("converter") != converter:
        raise EncodingError(path, f"an encoding of {json.dumps(data.get('converter'))}, not of "
                                  f"{converter}")

    def fault(key, what):
        return EncodingError(path, f"\"{key}\" must be {what}")

    labels = data.get("labels")
    if not isinstance(labels, list) or not labels or not all(isinstance(x, str) and x for x in labels) \
            or len(set(labels)) != len(labels):
        raise fault("labels", "a list of distinct, nonempty names")
    for key in ("fanout", "outputs"):
        value = data.get(key)
        if not isinstance(value, int) or isinstance(value, bool) or value < 1:
            raise fault(key, "a whole number of at least 1")
    targets = data.get("targets")
    if not isinstance(targets, list):
        raise fault("targets", "a list")
    for t in targets:
        if not isinstance(t, dict) or not isinstance(t.get("column"), str) or \
                not all(isinstance(t.get(k), (int, float)) and not isinstance(t.get(k), bool) and
                        math.isfinite(t.get(k)) for k in ("offset", "scale")) or t["scale"] == 0:
            raise fault("targets", "a list of {\"column\": name, \"offset\": number, "
                                   "\"scale\": nonzero number}")
    if targets and len(targets) != data["outputs"]:
        raise EncodingError(path, f"{len(targets)} targets but {data['outputs']} outputs")
    if not isinstance(data.get("options"), dict):
        raise fault("options", "an object")
    return data
