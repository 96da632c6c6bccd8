"""smiles2gph: molecules from SMILES to a VELK graph file, one tree per molecule.

Usage: smiles2gph [options] INPUT [OUTPUT]

INPUT is a CSV file with a header line (when its name ends in ".csv", or with --csv) or a
SMILES file: one molecule per line, "SMILES [name [target ...]]", blank lines and lines
starting with "#" skipped. "-" reads standard input. OUTPUT is the graph file ("-" or
none: standard output); a file is written to a temporary name and renamed when complete.

Each molecule becomes one tree over its heavy atoms (hydrogens are counted, not nodes):
  - node label: one-hot over the atom labels, an atom label being its element and its
    hydrogen count ("C3" for a methyl carbon, "O1" for a hydroxyl oxygen; aromatic atoms
    in lower case, a formal charge as a trailing "+" or "-"; with --bonds followed by the
    bond to the parent: "=" double, "#" triple, ":" aromatic, nothing for single);
  - root: a terminal atom of the longest chain (an atom whose farthest atom is farthest of
    all); among several, the one of smallest RDKit canonical rank, so that every way of
    writing a molecule gives the same tree;
  - children of a node: its other neighbours, longest branch first (then the larger one,
    then the smaller canonical rank), in child slots 1, 2, ...;
  - target: at the root only, (value - offset) / scale for each --target column.
Molecules with rings are refused with their line number, or with --rings tree turned into
the breadth-first spanning tree from the root (the bonds that close rings are dropped), or
with --rings dag into a directed acyclic graph of every bond, each directed away from the
root (from the atom nearer the root, or between two as near from the smaller canonical
rank): the atom that closes a ring has two parents.

The canonical ranking is computed only when the tree depends on it: when the ends of the
longest chain give different trees, or an atom has two children of one branch length and
size whose subtrees differ, or the molecule has rings. Its time, and that of the stereo
perception it then needs for a SMILES marking stereochemistry (@, / or \\), grows faster
than the molecule: such a molecule is refused above 10,000 heavy atoms, or above 1,000
when it has rings or its SMILES marks stereochemistry. Any other converts in time about
linear in its size.

The header lists the atom labels in order in a comment line. Errors name the input line
and end the program with status 1 without writing anything; an invalid command line ends
it with status 2. A SMILES field must be one whole SMILES, in printable ASCII: RDKit stops
reading at a blank or a non-ASCII character, so a field holding one is refused, and so is
a line holding a NUL byte. The words of a SMILES file are parted by ASCII blanks; targets
are numbers in ASCII digits; a byte-order mark at the start of the input is skipped.

Needs RDKit (Debian: apt-get install --no-install-recommends python3-rdkit).
"""
import argparse
import csv
import io
import json
import math
import os
import re
import sys

from velkgph import (BOM, MAX_LABEL_DIM, PLAIN_FLOAT, PLAIN_INT, check_outputs, plain,  # noqa: E402
                     plain_hint, write_atomically)  # shared with the other converters
from velkencoding import EncodingError, encoding_text, read_encoding  # noqa: E402

PROG = "smiles2gph"


class InputError(Exception):
    """A fault of the input, reported with its line number."""

    def __init__(self, line, text):
        super().__init__("%s: line %d: %s" % (PROG, line, text))
        self.line, self.text = line, text


def load_rdkit():
    try:
        from rdkit import Chem, RDLogger
    except ImportError:
        sys.stderr.write("%s: RDKit is missing; install it with: "
                         "apt-get install --no-install-recommends python3-rdkit\n" % PROG)
        sys.exit(1)
    RDLogger.DisableLog("rdApp.*")  # parse failures are reported with the line number here
    return Chem


# ---------------------------------------------------------------- reading the input

ASCII_BLANKS = " \t\r\n\v\f"
BLANKS = re.compile("[%s]+" % ASCII_BLANKS)


NUL_LINE = "the line holds a NUL byte"


def no_nul(line, fields):
    if any("\0" in field for field in fields):
        raise InputError(line, NUL_LINE)


def csv_records(stream, args):
    """(line, smiles, name, [target texts]) of every data row of a CSV file, or the
    InputError of a row that holds none; a fault of the header or of the CSV is raised."""
    reader = csv.reader(stream)
    try:
        header = next(reader)
    except StopIteration:
        raise InputError(1, "empty file, a header line was expected")
    except csv.Error as e:
        raise InputError(reader.line_num, "malformed CSV: %s" % e)
    no_nul(reader.line_num, header)
    columns = {name.strip(): i for i, name in enumerate(header)}

    def column(name, what, required=True):
        if name in columns:
            return columns[name]
        if required:
            raise InputError(1, "no %s column '%s' in the header" % (what, name))
        return None

    smiles_at = column(args.smiles, "SMILES")
    name_at = column(args.name, "name", required=args.name_given)
    target_at = [column(t, "target") for t in args.target]
    try:
        for row in reader:
            line = reader.line_num
            if any("\0" in field for field in row):
                yield InputError(line, NUL_LINE)
                continue
            if not row or all(not field.strip() for field in row):
                continue
            need = max([smiles_at] + target_at + ([name_at] if name_at is not None else []))
            if len(row) <= need:
                yield InputError(line, "%d fields, %d expected" % (len(row), len(header)))
                continue
            name = row[name_at] if name_at is not None else None
            yield line, row[smiles_at].strip(), name, [row[i] for i in target_at]
    except csv.Error as e:
        raise InputError(reader.line_num, "malformed CSV: %s" % e)


def smiles_records(stream, args):
    """(line, smiles, name, [target texts]) of every molecule line of a SMILES file, or the
    InputError of a line that holds none."""
    for line, text in enumerate(stream, 1):
        if "\0" in text:
            yield InputError(line, NUL_LINE)
            continue
        # Words are parted by ASCII blanks only: another blank inside a SMILES is refused
        # with it rather than taken for the end of the molecule.
        words = BLANKS.split(text.strip(ASCII_BLANKS)) if text.strip(ASCII_BLANKS) else []
        if not words or words[0].startswith("#"):
            continue
        name = words[1] if len(words) > 1 else None
        targets = words[2:]
        if args.ntargets is not None and len(targets) != args.ntargets:
            yield InputError(line, "%d target values, %d expected" % (len(targets), args.ntargets))
            continue
        yield line, words[0], name, targets


# ---------------------------------------------------------------- molecules to trees

def atom_label(atom):
    label = atom.GetSymbol() + str(atom.GetTotalNumHs())
    if atom.GetIsAromatic():
        label = label[0].lower() + label[1:]
    charge = atom.GetFormalCharge()
    if charge:
        label += "+" * charge if charge > 0 else "-" * -charge
    return label


def shown(text):
    """text with its unprintable characters written as escapes, for a message."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256 else
                   "\\u%04x" % ord(c) for c in text)


def check_whole(line, smiles):
    """Refuses a SMILES holding a character that ends RDKit's reading of it (a blank, a
    non-ASCII character), which would give the part before it without a word, or any other
    character outside printable ASCII."""
    for at, c in enumerate(smiles, 1):
        if "!" <= c <= "~":
            continue
        if c.isspace():
            what = "a blank"
        elif ord(c) > 127:
            what = "the non-ASCII character '%s'" % shown(c)
        else:
            what = "the control character %s" % shown(c)
        raise InputError(line, "the SMILES '%s' holds %s at character %d: a field must be "
                               "one whole SMILES" % (shown(smiles), what, at))


def distances_from(start, neighbours):
    """The number of bonds from start to every atom (all reached: one molecule)."""
    dist = [-1] * len(neighbours)
    dist[start] = 0
    queue = [start]
    for v in queue:
        d = dist[v] + 1
        for w in neighbours[v]:
            if dist[w] < 0:
                dist[w] = d
                queue.append(w)
    return dist


def ends_of_longest_chains(neighbours, acyclic):
    """The atoms whose farthest atom is farthest of all. In a tree the farthest atom from
    any atom is one of the two ends of a longest chain that two searches find (the atom
    farthest from atom 0, then the one farthest from it); with rings, every atom's search
    (molecules of at most RANKED_ATOMS_RINGS_OR_STEREO atoms, see canonical_rank)."""
    n = len(neighbours)
    if acyclic:
        first = distances_from(0, neighbours)
        a = distances_from(first.index(max(first)), neighbours)
        b = distances_from(a.index(max(a)), neighbours)
        ecc = [max(x, y) for x, y in zip(a, b)]
    else:
        ecc = [max(distances_from(v, neighbours)) for v in range(n)]
    longest = max(ecc)
    return [v for v in range(n) if ecc[v] == longest]


def root_codes(roots, neighbours, labels, rank=None):
    """For an acyclic molecule: a number for the tree of each root, equal for equal trees.

    Every subtree gets a number, one for each distinct label with its children's numbers in
    their order, so trees are compared without being built. The subtrees below every atom
    seen from roots[0] are numbered, then those towards roots[0] on the paths from the
    other roots: linear in the molecule. Children are ordered as rooted_tree orders them,
    longest branch first, then the larger, then by rank. Without rank the result is None
    when the order of two children of equal length and size with different subtrees would
    need it: otherwise any order of such children gives the same trees."""
    n = len(neighbours)
    numbers = {}

    def number(label, items):  # items: (-height, -size, rank or number, number) of the children
        items.sort()
        if rank is None and any(x[:2] == y[:2] and x[3] != y[3] for x, y in zip(items, items[1:])):
            return None
        return numbers.setdefault((label, tuple(item[3] for item in items)), len(numbers))

    def tie(w, code):
        return code if rank is None else rank[w]

    z = roots[0]
    parent = [-1] * n
    parent[z] = z
    order = [z]
    for v in order:
        for w in neighbours[v]:
            if parent[w] < 0:
                parent[w] = v
                order.append(w)
    # Seen from z: the subtree of every atom, its height and size.
    height, size, below = [0] * n, [1] * n, [0] * n
    for v in reversed(order):
        items = [(-height[w], -size[w], tie(w, below[w]), below[w])
                 for w in neighbours[v] if w != parent[v]]
        below[v] = number(labels[v], items)
        if below[v] is None:
            return None
        if items:
            height[v] = 1 - items[0][0]
            size[v] = 1 - sum(item[1] for item in items)
    # Towards z from an atom v on the path from another root: its parent p with p's other
    # neighbours below it, the parent of p included.
    towards = [False] * n
    for r in roots[1:]:
        while r != z and not towards[r]:
            towards[r] = True
            r = parent[r]
    above, above_height = [0] * n, [0] * n

    def up_item(v):  # the child of v that is v's parent, seen from below
        return (-above_height[v], size[v] - n, tie(parent[v], above[v]), above[v])

    for v in order[1:]:
        if towards[v]:
            p = parent[v]
            items = [(-height[w], -size[w], tie(w, below[w]), below[w])
                     for w in neighbours[p] if w != v and w != parent[p]]
            if p != z:
                items.append(up_item(p))
            above[v] = number(labels[p], items)
            if above[v] is None:
                return None
            above_height[v] = 1 - items[0][0] if items else 0
    codes = [below[z]]
    for r in roots[1:]:
        items = [(-height[w], -size[w], tie(w, below[w]), below[w])
                 for w in neighbours[r] if w != parent[r]]
        codes.append(number(labels[r], items + [up_item(r)]))
        if codes[-1] is None:
            return None
    return codes


# A molecule whose tree depends on RDKit's canonical ranking is converted up to this many
# heavy atoms: the ranking takes time growing as the square of a chain's length (2 s for
# 10,000 atoms).
RANKED_ATOMS = 10000
# ... and up to this many when it has rings, whose longest chains are found with one search
# per atom, or when its SMILES marks stereochemistry (@, / or \), whose perception takes
# time growing as the cube of a chain's length (0.7 s for 1,000 atoms, 6 s for 2,000).
RANKED_ATOMS_RINGS_OR_STEREO = 1000


def read_molecule(Chem, line, smiles):
    """The molecule as RDKit's MolFromSmiles reads it (explicit hydrogens merged into their
    atoms, sanitized) but without its stereo perception, whose search for possible
    stereocentres takes time growing as the cube of a chain's length: of what the trees
    use, only the canonical ranking depends on it (see canonical_rank)."""
    params = Chem.SmilesParserParams()
    params.sanitize = False
    params.removeHs = False
    mol = Chem.MolFromSmiles(smiles, params)
    if mol is not None:
        try:
            mol = Chem.RemoveHs(mol, implicitOnly=False, updateExplicitCount=True, sanitize=True)
        except Exception:  # not sanitized: MolFromSmiles gives None for whatever fails
            mol = None
    if mol is None:
        raise InputError(line, "cannot read the SMILES '%s'" % smiles)
    return mol


def canonical_rank(Chem, line, smiles, mol, acyclic):
    """RDKit's canonical rank of each atom (ties broken), as for MolFromSmiles's molecule:
    stereochemistry, which only @, / and \\ mark, is perceived for it first."""
    n = mol.GetNumAtoms()
    stereo = any(c in smiles for c in "@/\\")
    if not acyclic and n > RANKED_ATOMS_RINGS_OR_STEREO:
        raise InputError(line, "%d heavy atoms with rings, more than the %d converted: the "
                               "spanning tree depends on RDKit's canonical ranking"
                         % (n, RANKED_ATOMS_RINGS_OR_STEREO))
    if n > (RANKED_ATOMS_RINGS_OR_STEREO if stereo else RANKED_ATOMS):
        raise InputError(line, "%d heavy atoms, more than the %d converted when the tree "
                               "depends on RDKit's canonical ranking (ends of the longest "
                               "chain or branches of one length and size that differ)%s"
                         % (n, RANKED_ATOMS_RINGS_OR_STEREO if stereo else RANKED_ATOMS,
                            " and the SMILES marks stereochemistry" if stereo else ""))
    if stereo:
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            raise InputError(line, "cannot read the SMILES '%s'" % smiles)
    return list(Chem.CanonicalRankAtoms(mol, breakTies=True))


BOND_SYMBOLS = {"SINGLE": "", "DOUBLE": "=", "TRIPLE": "#", "AROMATIC": ":"}


def bond_symbols(mol):
    """The symbol of every bond by its two atoms (both ways): "" single, "=" double, "#"
    triple, ":" aromatic, "~" any other."""
    symbols = {}
    for b in mol.GetBonds():
        symbol = BOND_SYMBOLS.get(str(b.GetBondType()), "~")
        symbols[b.GetBeginAtomIdx(), b.GetEndAtomIdx()] = symbol
        symbols[b.GetEndAtomIdx(), b.GetBeginAtomIdx()] = symbol
    return symbols


def molecule_trees(Chem, line, smiles, rings, all_roots, bonds=False):
    """The tree of one molecule, or with all_roots one tree for every end of a longest
    chain that gives a different tree: a list of (labels, children), node 0 the root and
    every node numbered before its children."""
    if not smiles:
        raise InputError(line, "empty SMILES")
    check_whole(line, smiles)
    mol = read_molecule(Chem, line, smiles)
    n = mol.GetNumAtoms()
    if n == 0:
        raise InputError(line, "the SMILES '%s' has no heavy atom" % smiles)
    if len(Chem.GetMolFrags(mol)) > 1:
        raise InputError(line, "the SMILES '%s' holds more than one molecule" % smiles)
    acyclic = mol.GetRingInfo().NumRings() == 0
    if not acyclic and rings == "error":
        raise InputError(line, "the SMILES '%s' has a ring; only acyclic molecules are "
                               "converted (--rings tree converts a spanning tree)" % smiles)
    neighbours = [[b.GetOtherAtomIdx(a.GetIdx()) for b in a.GetBonds()] for a in mol.GetAtoms()]
    labels = [atom_label(a) for a in mol.GetAtoms()]
    bond = bond_symbols(mol) if bonds else None

    # Roots: the ends of a longest chain, by canonical rank; the first is the root. When
    # every end gives the same tree and no order of children needs the rank, it is not
    # computed: then the tree is the same whatever the rank.
    if acyclic:
        roots = ends_of_longest_chains(neighbours, True)
        codes = root_codes(roots, neighbours, labels) if bond is None else None
        if codes is not None and len(set(codes)) == 1:
            return [rooted_tree(roots[0], neighbours, range(n), labels)]
    rank = canonical_rank(Chem, line, smiles, mol, acyclic)
    neighbours = [sorted(ws, key=rank.__getitem__) for ws in neighbours]
    if not acyclic:
        roots = ends_of_longest_chains(neighbours, False)
    roots.sort(key=rank.__getitem__)
    if acyclic and not all_roots:
        return [rooted_tree(roots[0], neighbours, rank, labels, bond)]
    trees, seen = [], set()
    if acyclic and bond is None:  # the first end of each distinct tree, known by its number
        for root, code in zip(roots, root_codes(roots, neighbours, labels, rank)):
            if code not in seen:
                seen.add(code)
                trees.append(rooted_tree(root, neighbours, rank, labels))
        return trees
    build = rooted_dag if rings == "dag" and not acyclic else rooted_tree
    if not all_roots:
        return [build(roots[0], neighbours, rank, labels, bond)]
    for root in roots:
        add_new(build(root, neighbours, rank, labels, bond), seen, trees)
    return trees


def add_new(graph, seen, graphs):
    """Appends graph (labels, children) to graphs unless one of the same labels and
    children is in seen already."""
    key = (tuple(graph[0]), tuple(map(tuple, graph[1])))
    if key not in seen:
        seen.add(key)
        graphs.append(graph)


def rooted_tree(root, neighbours, rank, atom_labels, bond=None):
    """The breadth-first tree from root (for an acyclic molecule, the molecule itself),
    children longest branch first (then the larger, then by rank), nodes numbered in
    preorder. With bond (the symbols of bond_symbols), an atom's label ends with the
    symbol of its bond to its parent."""
    n = len(neighbours)
    parent = [-1] * n
    parent[root] = root
    order = [root]
    kids = [[] for _ in range(n)]
    for v in order:
        for w in neighbours[v]:
            if parent[w] < 0:
                parent[w] = v
                kids[v].append(w)
                order.append(w)
    height, size = [0] * n, [1] * n
    for v in reversed(order):
        if kids[v]:
            height[v] = 1 + max(height[w] for w in kids[v])
            size[v] = 1 + sum(size[w] for w in kids[v])
    for ws in kids:
        ws.sort(key=lambda w: (-height[w], -size[w], rank[w]))
    number, stack = [0] * n, [root]
    count = 0
    while stack:
        v = stack.pop()
        number[v] = count
        count += 1
        stack.extend(reversed(kids[v]))
    labels = [None] * n
    children = [None] * n
    for v in range(n):
        labels[number[v]] = atom_labels[v] + (bond[parent[v], v] if bond and v != root else "")
        children[number[v]] = [number[w] for w in kids[v]]
    return labels, children


def parents_first(root, kids):
    """The nodes depth first from root, each once all its parents are: in a tree, preorder."""
    pending = [0] * len(kids)
    for ws in kids:
        for w in ws:
            pending[w] += 1
    order, stack = [], [root]
    while stack:
        v = stack.pop()
        order.append(v)
        for w in reversed(kids[v]):
            pending[w] -= 1
            if pending[w] == 0:
                stack.append(w)
    return order


def nth_order(items, j):
    """The j-th of the orders of items (by position, lexicographic; j taken modulo their
    number): 0 is items as they are, 1 for two items the reverse."""
    items = list(items)
    j %= math.factorial(len(items))
    out = []
    while items:
        i, j = divmod(j, math.factorial(len(items) - 1))
        out.append(items.pop(i))
    return out


def with_orders(trees, k):
    """Each graph followed by up to k - 1 others with the children in other orders: in the
    j-th (j = 1 ... k-1) every node with several children has them in their j-th order
    (nth_order); a graph equal to one before it is left out."""
    out, seen = [], set()
    for labels, children in trees:
        for j in range(k):
            kids = [nth_order(c, j) for c in children]
            order = parents_first(0, kids)
            number = [0] * len(order)
            for at, v in enumerate(order):
                number[v] = at
            add_new(([labels[v] for v in order], [[number[w] for w in kids[v]] for v in order]), seen, out)
    return out


def rooted_dag(root, neighbours, rank, atom_labels, bond=None):
    """The molecule oriented away from root: a bond goes from the atom nearer the root (in
    bonds) to the farther, and between two atoms as near, from the smaller canonical rank
    to the larger. Every bond is kept: an atom that closes a ring has two parents. Children
    are ordered as in rooted_tree (longest path below first, then the more atoms below,
    then by rank); nodes are numbered parents before children, the root 0. With bond, an
    atom's label ends with the symbols of its bonds to its parents, in their order."""
    n = len(neighbours)
    dist = distances_from(root, neighbours)
    place = [(dist[v], rank[v]) for v in range(n)]
    kids = [[w for w in neighbours[v] if place[w] > place[v]] for v in range(n)]
    height, below = [0] * n, [0] * n  # below: the atoms reached from v, as bits
    for v in sorted(range(n), key=place.__getitem__, reverse=True):
        height[v] = 1 + max((height[w] for w in kids[v]), default=-1)
        bits = 1 << v
        for w in kids[v]:
            bits |= below[w]
        below[v] = bits
    size = [bin(bits).count("1") for bits in below]
    for ws in kids:
        ws.sort(key=lambda w: (-height[w], -size[w], rank[w]))
    atoms = parents_first(root, kids)
    number = [0] * n
    for k, v in enumerate(atoms):
        number[v] = k
    suffix = [""] * n
    if bond:
        for u in atoms:
            for w in kids[u]:
                suffix[w] += bond[u, w]
    return ([atom_labels[v] + suffix[v] for v in atoms],
            [[number[w] for w in kids[v]] for v in atoms])


def read_targets(line, texts, columns, scales, offsets):
    values = []
    for text, column, scale, offset in zip(texts, columns, scales, offsets):
        text = text.strip()
        try:
            x = float(text) if plain(text) else float("nan")
        except ValueError:
            x = float("nan")
        if not math.isfinite(x):
            raise InputError(line, "the target '%s'%s is not a number%s"
                             % (text, " (column %s)" % column if column else "", plain_hint(text)))
        values.append((x - offset) / scale)
    return values


def graph_name(line, name):
    if name is None or not name.strip():
        return "mol%d" % line
    return "_".join(name.split())


# ---------------------------------------------------------------- writing

def format_number(x):
    return "%.9g" % x


def write_graphs(out, molecules, vocabulary, fanout, noutputs, source):
    out.write("# Molecules converted by smiles2gph from %s\n" % source)
    out.write("# Node labels (one-hot, in this order): %s\n" % " ".join(vocabulary))
    out.write("Dimension %d\nOutputs %d\n" % (len(vocabulary), noutputs))
    index = {label: i for i, label in enumerate(vocabulary)}
    for name, labels, children, targets in molecules:
        out.write("\ngraph %s (%d,%d)\n" % (name, len(labels), fanout))
        for v, label in enumerate(labels):
            onehot = ["0"] * len(vocabulary)
            onehot[index[label]] = "1"
            target = " ".join(format_number(t) for t in targets) if v == 0 and targets else "*"
            links = [str(c) for c in children[v]] + ["-"] * (fanout - len(children[v]))
            out.write("%d %s %s %s\n" % (v, target, " ".join(onehot), " ".join(links)))


# ---------------------------------------------------------------- the program

# The options that shape the graphs, as the encoding file records them, with their defaults.
SHAPING = {"roots": "one", "rings": "error", "bonds": False, "orders": 1}


def parse_args(argv):
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.split("\n")[2:]))
    ap.add_argument("input", help="CSV or SMILES file, '-' for standard input")
    ap.add_argument("output", nargs="?", default="-", help="graph file, '-' for standard output")
    ap.add_argument("--csv", action="store_true", help="read INPUT as CSV whatever its name")
    ap.add_argument("--smiles", default="smiles", help="CSV column of the SMILES (smiles)")
    ap.add_argument("--name", default=None, help="CSV column of the graph names (name, if present)")
    ap.add_argument("--target", action="append", default=None,
                    help="CSV column of a target value; repeat for more outputs")
    ap.add_argument("--targets", type=PLAIN_INT, dest="ntargets", default=None,
                    help="number of target values on each line of a SMILES file")
    ap.add_argument("--scale", type=PLAIN_FLOAT, default=None,
                    help="targets are (value - offset) / scale (default 1)")
    ap.add_argument("--offset", type=PLAIN_FLOAT, default=None, help="(default 0)")
    ap.add_argument("--outputs", type=PLAIN_INT, default=None,
                    help="the Outputs line for files without targets (default 1)")
    ap.add_argument("--labels", default=None,
                    help="comma-separated atom labels, the label vector's order "
                         "(default: the labels met, sorted)")
    ap.add_argument("--fanout", type=PLAIN_INT, default=None,
                    help="child slots of every graph (default: the most a node needs)")
    ap.add_argument("--roots", choices=["one", "all"], default=None,
                    help="one tree per molecule (one, the default), or one per end of a longest "
                         "chain that gives a different tree, named NAME~2, NAME~3, ... (all)")
    ap.add_argument("--rings", choices=["error", "tree", "dag"], default=None,
                    help="molecules with rings: refuse them (error, the default), convert a "
                         "spanning tree (tree) or every bond, directed away from the root (dag)")
    ap.add_argument("--bonds", action="store_const", const=True, default=None,
                    help="end an atom's label with its bond to its parent: = double, # triple, "
                         ": aromatic, nothing for a single bond")
    ap.add_argument("--orders", type=PLAIN_INT, default=None, metavar="K",
                    help="besides each tree, up to K-1 with the children of every branching "
                         "atom in other orders, named on as NAME~2, NAME~3, ... (default 1)")
    ap.add_argument("--encoding", metavar="FILE", default=None,
                    help="write the encoding (labels, fan-out, outputs, target scaling, options) "
                         "to FILE, for converting other data --like it")
    ap.add_argument("--like", metavar="FILE", default=None,
                    help="convert exactly as the encoding FILE says (written with --encoding)")
    ap.add_argument("--skip-bad", action="store_true",
                    help="leave out the molecules that cannot be converted, each reported with "
                         "its line, instead of ending the run")
    args = ap.parse_args(argv)
    for key, value in (("--scale", args.scale), ("--offset", args.offset)):
        if value is not None and not math.isfinite(value):
            ap.error("--scale must be a nonzero number and --offset a number")
    if args.scale == 0:
        ap.error("--scale must be a nonzero number and --offset a number")
    if args.fanout is not None and args.fanout < 1:
        ap.error("--fanout must be at least 1")
    if args.ntargets is not None and args.ntargets < 0:
        ap.error("--targets must be at least 0")
    if args.orders is not None and args.orders < 1:
        ap.error("--orders must be at least 1")
    if args.outputs is not None and args.outputs < 1:
        ap.error("--outputs must be at least 1")
    args.name_given = args.name is not None
    if args.name is None:
        args.name = "name"
    args.csv = args.csv or args.input.endswith(".csv")
    if args.labels is not None:
        args.labels = [x.strip() for x in args.labels.split(",") if x.strip()]
        if not args.labels or len(set(args.labels)) != len(args.labels):
            ap.error("--labels needs distinct, nonempty labels")
    args.encoding_in = None
    if args.like is None:
        for key, default in SHAPING.items():
            if getattr(args, key) is None:
                setattr(args, key, default)
        args.target = args.target or []
        args.scales = [1.0 if args.scale is None else args.scale] * len(args.target)
        args.offsets = [0.0 if args.offset is None else args.offset] * len(args.target)
    return args, ap


def shown_option(key, value):
    if isinstance(value, float):
        value = "%g" % value
    if isinstance(value, bool):
        return "--%s" % key if value else "no --%s" % key
    if isinstance(value, list):
        value = ",".join(value)
    return "--%s %s" % (key, value)


def take_encoding(args, ap):
    """Reads the --like encoding into args; an option of the command line that disagrees
    with it is an invalid command line (status 2), a faulty encoding file status 1."""
    enc = read_encoding(args.like, PROG)
    options = enc["options"]
    for key, default in SHAPING.items():
        value = options.get(key, default)
        choices = {"roots": ("one", "all"), "rings": ("error", "tree", "dag"),
                   "bonds": (False, True), "orders": (1, 2, 3, "...")}[key]
        if type(value) is not type(default) or \
                (value not in choices if key != "orders" else value < 1):
            raise EncodingError(args.like, "option \"%s\" is %s, not one of %s"
                                % (key, json_text(value), ", ".join(map(json_text, choices))))
        options[key] = value
    given = {key: getattr(args, key) for key in SHAPING}
    given.update(labels=args.labels, fanout=args.fanout)
    known = dict(options, labels=enc["labels"], fanout=enc["fanout"])
    targets = enc["targets"]
    if args.outputs is not None:
        given["outputs"], known["outputs"] = args.outputs, enc["outputs"]
    if args.target is not None:
        given["target"] = args.target
        known["target"] = [t["column"] for t in targets]
    for key, what in (("scale", "scale"), ("offset", "offset")):
        value = getattr(args, key)
        if value is not None:
            for t in targets:
                if t[what] != value:
                    given[key], known[key] = value, t[what]
    for key, value in given.items():
        if value is not None and value != known[key]:
            ap.error("%s disagrees with %s, which has %s"
                     % (shown_option(key, value), args.like, shown_option(key, known[key])))
    for key in SHAPING:
        setattr(args, key, options[key])
    args.labels = enc["labels"]
    args.fanout = enc["fanout"]
    args.encoding_in = enc
    args.target = [t["column"] for t in targets] if args.csv else []
    args.scales = [t["scale"] for t in targets]
    args.offsets = [t["offset"] for t in targets]


def json_text(value):
    return json.dumps(value)


def molecule_name(name, smiles):
    return "%s (%s)" % (" ".join(name.split()), smiles) if name and name.strip() else smiles


def check_like(args, line, name, smiles, trees):
    """With --like: every atom label of the molecule is one of the encoding's, and no atom
    has more children than its fan-out."""
    known = set(args.labels)
    for labels, children in trees:
        for label in labels:
            if label not in known:
                raise InputError(line, "molecule %s: the atom label '%s' is not among the labels "
                                       "of %s (never seen in training)"
                                 % (molecule_name(name, smiles), label, args.like))
    wide = max(len(c) for _, tree in trees for c in tree)
    if wide > args.fanout:
        raise InputError(line, "molecule %s: an atom has %d children, more than the fan-out %d "
                               "of %s" % (molecule_name(name, smiles), wide, args.fanout, args.like))


def csv_targets(args, stream):
    """With --like and a CSV input: the encoding's target columns when the header has them
    all, none when it has none of them (data to predict)."""
    if not args.target:
        return
    header = next(csv.reader(stream), [])
    stream.seek(0)
    present = [c for c in args.target if c in {name.strip() for name in header}]
    if not present:
        args.target, args.scales, args.offsets = [], [], []
    elif len(present) < len(args.target):
        missing = [c for c in args.target if c not in present]
        raise InputError(1, "no target column '%s' in the header (%s has the targets %s)"
                         % (missing[0], args.like, ", ".join(args.target)))


def convert(args, stream, Chem):
    """The molecules of the input as (name, labels, children, targets), the number of
    target values per molecule, the number of molecules and the messages of those refused
    (with --skip-bad; else the first fault is raised)."""
    if args.like is not None and args.csv:
        csv_targets(args, stream)
    records = csv_records(stream, args) if args.csv else smiles_records(stream, args)
    return convert_records(args, records, Chem)


def convert_records(args, records, Chem):
    """convert() on (line, smiles, name, [target texts]) records (or the InputError of one)."""
    molecules = []
    ntargets = None
    count = 0
    refused = []
    enc = args.encoding_in
    for record in records:
        count += 1
        try:
            if isinstance(record, InputError):
                raise record
            line, smiles, name, texts = record
            trees = molecule_trees(Chem, line, smiles, args.rings, args.roots == "all", args.bonds)
            if args.orders > 1:
                trees = with_orders(trees, args.orders)
            labels, children = trees[0]
            columns = args.target if args.csv else [None] * len(texts)
            if args.csv:
                scales, offsets = args.scales, args.offsets
            elif enc is not None:
                if texts and len(texts) != len(enc["targets"]):
                    raise InputError(line, "%d target values, %s has %d"
                                     % (len(texts), args.like, len(enc["targets"])))
                scales, offsets = args.scales, args.offsets
            else:
                scales = [1.0 if args.scale is None else args.scale] * len(texts)
                offsets = [0.0 if args.offset is None else args.offset] * len(texts)
            targets = read_targets(line, texts, columns, scales, offsets)
            if ntargets is not None and len(targets) != ntargets:
                raise InputError(line, "%d target values, the first molecule has %d"
                                 % (len(targets), ntargets))
            if enc is not None:
                check_like(args, line, name, smiles, trees)
            else:
                if args.labels is not None:
                    for label in labels:
                        if label not in args.labels:
                            raise InputError(line, "the atom label '%s' is not in --labels" % label)
                if args.fanout is not None:
                    wide = max(len(c) for _, tree in trees for c in tree)
                    if wide > args.fanout:
                        raise InputError(line, "an atom has %d children, more than --fanout %d"
                                         % (wide, args.fanout))
        except InputError as e:
            if not args.skip_bad:
                raise
            refused.append(str(e))
            sys.stderr.write("%s\n" % e)
            continue
        ntargets = len(targets)
        base = graph_name(line, name)
        for k, (labels, children) in enumerate(trees):
            molecules.append((base if k == 0 else "%s~%d" % (base, k + 1), labels, children,
                              targets))
    return molecules, ntargets or 0, count, refused


def the_encoding(args, vocabulary, fanout, noutputs, ntargets):
    if ntargets:
        columns = args.target if args.csv else ["target%d" % k for k in range(ntargets)]
        if args.encoding_in is not None:
            columns = [t["column"] for t in args.encoding_in["targets"]] or columns
        if args.encoding_in is not None or args.csv:
            offsets, scales = args.offsets, args.scales
        else:
            offsets = [0.0 if args.offset is None else args.offset] * ntargets
            scales = [1.0 if args.scale is None else args.scale] * ntargets
        targets = list(zip(columns, offsets, scales))
    else:
        targets = args.encoding_in["targets"] if args.encoding_in is not None else []
        targets = [(t["column"], t["offset"], t["scale"]) for t in targets]
    options = {key: getattr(args, key) for key in SHAPING}
    return encoding_text(PROG, vocabulary, fanout, noutputs, targets, options)


class ConversionError(Exception):
    """Converted molecules that make no graph file (said after the program's name)."""


def graph_file(args, molecules, ntargets, source):
    """The graph file of the converted molecules, its atom labels, fan-out and outputs."""
    enc = args.encoding_in
    if ntargets and args.outputs is not None and args.outputs != ntargets:
        raise ConversionError("--outputs %d, but the molecules have %d target values"
                              % (args.outputs, ntargets))
    if enc is not None and ntargets and not enc["targets"]:
        raise ConversionError("the molecules have target values, %s has no targets" % args.like)
    vocabulary = args.labels or sorted({l for _, labels, _, _ in molecules for l in labels})
    if len(vocabulary) > MAX_LABEL_DIM:
        raise ConversionError("%d atom labels, more than the graph file's %d label components"
                              % (len(vocabulary), MAX_LABEL_DIM))
    fanout = args.fanout or max(1, max(len(c) for _, _, children, _ in molecules for c in children))
    noutputs = enc["outputs"] if enc is not None else ntargets or args.outputs or 1
    text = io.StringIO()
    write_graphs(text, molecules, vocabulary, fanout, noutputs, source)
    return text.getvalue(), vocabulary, fanout, noutputs


def graph_text(smiles, targets=None, names=None, scale=1.0, offset=0.0, labels=None, fanout=None,
               roots="one", rings="error", bonds=False, orders=1, error=ValueError):
    """The graph file of molecules given in memory, converted as the program converts a
    SMILES file with the same options (the Python package's GraphSet.from_smiles).
    targets: a value or a sequence of values per molecule, or None; names: None or one per
    molecule. A fault raises `error` with its message, the molecule counted from 1."""
    argv = ["-", "--roots", roots, "--rings", rings, "--orders", str(orders),
            "--scale", repr(float(scale)), "--offset", repr(float(offset))]
    if labels is not None:
        argv += ["--labels", ",".join(labels)]
    if fanout is not None:
        argv += ["--fanout", str(fanout)]
    if bonds:
        argv.append("--bonds")
    smiles = list(smiles)
    names = [None] * len(smiles) if names is None else [None if n is None else str(n) for n in names]
    rows = [None] * len(smiles) if targets is None else list(targets)
    if len(names) != len(smiles) or len(rows) != len(smiles):
        raise error("%d molecules, %d names and %d targets" % (len(smiles), len(names), len(rows)))
    try:
        args, _ = parse_args(argv)
    except SystemExit:
        raise error("invalid options: %s" % " ".join(argv[1:])) from None
    records = []
    for k, (smi, name, row) in enumerate(zip(smiles, names, rows), 1):
        values = [] if row is None else [row] if isinstance(row, (int, float)) else list(row)
        records.append((k, str(smi), name, [repr(float(v)) for v in values]))
    try:
        Chem = load_rdkit()
    except SystemExit:  # its message is on standard error
        raise error("from_smiles needs RDKit (apt-get install --no-install-recommends python3-rdkit)") from None
    try:
        molecules, ntargets, _, _ = convert_records(args, records, Chem)
        if not molecules:
            raise ConversionError("no molecules")
        return graph_file(args, molecules, ntargets, "memory")[0]
    except InputError as e:
        raise error("from_smiles: molecule %d: %s" % (e.line, e.text)) from None
    except ConversionError as e:
        raise error("from_smiles: %s" % e) from None


def main(argv=None):
    args, ap = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        check_outputs([args.output, args.encoding], [args.input, args.like])
    except ValueError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    if args.like is not None:
        try:
            take_encoding(args, ap)
        except EncodingError as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 1
    Chem = load_rdkit()
    try:
        if args.input == "-":
            text = sys.stdin.read()
        else:
            with open(args.input, newline="") as stream:
                text = stream.read()
        if text.startswith(BOM):  # as a spreadsheet may save a CSV file
            text = text[1:]
        molecules, ntargets, count, refused = convert(args, io.StringIO(text, newline=""), Chem)
    except InputError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    except (OSError, UnicodeDecodeError) as e:
        sys.stderr.write("%s: %s: %s\n" % (PROG, args.input, e))
        return 1
    if args.skip_bad and count:
        sys.stderr.write("%s: %d of %d molecules refused\n" % (PROG, len(refused), count))
    if not molecules:
        if refused:
            sys.stderr.write("%s: no molecule converted, nothing written\n" % PROG)
        else:
            sys.stderr.write("%s: %s holds no molecule\n" % (PROG, args.input))
        return 1
    source = "standard input" if args.input == "-" else os.path.basename(args.input)
    try:
        text, vocabulary, fanout, noutputs = graph_file(args, molecules, ntargets, source)
    except ConversionError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    for path, content in ((args.output, text),
                          (args.encoding, args.encoding and
                           the_encoding(args, vocabulary, fanout, noutputs, ntargets))):
        if path is None:
            continue
        try:
            write_atomically(path, content)
        except OSError as e:
            sys.stderr.write("%s: cannot write %s: %s\n" % (PROG, path, e))
            return 1
    return 0

