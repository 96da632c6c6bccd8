"""Trees into VELK graph files: the part the converters share.

A tree is a Node with a label token, an optional target token and ordered children.
The writer turns a list of trees into a graph file with real-valued labels, one-hot
coded over a vocabulary (component k of a label is 1 for the k-th vocabulary entry),
because the symbolic label form of the graph file holds at most 256 single-character
symbols. Targets are either classes (target symbols with one-hot codes, so that
VELKSim's confusion table works) or numbers.
"""

import argparse
import collections
import math
import os
import sys
import tempfile

from velkencoding import EncodingError, encoding_text, read_encoding

UNKNOWN = "<unk>"      # every token outside the vocabulary
INTERNAL = "<node>"    # a node without a token of its own
NO_TARGET = {"*", "None", "none", "-", "_"}

BOM = "\ufeff"         # the byte-order mark that begins a file some editors save
NUL_LINE = "the line holds a NUL byte"

MAX_LABEL_DIM = 1000   # the graph reader's limit on the label dimension
MAX_LINE = 4195        # the graph reader reads at most this many characters per line


class InputError(Exception):
    """A fault in an input file, reported as "file:line: message"."""

    def __init__(self, file, line, message):
        where = f"{file}:{line}" if line else file
        super().__init__(f"{where}: {message}")


class UsageError(Exception):
    """An invalid option value: the command line is wrong (status 2)."""


class Node:
    """where: (file, line) of the node's target in the input, for the messages about it;
    source: (file, line) of the node itself, when it differs."""
    __slots__ = ("label", "target", "children", "where", "source")

    def __init__(self, label, target=None, children=None, where=None, source=None):
        self.label = label
        self.target = target
        self.children = children if children is not None else []
        self.where = where
        self.source = source


def target_fault(node, message):
    """The error for a node's target: with the file and line it came from when known."""
    if node.where is None:
        return ValueError(message)
    return InputError(node.where[0], node.where[1], message)


def walk(root):
    """The nodes of a tree, parents before children."""
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(node.children))


def binarize(root):
    """Gives every node at most two children: a node over c1, c2, ..., ck (k > 2) keeps
    c1 and gets a new node (labelled as it, without target) over c2 ... ck, which is
    split the same way."""
    stack = [root]
    while stack:
        node = stack.pop()
        if len(node.children) > 2:
            node.children = [node.children[0], Node(node.label, None, node.children[1:])]
        stack.extend(node.children)


# ---- Vocabulary ------------------------------------------------------------------------

def build_vocabulary(trees, size):
    """The `size` most frequent label tokens (ties by token), then the unknown and the
    internal symbol: the list whose positions are the label components."""
    counts = collections.Counter()
    for tree in trees:
        for node in walk(tree):
            if node.label not in (INTERNAL, UNKNOWN):
                counts[node.label] += 1
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    return [token for token, _ in ranked[:size]] + [UNKNOWN, INTERNAL]


def read_vocabulary(path):
    """A vocabulary written by write_vocabulary: one token per line, in component order."""
    try:
        with open(path, encoding="utf-8-sig") as f:  # a byte-order mark is no token
            vocab = [line.rstrip("\n") for line in f]
    except OSError as e:
        raise InputError(path, 0, f"cannot read the vocabulary: {e.strerror}")
    seen = set()
    for number, token in enumerate(vocab, 1):
        if "\0" in token:
            raise InputError(path, number, NUL_LINE)
        if token == "" or any(c.isspace() for c in token):
            raise InputError(path, number, "a vocabulary line must hold one token")
        if token in seen:
            raise InputError(path, number, f"token {token} appears twice")
        seen.add(token)
    for special in (UNKNOWN, INTERNAL):
        if special not in seen:
            vocab.append(special)
    return vocab


def write_vocabulary(path, vocab):
    write_atomically(path, "".join(token + "\n" for token in vocab))


# ---- Targets ---------------------------------------------------------------------------

def plain(text):
    """Whether text is written as numbers are in data files, in ASCII without "_": Python's
    int() and float() also read other digits ("１２", "١٢") and "1_000", which no reader
    of the file would take for those numbers."""
    return text.isascii() and "_" not in text


def plain_hint(text):
    """For a message about a number: what is wrong with text that is not plain."""
    return "" if plain(text) else " (numbers are written in ASCII digits, without '_')"


def plain_option(kind):
    """An argparse type: kind (int or float) of a plain number only."""
    def convert(text):
        try:
            if plain(text):
                return kind(text)
        except ValueError:
            pass
        raise argparse.ArgumentTypeError(f"invalid {kind.__name__} value: '{text}'{plain_hint(text)}")
    return convert


PLAIN_INT, PLAIN_FLOAT = plain_option(int), plain_option(float)


def is_number(token):
    """A finite number (not nan, not inf, not a value beyond the double range), plain."""
    try:
        return plain(token) and math.isfinite(float(token))
    except ValueError:
        return False


def single_character(c):
    """A target symbol: one byte of the graph file, other than "*" and blanks."""
    return len(c) == 1 and c.isascii() and c != "*" and not c.isspace()


def target_classes(trees, given=None, like=None):
    """The classes: those given (a string of symbols) or the sorted distinct targets; each
    must be one character other than "*" (target symbols are single characters). A target
    that cannot be a class is reported with its line. like: the encoding file the given
    classes come from."""
    if given is not None:
        if len(set(given)) != len(given):
            raise UsageError(f"--classes {given} names a class twice")
        if not all(single_character(c) for c in given):
            raise UsageError(f"--classes {given}: a class is one ASCII character other than * or "
                             f"a blank")
    for tree in trees:
        for node in walk(tree):
            c = node.target
            if c is None:
                continue
            if given is not None and c not in given:
                raise target_fault(node, f"target {c} is not one of the classes {given} of {like}"
                                   if like else f"target {c} is not one of --classes {given}")
            if len(c) == 1 and not c.isascii():
                raise target_fault(node, f"class {c} is not an ASCII character: target symbols "
                                         f"are single ASCII characters")
            if not single_character(c):
                raise target_fault(
                    node, f"class {c} is not a single character: target symbols are single "
                          f"characters; use --shift or --targets value for numeric targets")
    if given is not None:
        return list(given)
    return sorted({n.target for t in trees for n in walk(t) if n.target is not None})


# ---- Writing ---------------------------------------------------------------------------

def fmt(value):
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def check_fanout(trees, fanout, like):
    """With --like: no node has more children than the encoding's fan-out."""
    for tree in trees:
        for node in walk(tree):
            if len(node.children) > fanout:
                message = (f"a node has {len(node.children)} children, more than the "
                           f"fan-out {fanout} of {like}")
                where = node.source or node.where
                raise InputError(where[0], where[1], message) if where else ValueError(message)


def render(trees, vocab, targets, fanout, outputs, prefix, classes=None, like=None):
    """The graph file for trees, as pieces of text. targets: "class", "value" or "none";
    outputs: the target dimension for "none". Raises ValueError, before any text is made,
    for what the graph file cannot hold."""
    dim = len(vocab)
    if dim > MAX_LABEL_DIM:
        raise ValueError(f"{dim} label components (vocabulary with the unknown and internal "
                         f"symbols) exceed the graph file's limit of {MAX_LABEL_DIM}; "
                         f"use a smaller --vocab")
    index = {token: k for k, token in enumerate(vocab)}
    need = max((len(n.children) for t in trees for n in walk(t)), default=1)
    if fanout is None:
        fanout = max(need, 1)
    elif fanout < need:
        raise ValueError(f"a node has {need} children, more than the fan-out {fanout}; "
                         f"use --binary or a larger --fanout")
    if targets == "class":
        classes = target_classes(trees, classes, like)
        if not classes:
            raise ValueError("no node has a target; use --targets none")
    # The longest node line the trees can give must fit the reader's line.
    most = max(sum(1 for _ in walk(t)) for t in trees)
    widest = max((len(target_text(n.target, targets)) for t in trees for n in walk(t)), default=1)
    digits = len(str(most - 1))
    longest = digits + 1 + widest + 1 + 2 * dim + fanout * (digits + 1)
    if longest > MAX_LINE:
        raise ValueError(f"node lines of up to {longest} characters exceed the graph reader's "
                         f"{MAX_LINE}; use a smaller --vocab or fan-out")
    return lines(trees, index, dim, targets, classes, fanout, outputs, prefix)


def target_text(target, targets):
    if targets == "none" or target is None:
        return "*"
    return target if targets == "class" else fmt(target)


def lines(trees, index, dim, targets, classes, fanout, outputs, prefix):
    """The text of the graph file, a graph block at a time."""
    if targets == "class":
        head = [f"# {len(trees)} trees; labels one-hot over {dim} tokens; "
                f"targets: classes {' '.join(classes)}\n",
                f"Dimension {dim}\nTargets {len(classes)}\nOutputs {len(classes)}\n"]
        for k, c in enumerate(classes):
            code = ",".join("1" if j == k else "0" for j in range(len(classes)))
            head.append(f"{c} = [{code}]\n")
    else:
        tdim = 1 if targets == "value" else outputs
        head = [f"# {len(trees)} trees; labels one-hot over {dim} tokens; "
                f"targets: {'numbers' if targets == 'value' else 'none'}\n",
                f"Dimension {dim}\nOutputs {tdim}\n"]
    yield "".join(head)
    rows = {}  # the one-hot text of each component, made once
    unknown = index[UNKNOWN]
    for number, tree in enumerate(trees, 1):
        nodes = list(walk(tree))
        position = {id(n): k for k, n in enumerate(nodes)}
        block = [f"graph {prefix}{number} ({len(nodes)},{fanout})\n"]
        for k, node in enumerate(nodes):
            component = index.get(node.label, unknown)
            row = rows.get(component)
            if row is None:
                row = rows[component] = " ".join("1" if j == component else "0" for j in range(dim))
            links = [str(position[id(c)]) for c in node.children]
            links += ["-"] * (fanout - len(links))
            block.append(f"{k} {target_text(node.target, targets)} {row} {' '.join(links)}\n")
        yield "".join(block)


def write_atomically(path, text):
    """Writes text (a string or its pieces) to path (standard output for "-"), replacing a
    file only when complete."""
    pieces = [text] if isinstance(text, str) else text
    if path == "-":
        for piece in pieces:
            sys.stdout.write(piece)
        sys.stdout.flush()
        return
    path = os.path.realpath(path)  # through a link, the file it points to is replaced
    if os.path.exists(path) and not os.path.isfile(path):
        # A device or a pipe (such as /dev/null) is written straight into, never replaced.
        with open(path, "w", encoding="utf-8") as f:
            for piece in pieces:
                f.write(piece)
        return
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise OSError(13, "Permission denied", path)  # a read-only file stays
    directory = os.path.dirname(path) or "."
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for piece in pieces:
                f.write(piece)
            f.flush()
            os.fsync(f.fileno())
        mask = os.umask(0)
        os.umask(mask)
        mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else 0o666 & ~mask
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise OSError(e.errno, e.strerror, path) from None
        raise


# ---- Command line ----------------------------------------------------------------------

LABEL_HELP = f"""
Labels are real-valued in the graph file: one component per vocabulary entry, 1 for the
node's token and 0 elsewhere (one-hot), because symbolic labels are single characters
and at most 256 of them. The vocabulary holds the --vocab most frequent tokens, then
{UNKNOWN} (every other token) and {INTERNAL} (nodes without a token); at most
{MAX_LABEL_DIM} components in all. Write it with --write-vocab when converting the
training set and read it with --vocab-file for the validation and test sets, so that
the components mean the same in every file.

Targets: --targets class (the default when targets are present) writes target symbols
with one-hot codes (one output per class, single-character classes such as 0-4; give
--classes so that files without some class get the same codes);
--targets value writes the number (one output, times --scale); --targets none writes
no targets ("*", --outputs values wide), for data to predict.

Numbers (parent indices, numeric tags, targets, option values) are read in ASCII digits
only. A byte-order mark at the start of a file is skipped; a line holding a NUL byte is
refused with its line number.
"""


def add_common_options(parser):
    parser.add_argument("-o", "--output", default="-",
                        help="graph file to write (default: standard output)")
    parser.add_argument("--vocab", type=PLAIN_INT, metavar="N",
                        help="keep the N most frequent tokens (default 100)")
    parser.add_argument("--vocab-file", metavar="FILE",
                        help="use this vocabulary (one token per line) instead of building one")
    parser.add_argument("--write-vocab", metavar="FILE",
                        help="write the vocabulary used, one token per line")
    parser.add_argument("--targets", choices=("class", "value", "none"),
                        help="how targets are written (default: class when there are any)")
    parser.add_argument("--classes", metavar="SYMBOLS",
                        help="the classes in code order, e.g. 01234 (default: the targets "
                             "found); give them so that every file gets the same codes")
    parser.add_argument("--shift", type=PLAIN_INT, metavar="K",
                        help="add K to every target, which must then be an integer (for "
                             "instance --shift 2 makes classes -2..2 the symbols 0..4)")
    parser.add_argument("--scale", type=PLAIN_FLOAT,
                        help="factor for --targets value (default 1)")
    parser.add_argument("--root-only", action="store_const", const=True,
                        help="only the root of each tree keeps its target")
    parser.add_argument("--outputs", type=PLAIN_INT, metavar="N",
                        help="target dimension with --targets none (default 1)")
    parser.add_argument("--binary", action="store_const", const=True,
                        help="at most two children per node (extra nodes to the right)")
    parser.add_argument("--fanout", type=PLAIN_INT, metavar="N",
                        help="fan-out of the file (default: the largest number of children)")
    parser.add_argument("--prefix", default="t",
                        help="graph names are PREFIX1, PREFIX2, ... (default t)")
    parser.add_argument("--encoding", metavar="FILE",
                        help="write the encoding (labels, fan-out, outputs, targets, options) "
                             "to FILE, for converting other data --like it")
    parser.add_argument("--like", metavar="FILE",
                        help="convert exactly as the encoding FILE says (written with --encoding)")


# The options that shape the graphs, as the encoding file records them, with their defaults
# (targets and classes: as the data say). A converter adds its own.
SHAPING = {"targets": None, "classes": None, "shift": 0, "scale": 1.0, "root-only": False,
           "binary": False, "vocab": 100}


def attribute(key):
    return key.replace("-", "_")


def shown_option(key, value):
    if value is None or value is False:
        return f"no --{key}"
    if value is True:
        return f"--{key}"
    if isinstance(value, float):
        value = f"{value:g}"
    if isinstance(value, list):
        value = "".join(value)
    return f"--{key} {value}"


def whole(low):
    return lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= low


def read_like(path, prog, shaping):
    """The encoding of path, checked for a converter with these shaping options."""
    enc = read_encoding(path, prog)
    options = enc["options"]
    checks = {
        "targets": (lambda v: v in ("class", "value", "none"), '"class", "value" or "none"'),
        "classes": (lambda v: v is None if options.get("targets") != "class" else
                    isinstance(v, list) and v and all(isinstance(c, str) and single_character(c)
                                                       for c in v) and len(set(v)) == len(v),
                    "a list of distinct one-character class symbols with \"targets\": \"class\", "
                    "else absent"),
        "shift": (whole(-2 ** 63), "a whole number"),
        "scale": (lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and
                  math.isfinite(v) and v != 0, "a nonzero number"),
        "root-only": (lambda v: isinstance(v, bool), "true or false"),
        "binary": (lambda v: isinstance(v, bool), "true or false"),
        "vocab": (whole(0), "a whole number of at least 0"),
        "label": (lambda v: v in ("word", "tag"), '"word" or "tag"'),
    }
    for key, default in shaping.items():
        value = options.get(key, default)
        good, what = checks[key]
        if not good(value):
            raise EncodingError(path, f"option \"{key}\" must be {what}")
        options[key] = value
    for special in (UNKNOWN, INTERNAL):
        if special not in enc["labels"]:
            raise EncodingError(path, f"\"labels\" must hold {special}")
    outputs = {"class": len(options["classes"] or []), "value": 1}.get(options["targets"])
    if outputs is not None and enc["outputs"] != outputs:
        raise EncodingError(path, f"{enc['outputs']} outputs for the {outputs} of "
                                  f"--targets {options['targets']}")
    return enc


def settle_options(args, parser, prog, extra=None):
    """Settles the options that shape the graphs: with --like those of the encoding (an
    option given as well must agree, else the command line is invalid: status 2), else the
    command line's or their defaults. Returns 1 after reporting a faulty encoding file or
    vocabulary, else None."""
    shaping = dict(SHAPING, **(extra or {}))
    args.shaping = shaping
    args.encoding_in = None
    if args.like is None:
        for key, default in shaping.items():
            if getattr(args, attribute(key)) is None:
                setattr(args, attribute(key), default)
        if args.outputs is None:
            args.outputs = 1
        return None
    try:
        enc = read_like(args.like, prog, shaping)
        vocab = read_vocabulary(args.vocab_file) if args.vocab_file else None
    except (EncodingError, InputError) as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    if vocab is not None and vocab != enc["labels"]:
        parser.error(f"--vocab-file {args.vocab_file} disagrees with {args.like}, which has other "
                     f"labels or another order")
    known = dict(enc["options"], fanout=enc["fanout"], outputs=enc["outputs"])
    for key in list(shaping) + ["fanout", "outputs"]:
        value = getattr(args, attribute(key))
        if key == "classes" and value is not None:
            value = list(value)
        if value is not None and value != known[key]:
            parser.error(f"{shown_option(key, value)} disagrees with {args.like}, which has "
                         f"{shown_option(key, known[key])}")
        setattr(args, attribute(key), known[key])
    if args.classes is not None:
        args.classes = "".join(args.classes)
    args.encoding_in = enc
    return None


def the_encoding(args, prog, vocab, fanout, targets, classes):
    """The text of the encoding file of a conversion."""
    options = {key: getattr(args, attribute(key)) for key in args.shaping}
    options.update(targets=targets, classes=list(classes) if targets == "class" else None,
                   scale=float(options["scale"]))
    if options["classes"] is None:
        del options["classes"]
    columns = []
    if targets == "value":
        if args.scale == 0:
            raise UsageError("--encoding needs a nonzero --scale for --targets value")
        columns = [("target0", -args.shift, 1 / args.scale)]
    outputs = {"class": len(classes), "value": 1}.get(targets, args.outputs)
    return encoding_text(prog, vocab, fanout, outputs, columns, options)


def same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_outputs(outputs, inputs):
    """Refuses to write a file over an input of the run, or two outputs into one file."""
    # A device such as /dev/null is written into, never replaced: it may serve twice.
    named = [f for f in outputs if f not in (None, "-") and
             (os.path.isfile(f) or not os.path.exists(f))]
    for k, out in enumerate(named):
        for other in inputs:
            if other not in (None, "-") and same_file(out, other):
                raise ValueError(f"the output {out} is the input {other}: not replaced")
        if any(same_file(out, earlier) for earlier in named[:k]):
            raise ValueError(f"{out} is named for two of the outputs")


def convert(args, trees, prog, inputs=()):
    """Applies the common options to the trees and writes the files; returns the status.
    inputs: the files the tool read, which are never replaced."""
    try:
        check_outputs([args.output, args.write_vocab, args.encoding],
                      list(inputs) + [args.vocab_file, args.like])
        if args.vocab < 0:
            raise UsageError("--vocab must be 0 or more")
        if args.outputs < 1 or args.outputs > 1000:
            raise UsageError("--outputs must be in 1..1000")
        if args.fanout is not None and args.fanout < 1:
            raise UsageError("--fanout must be 1 or more")
        if any(c.isspace() for c in args.prefix) or args.prefix == "":
            raise UsageError("--prefix must be a word without blanks")
        if not math.isfinite(args.scale):
            raise UsageError("--scale must be a finite number")
        if not trees:
            raise ValueError("the input holds no tree")
        for tree in trees:
            if args.root_only:
                for node in walk(tree):
                    if node is not tree:
                        node.target = None
            if args.binary:
                binarize(tree)
        if args.shift:
            for tree in trees:
                for node in walk(tree):
                    if node.target is not None:
                        try:
                            if not plain(node.target):
                                raise ValueError
                            node.target = str(int(node.target) + args.shift)
                        except ValueError:
                            raise target_fault(node, f"target {node.target} is not an integer "
                                                     f"for --shift{plain_hint(node.target)}") from None
        has_targets = any(n.target is not None for t in trees for n in walk(t))
        targets = args.targets or ("class" if has_targets else "none")
        if targets == "value":
            for tree in trees:
                for node in walk(tree):
                    if node.target is not None:
                        if not is_number(node.target):
                            raise target_fault(node, f"target {node.target} is not a finite "
                                                     f"number{plain_hint(node.target)}")
                        value = float(node.target) * args.scale
                        if not math.isfinite(value):
                            raise target_fault(node, f"target {node.target} times --scale "
                                                     f"{args.scale:g} is not a finite number")
                        node.target = value
        if args.encoding_in is not None:
            vocab = args.encoding_in["labels"]
            check_fanout(trees, args.fanout, args.like)
        else:
            vocab = read_vocabulary(args.vocab_file) if args.vocab_file else \
                build_vocabulary(trees, args.vocab)
        text = render(trees, vocab, targets, args.fanout, args.outputs, args.prefix,
                      args.classes, args.like)
        if args.encoding:
            fanout = args.fanout or max(1, max(len(n.children) for t in trees for n in walk(t)))
            classes = target_classes(trees, args.classes) if targets == "class" else []
            encoding = the_encoding(args, prog, vocab, fanout, targets, classes)
        write_atomically(args.output, text)
        if args.write_vocab:
            write_vocabulary(args.write_vocab, vocab)
        if args.encoding:
            write_atomically(args.encoding, encoding)
    except UsageError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    except (InputError, ValueError) as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{prog}: cannot write {e.filename or args.output}: {e.strerror}", file=sys.stderr)
        return 1
    nodes = sum(1 for t in trees for _ in walk(t))
    if args.output != "-":
        print(f"{prog}: {len(trees)} trees, {nodes} nodes, {len(vocab)} label components "
              f"written to {args.output}", file=sys.stderr)
    return 0


def read_text(path, prog, name=None):
    """The lines of an input file ("-": standard input), without a leading byte-order mark
    (as an editor may save a file); exits with status 1 if unreadable. A line holding a
    NUL byte is an InputError, named name (default path)."""
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
    except OSError as e:
        print(f"{prog}: cannot read {path}: {e.strerror}", file=sys.stderr)
        sys.exit(1)
    lines = text[1:].splitlines() if text.startswith(BOM) else text.splitlines()
    for number, line in enumerate(lines, 1):
        if "\0" in line:
            raise InputError(name or path, number, NUL_LINE)
    return lines
