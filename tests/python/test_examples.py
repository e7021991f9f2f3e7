"""The examples and the README's code run against the built module and print what they promise."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kovenda

ROOT = Path(__file__).resolve().parents[2]


def run(args, cwd):
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=str(Path(kovenda.__file__).parent))
    return subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("example,args,expected", [
    ("classify.py", [], r"held-out accuracy: (\d+)/59 = 1\.000"),
    ("classify.py", ["1"], r"held-out accuracy: 58/59 = 0\.983"),
    ("refine.py", [], r"K_MeanGeneral with Cls 0 refuses: .*Cls must be at least 1"),
    ("codebook.py", [], r"built: True, clusters: 8"),
], ids=["classify, 2 components", "classify, 1 component", "refine", "codebook"])
def test_example_prints_its_result(tmp_path, example, args, expected):
    result = run([ROOT / "examples" / example, *args], tmp_path)
    assert result.returncode == 0, result.stderr
    assert re.search(expected, result.stdout), result.stdout


def test_picture_example_writes_a_png(tmp_path):
    out = tmp_path / "mixture.png"
    result = run([ROOT / "examples" / "mixture_plot.py", out], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "mixture: 5 components" in result.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_readme_code_runs(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert len(blocks) >= 2  # the quick start and the per-row log-likelihood
    code = "\n".join(blocks) + "\nassert math.isfinite(data_loglik) and mixture.Cls == 4\n"
    result = run(["-c", code], tmp_path)
    assert result.returncode == 0, result.stderr


def test_digits_example_trains_every_class_and_clears_its_floor(tmp_path):
    result = run([ROOT / "examples" / "digits.py"], tmp_path)
    assert result.returncode == 0, result.stderr
    print(result.stdout)
    assert "EM_Alg on the training images of digit 0 alone: 0 components" in result.stdout
    assert "components per class [4, 4, 4, 4, 4, 4, 4, 4, 4, 4] of 4 asked for" in result.stdout
    ours = float(re.search(r"kovenda_sklearn accuracy: (\d\.\d+)", result.stdout).group(1))
    theirs = float(re.search(r"scikit-learn accuracy: (\d\.\d+)", result.stdout).group(1))
    assert ours >= 0.88 and theirs >= 0.85  # today: 0.891 and 0.885
