"""The examples and the code of the README and docs/ run against the built module and print what they
promise; the README stays short and its links lead somewhere."""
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


# The README's quick start first: the pages' code goes on from its names (data, gmm, mixture).
DOCUMENTS = ["README.md"] + [f"docs/{page}.md" for page in (
    "reference", "errors", "reproducibility", "estimators", "dask", "float32", "performance", "robustness")]


def test_readme_and_docs_code_runs(tmp_path):
    blocks = [block for document in DOCUMENTS
              for block in re.findall(r"```python\n(.*?)```", (ROOT / document).read_text(), re.S)]
    assert sorted(ROOT.glob("docs/*.md")) == sorted(ROOT / document for document in DOCUMENTS[1:])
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


def test_readme_starts_with_the_two_commands_and_links_every_page():
    readme = (ROOT / "README.md").read_text()
    assert readme.startswith("# kovenda\n\n```sh\nbash scripts/main.sh ")
    assert readme.split("\n")[4].startswith("bash scripts/test.sh ")
    assert len(readme.splitlines()) <= 250
    for document in DOCUMENTS[1:]:
        assert f"]({document})" in readme, document
    # Every relative link of the README and the pages names a file that exists.
    for document in DOCUMENTS:
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", (ROOT / document).read_text()):
            assert ((ROOT / document).parent / target).exists(), (document, target)
