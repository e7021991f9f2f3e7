"""The wine recognition data that ship with Debian's python3-sklearn, read without sklearn."""
import csv
import importlib.util
from pathlib import Path


def wine_csv():
    """The data file inside the installed sklearn package (found without importing sklearn)."""
    package = importlib.util.find_spec("sklearn")
    if package is None or not package.submodule_search_locations:
        raise SystemExit("the wine data ship with scikit-learn: apt-get install python3-sklearn")
    return Path(list(package.submodule_search_locations)[0]) / "datasets" / "data" / "wine_data.csv"


def load_wine():
    """Returns (rows, labels): 178 rows of 13 measurements and their cultivar 0, 1 or 2."""
    with open(wine_csv(), newline="") as f:
        reader = csv.reader(f)
        next(reader)  # header: row count, feature count, class names
        rows, labels = [], []
        for line in reader:
            rows.append([float(v) for v in line[:-1]])
            labels.append(int(line[-1]))
    return rows, labels


def standardise(rows, reference=None):
    """Scales each column to mean 0 and standard deviation 1, using `reference` rows' statistics."""
    reference = rows if reference is None else reference
    n, d = len(reference), len(reference[0])
    mean = [sum(r[k] for r in reference) / n for k in range(d)]
    sd = [(sum((r[k] - mean[k]) ** 2 for r in reference) / n) ** 0.5 for k in range(d)]
    return [[(r[k] - mean[k]) / sd[k] for k in range(d)] for r in rows]
