"""pip install and wheel building without PyPI, from a copy of the work tree (slow: one compile).

Both build the module through setup.py's CMake driver; the installed module must compute exactly
what the CMake-built one does, import from any folder, and bring its stubs for mypy.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import kovenda

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[2]
USAGE = Path(__file__).with_name("typed_usage.py")
LEFT_OUT = shutil.ignore_patterns("build", "build-*", "dist", "env", ".git", "*.egg-info", "__pycache__",
                                  ".mypy_cache", ".pytest_cache", ".hypothesis")

# Prints what one module computes on fixed data: results of every method that computes something.
PROBE = """
import importlib.metadata, json, math, kovenda, kovenda_sklearn
try:
    dist_version = importlib.metadata.version("kovenda")
except importlib.metadata.PackageNotFoundError:  # the CMake build: no installed metadata
    dist_version = None
data = [[math.sin(i) * 3.0 + (i % 3) * 4.0, math.cos(i * 0.7), (i % 7) * 0.5] for i in range(150)]
vq, gmm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
codebook = vq.LindeBuzoGray_N(data, 3)
refined = vq.K_MeanGeneral(data, codebook)
mixture = gmm.EM_Alg(data, 3)
gm = kovenda_sklearn.DiagonalGaussianMixture(n_components=3, init_params="lbg").fit(data)
print(json.dumps({"file": kovenda.__file__, "sklearn_file": kovenda_sklearn.__file__,
                  "version": kovenda.__version__, "dist_version": dist_version, "estimator": gm.score_samples(data).tolist(),
                  "codebook": [codebook.Flag, codebook.Cls, codebook.Mean, codebook.Var, codebook.lnGaussPrb],
                  "refined": [refined.Cls, refined.Mean, refined.Var],
                  "mixture": [mixture.Cls, mixture.Mean, mixture.Var, mixture.lnVar, mixture.lnGaussPrb],
                  "likelihood": gmm.Likelihood(data, mixture)}))
"""


def run(args, cwd, **env_changes):
    # The tools and the installed module run without the CMake build's path, and without any
    # sanitizer runtime preloaded for it; a call that needs either passes it back in.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "LD_PRELOAD")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", **env_changes)
    result = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True,
                            timeout=900)
    assert result.returncode == 0, f"{' '.join(map(str, args))}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result.stdout


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """The work tree as a fresh clone would have it, without any build output."""
    folder = tmp_path_factory.mktemp("checkout") / "kovenda"
    shutil.copytree(ROOT, folder, ignore=LEFT_OUT)
    return folder


def test_pip_install_into_a_venv_imports_from_anywhere(checkout, tmp_path):
    env = tmp_path / "env"
    run([sys.executable, "-m", "venv", "--system-site-packages", env], tmp_path)
    python = env / "bin" / "python3"
    # --no-index: nothing is to be fetched, and no registry is there to ask.
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."], checkout)

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    installed = json.loads(run([python, "-c", PROBE], elsewhere))
    site = Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], elsewhere).strip())
    assert Path(installed.pop("file")).parent == site
    assert Path(installed.pop("sklearn_file")).parent == site
    assert installed.pop("dist_version") == installed["version"]

    preload = {"LD_PRELOAD": os.environ["LD_PRELOAD"]} if "LD_PRELOAD" in os.environ else {}
    built = json.loads(run([sys.executable, "-c", PROBE], elsewhere,
                           PYTHONPATH=str(Path(kovenda.__file__).parent), **preload))
    built.pop("file")
    built.pop("sklearn_file")
    built.pop("dist_version")
    assert installed == built, "pip's module and the CMake-built module compute differently"

    for stubs in ("kovenda-stubs", "kovenda_sklearn-stubs", "kovenda_dask-stubs"):
        stub = site / stubs / "__init__.pyi"
        assert stub.read_text() == (ROOT / "stubs" / stubs / "__init__.pyi").read_text()
    # mypy finds the installed stubs by itself (PEP 561), with nothing on MYPYPATH or PYTHONPATH.
    run([sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
         "--cache-dir", tmp_path / "mypy_cache", USAGE], elsewhere)


def test_wheel_holds_the_module_and_the_stubs(checkout, tmp_path):
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp_path / "dist", "."],
        checkout)
    wheels = list((tmp_path / "dist").glob("kovenda-*.whl"))
    assert len(wheels) == 1
    names = set(zipfile.ZipFile(wheels[0]).namelist())
    assert "kovenda" + sysconfig.get_config_var("EXT_SUFFIX") in names
    assert "kovenda-stubs/__init__.pyi" in names
    assert "kovenda_sklearn.py" in names and "kovenda_sklearn-stubs/__init__.pyi" in names
    assert "kovenda_dask.py" in names and "kovenda_dask-stubs/__init__.pyi" in names
