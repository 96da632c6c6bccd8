"""10-fold cross validation of the alkanes' boiling points with the Python package: the
recipe and the folds of examples/alkanes/crossval, the same figures. Usage:
PYTHONPATH=build/python /usr/bin/python3 examples/python/alkanes.py [--fast] [FOLDS [SEEDS]]
runs the first FOLDS folds (10) with SEEDS seeds each (5), on the fast engine with --fast."""
import csv, os, random, statistics, sys
import velk

rows = list(csv.DictReader(open(os.path.join(os.path.dirname(__file__), "..", "alkanes", "alkanes.csv"))))
mol = {"_".join(r["name"].split()): r for r in rows}
order = list(mol); random.Random(1).shuffle(order)
folds, fast, args = [order[k::10] for k in range(10)], "--fast" in sys.argv, [a for a in sys.argv[1:] if a != "--fast"]
runs, seeds = int(args[0]) if args else 10, int(args[1]) if len(args) > 1 else 5
shape = dict(offset=5, scale=190, labels=["C0", "C1", "C2", "C3", "C4"], fanout=3, roots="all")
graphs = lambda names, y: velk.GraphSet.from_smiles([mol[n]["smiles"] for n in names], y, names, **shape)
errors = []
for k in range(runs):
    train = [n for j in range(10) if j != k for n in folds[j]]
    tset, test = graphs(train, [float(mol[n]["bp_celsius"]) for n in train]), graphs(folds[k], None)
    out = {}
    for seed in range(1, seeds + 1):
        net = velk.Network.generate("two", like=tset, states=10, hiddens=10, seed=seed, lower=-0.2, upper=0.2)
        net.train(tset, rule="irprop", rate=0.01, min_cost=0, epochs=3000, fast=fast, threads=1)
        for name, y in zip(test.names, net.predict(test)[:, 0]):
            out.setdefault(name.split("~")[0], []).append(float(y))
    fold = [abs(statistics.fmean(y) * 190 + 5 - float(mol[n]["bp_celsius"])) for n, y in out.items()]
    errors += fold
    print("fold %d  molecules %3d  MAE %6.2f C" % (k, len(fold), statistics.fmean(fold)))
print("mean abs error   %.2f C (%d molecules)" % (statistics.fmean(errors), len(errors)))
