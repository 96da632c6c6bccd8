"""The Python package velk: round trips, numpy results, errors, interrupts and callbacks,
and the same figures as the programs. Run by CTest with the built package on PYTHONPATH
and VELK_BIN_DIR, VELK_EXAMPLES_DIR set."""
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import velk

BIN = os.path.abspath(os.environ.get("VELK_BIN_DIR", "build"))
EXAMPLES = os.path.abspath(os.environ.get("VELK_EXAMPLES_DIR", "examples"))
TREES = os.path.join(EXAMPLES, "trees.gph")


def trees_net():
    return velk.Network.generate("two", like=velk.GraphSet.from_file(TREES), states=4, hiddens=6, seed=7)


def test_load_train_predict_save_round_trip(tmp_path):
    trees = velk.GraphSet.from_file(TREES)
    assert len(trees) == 24 and trees.label_dim == 3 and trees.target_dim == 2 and trees.fan_out == 2
    assert sorted(trees.label_symbols) == ["a", "b", "c"]
    assert trees.target_symbols["p"].tolist() == [1.0, 0.0]
    net = trees_net()
    history = net.train(trees, rule="velk", min_cost=0.5, epochs=2000, fast=False)
    assert history.stop == "min_cost" and len(history) == 33
    for column in (history.cost, history.gradient, history.rate, history.accuracy):
        assert column.dtype == np.float32 and column.shape == (33,)
    assert history.epoch.dtype == np.int32 and history.epoch.tolist() == list(range(1, 34))
    assert np.isnan(history.accuracy).all()  # no validation set
    out = net.predict(trees)
    assert out.dtype == np.float32 and out.shape == (24, 2)
    net.save(str(tmp_path / "trained.net"))
    again = velk.Network.load(str(tmp_path / "trained.net"))
    assert np.array_equal(again.predict(trees), out)
    assert np.array_equal(again.weights, net.weights)


def test_the_programs_figures_to_the_bit(tmp_path):
    """Training gives VELKTrain's cost log and network, prediction VELKSim's table."""
    net = trees_net()
    net.save(str(tmp_path / "start.net"))
    trees = velk.GraphSet.from_file(TREES)
    history = net.train(trees, valid_set=velk.GraphSet.from_file(TREES), rule="irprop", rate=0.01,
                        epochs=40, fast=True, threads=2)
    subprocess.run([os.path.join(BIN, "VELKTrain"), "-quiet", "-nocodes", "-irprop", "-r", "0.01",
                    "-e", "40", "-fast", "-threads", "2", "-v", "0.5:5:" + TREES, "-o", "trained",
                    "start.net", TREES], cwd=tmp_path, check=True)
    log = (tmp_path / "train.cst").read_text().splitlines()
    assert len(log) == len(history)
    for line, e, c, g, r, a, s in zip(log, history.epoch, history.cost, history.gradient,
                                      history.rate, history.accuracy, history.second):
        words = line.split()
        assert int(words[0]) == e
        assert [float(w) for w in words[1:]] == pytest.approx([c, g, r, a, s], rel=1e-5)
    net.save(str(tmp_path / "api.net"))
    assert (tmp_path / "api.net").read_bytes() == (tmp_path / "trained.net").read_bytes()
    subprocess.run([os.path.join(BIN, "VELKSim"), "-quiet", "-nocodes", "-predict", "p.tsv",
                    "trained.net", TREES], cwd=tmp_path, check=True)
    rows = [line.split("\t") for line in (tmp_path / "p.tsv").read_text().splitlines()[1:]]
    out = net.predict(trees)
    assert [r[0] for r in rows] == trees.names
    assert np.array_equal(np.array([r[1:3] for r in rows], dtype=np.float64).astype(np.float32), out)


def test_graphs_from_lists_and_arrays():
    labels = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    lists = velk.GraphSet.from_graphs([
        {"labels": labels.tolist(), "children": [[1, 2], [None, None], [-1, -1]],
         "targets": {0: [0.25, 0.75]}, "name": "first"},
        ([[0.5, 0.5, 0]], None, [[0.1, 0.2]]),
    ])
    arrays = velk.GraphSet.from_graphs([
        (labels, np.array([[1, 2], [-1, -1], [-1, -1]]), np.array([[0.25, 0.75], [np.nan] * 2, [np.nan] * 2]),
         "first"),
        (np.array([[0.5, 0.5, 0]]), np.full((1, 2), -1), np.array([[0.1, 0.2]])),
    ], label_dim=3, fan_out=2, target_dim=2)
    for s in (lists, arrays):
        assert s.names == ["first", "g2"] and s.nodes == 4 and s.supervised == 2
        assert np.array_equal(s.root_targets, np.array([[0.25, 0.75], [0.1, 0.2]], dtype=np.float32))
    net = velk.Network.load(os.path.join(EXAMPLES, "tree.net"))
    assert np.array_equal(net.predict(lists), net.predict(arrays))


def test_errors_carry_the_messages(tmp_path):
    missing = str(tmp_path / "missing.net")
    with pytest.raises(velk.Error, match="missing.net"):
        velk.Network.load(missing)
    with pytest.raises(velk.Error, match="missing.gph"):
        velk.GraphSet.from_file(str(tmp_path / "missing.gph"))
    narrow = velk.GraphSet.from_graphs([([[0.5, 0.5]], [[-1, -1]], [[0.5]])])
    net = velk.Network.load(os.path.join(EXAMPLES, "tree.net"))
    with pytest.raises(velk.Error, match="does not fit(.|\n)*the network reads 3"):
        net.predict(narrow)
    with pytest.raises(velk.Error, match="cycle"):
        velk.GraphSet.from_graphs([([[0], [0]], [[1], [0]])])
    with pytest.raises(ValueError, match="rule must be one of"):
        net.train(velk.GraphSet.from_file(TREES), rule="newton")
    with pytest.raises(velk.Error, match="patience.*-v"):
        net.train(velk.GraphSet.from_file(TREES), patience=3)
    assert issubclass(velk.SessionBusy, velk.Error) and issubclass(velk.Error, RuntimeError)


def test_callback_stops_early_and_a_second_session_is_refused():
    trees = velk.GraphSet.from_file(TREES)
    net = trees_net()
    seen, refused = [], []

    def callback(epoch):
        seen.append(epoch.epoch)
        try:
            net.predict(trees)
        except velk.SessionBusy as e:
            refused.append(str(e))
        return epoch.epoch == 7

    history = net.train(trees, epochs=100, min_cost=float("-inf"), callback=callback)
    assert history.stop == "caller" and len(history) == 7 and seen == list(range(1, 8))
    assert len(refused) == 7 and "another session" in refused[0]
    with pytest.raises(ZeroDivisionError):
        net.train(trees, epochs=100, callback=lambda e: 1 / 0)


def test_ctrl_c_raises_keyboard_interrupt_with_the_network_whole(tmp_path):
    """SIGINT from another thread while training runs with the GIL released: the network is
    that of the last accepted epoch, as a callback stopping there leaves it."""
    text = open(TREES).read()
    head, graphs = text.split("\ngraph ", 1)
    (tmp_path / "many.gph").write_text(head + ("\ngraph " + graphs) * 200)  # epochs of some ms
    trees = velk.GraphSet.from_file(str(tmp_path / "many.gph"))
    net, seen = trees_net(), []
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))

    def callback(epoch):  # the signal comes some epochs after the first
        seen.append(epoch.epoch)
        if len(seen) == 1:
            timer.start()

    with pytest.raises(KeyboardInterrupt):
        net.train(trees, rule="velk", epochs=10**8, min_cost=float("-inf"), fast=False, callback=callback)
    timer.join()
    assert seen, "the interrupt came before the first epoch"
    last = seen[-1] + 1  # the epoch at which the interrupt was seen, before its callback
    again = trees_net()
    again.train(trees, rule="velk", epochs=10**8, min_cost=float("-inf"), fast=False,
                callback=lambda e: e.epoch == last)
    assert np.array_equal(net.weights, again.weights)
    assert np.isfinite(net.predict(trees)).all()


def test_docstrings_name_every_argument():
    doc = velk.Network.train.__doc__
    for name in ("train_set", "valid_set", "rule", "epochs", "fast", "threads", "callback", "rate",
                 "min_cost", "patience", "seed", "kmean"):
        assert name + ":" in doc or name + ", " in doc, name


rdkit = pytest.importorskip("rdkit")


def test_from_smiles_is_smiles2gph(tmp_path):
    smi = ["CCC", "CC(C)C", "CCCC(C)C"]
    made = velk.GraphSet.from_smiles(smi, [1.5, 2.5, 3.0], ["propane", "iso butane", None],
                                     offset=1, scale=2, roots="all")
    (tmp_path / "in.smi").write_text("".join("%s %s %s\n" % t for t in
                                             zip(smi, ["propane", "iso_butane", "-"], [1.5, 2.5, 3.0])))
    subprocess.run([os.path.join(os.path.dirname(EXAMPLES), "tools", "smiles2gph"), "--offset", "1",
                    "--scale", "2", "--roots", "all", "in.smi", "out.gph"], cwd=tmp_path, check=True)
    tool = velk.GraphSet.from_file(str(tmp_path / "out.gph"))
    assert made.names[:2] == tool.names[:2] and len(made) == len(tool)
    assert np.array_equal(made.root_targets, tool.root_targets)
    net = velk.Network.generate("two", like=tool, states=3, hiddens=3)
    assert np.array_equal(net.predict(made), net.predict(tool))
    with pytest.raises(velk.Error, match="molecule 2: .*ring"):
        velk.GraphSet.from_smiles(["CC", "C1CC1"], [1, 2])


def test_the_alkanes_example_gives_crossvals_figures(tmp_path):
    """examples/python/alkanes.py on two folds with one seed each, on the fast engine, against
    examples/alkanes/crossval with the same settings."""
    root = os.path.dirname(EXAMPLES)
    py = subprocess.run([sys.executable, os.path.join(EXAMPLES, "python", "alkanes.py"), "--fast", "2", "1"],
                        stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()
    cv = subprocess.run([os.path.join(EXAMPLES, "alkanes", "crossval"), "--bin", BIN, "--only", "2", "--seeds", "1",
                         "--fast", "--jobs", "2", "--work", str(tmp_path / "cv")],
                        stdout=subprocess.PIPE, text=True, check=True, cwd=root).stdout.splitlines()
    folds = {w[0]: w[2] for w in (line.split() for line in cv) if len(w) == 8 and w[0] in ("0", "1")}
    assert [line.split()[5] for line in py[:2]] == [folds["0"], folds["1"]]
    assert py[2].split()[3] == next(line for line in cv if line.startswith("mean abs error   ")).split()[3]
