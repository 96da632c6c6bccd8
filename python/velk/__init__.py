"""VELK: recursive neural networks on labelled trees and DAGs.

    import velk
    train = velk.GraphSet.from_file("trees.gph")
    net = velk.Network.generate("two", like=train, states=4, hiddens=6, seed=7)
    history = net.train(train, rule="velk", min_cost=0.5, fast=False)
    outputs = net.predict(train)          # numpy array, one row per graph
    net.save("trained.net")

Network and GraphSet come from the C++ API (velk._velk); GraphSet.from_graphs and
GraphSet.from_smiles are defined here. Errors raise velk.Error with the programs' messages.
"""
import math
import os
import tempfile
from typing import Any, Iterable, Optional, Sequence, Union

import numpy as np

from ._velk import Epoch, Error, GraphSet, History, Network, SessionBusy, _GraphData, show_messages

__all__ = ["Epoch", "Error", "GraphSet", "History", "Network", "SessionBusy", "show_messages"]


def _graph_data(graph, label_dim: int, fan_out: int, target_dim: int) -> _GraphData:
    """One graph of from_graphs as the C++ record."""
    if isinstance(graph, dict):
        labels, children = graph.get("labels"), graph.get("children")
        targets, name = graph.get("targets"), graph.get("name")
    else:
        labels, children, targets, name = (tuple(graph) + (None, None))[:4]
    labels = np.asarray(labels, dtype=np.float32).reshape(-1, label_dim)
    nodes = labels.shape[0]
    if children is None or fan_out == 0:
        kids = np.full((nodes, fan_out), -1, dtype=np.int32)
    else:
        kids = np.array([[-1 if c is None else c for c in row] for row in children], dtype=np.int64)
        kids = kids.reshape(nodes, fan_out) if kids.size else np.full((nodes, fan_out), -1)
    rows = []
    if targets is not None and target_dim > 0:
        if isinstance(targets, dict):  # {node: target}
            rows = np.full((nodes, target_dim), np.nan, dtype=np.float32)
            for node, value in targets.items():
                rows[node] = np.asarray(value, dtype=np.float32).reshape(target_dim)
        else:
            rows = np.asarray([[math.nan] * target_dim if t is None else t for t in targets],
                              dtype=np.float32).reshape(nodes, target_dim)
        rows = rows.ravel().tolist()
    return _GraphData("" if name is None else str(name), nodes, labels.ravel().tolist(),
                      kids.astype(np.int32).ravel().tolist(), rows)


def from_graphs(graphs: Iterable[Any], label_dim: Optional[int] = None, fan_out: Optional[int] = None,
                target_dim: Optional[int] = None) -> GraphSet:
    """A GraphSet from graphs in memory.

    graphs: a list of graphs, each a dict with the keys labels, children, targets, name, or
      a tuple (labels, children[, targets[, name]]):
      labels: nodes x label_dim numbers (a list of lists or a numpy array); node 0 .. n-1;
      children: nodes x fan_out child indices, -1 or None for an empty slot (None: no children);
      targets: nodes x target_dim numbers with None (or a NaN row) for a node without a
        target, or a dict {node: target}; None: no targets;
      name: the graph's name (default g1, g2, ...).
    label_dim, fan_out, target_dim: the set's sizes; by default the first graph's.
    The root of a graph is the node no other node points to.
    """
    graphs = list(graphs)
    if not graphs:
        raise Error("GraphSet.from_graphs: no graphs")

    def part(g, key, index):
        return g.get(key) if isinstance(g, dict) else (tuple(g) + (None, None))[index]

    first = graphs[0]
    if label_dim is None:
        label_dim = np.atleast_2d(np.asarray(part(first, "labels", 0), dtype=np.float32)).shape[1]
    if fan_out is None:
        kids = part(first, "children", 1)
        fan_out = len(kids[0]) if kids is not None and len(kids) else 0
    if target_dim is None:
        t = part(first, "targets", 2)
        if isinstance(t, dict):
            t = next(iter(t.values()), [])
            target_dim = len(np.atleast_1d(t))
        elif t is None:
            target_dim = 0
        else:
            row = next((r for r in t if r is not None), [])
            target_dim = len(np.atleast_1d(row))
    data = [_graph_data(g, label_dim, fan_out, target_dim) for g in graphs]
    return GraphSet._build(data, label_dim, fan_out, target_dim)


def from_smiles(smiles: Sequence[str], targets: Optional[Sequence[Union[float, Sequence[float]]]] = None,
                names: Optional[Sequence[Optional[str]]] = None, *, scale: float = 1.0, offset: float = 0.0,
                labels: Optional[Sequence[str]] = None, fanout: Optional[int] = None, roots: str = "one",
                rings: str = "error", bonds: bool = False, orders: int = 1, threads: int = 1) -> GraphSet:
    """A GraphSet of molecules, converted as tools/smiles2gph converts a SMILES file.

    smiles: the molecules' SMILES.
    targets: one target value per molecule, or a sequence of values per molecule (None: no
      targets); each becomes (value - offset) / scale at the root.
    names: the graphs' names (default mol1, mol2, ...).
    scale, offset, labels (a list of atom labels, the label vector's order), fanout, roots
      ("one" or "all"), rings ("error", "tree" or "dag"), bonds, orders: smiles2gph's
      options of those names.
    Needs RDKit. A molecule that cannot be converted raises velk.Error naming it.
    """
    import velksmiles  # installed beside the package, shared with tools/smiles2gph
    text = velksmiles.graph_text(smiles, targets, names, scale=scale, offset=offset, labels=labels,
                                 fanout=fanout, roots=roots, rings=rings, bonds=bonds,
                                 orders=orders, error=Error)
    with tempfile.TemporaryDirectory(prefix="velk-") as work:
        path = os.path.join(work, "molecules.gph")
        with open(path, "w") as f:
            f.write(text)
        return GraphSet.from_file(path, threads)


GraphSet.from_graphs = staticmethod(from_graphs)
GraphSet.from_smiles = staticmethod(from_smiles)
del from_graphs, from_smiles  # GraphSet's
