"""Builds the extension module kovenda for pip and for wheels by driving the project's CMake build.

The module is the CMake target `kovenda` (src/CMakeLists.txt), configured for the interpreter that
runs this build, so a pip install and a developer's `bash scripts/build.sh` compile the same sources
with the same flags. The C++ tests and benchmarks are left out. Metadata lives in pyproject.toml.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    """An extension module whose sources CMake knows; setuptools compiles nothing itself."""

    def __init__(self, name: str, target: str) -> None:
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building kovenda needs cmake (Debian: apt-get install cmake pybind11-dev)")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        work = Path(self.build_temp).resolve() / "cmake"
        work.mkdir(parents=True, exist_ok=True)
        config = "Debug" if self.debug else "Release"
        subprocess.run(
            [cmake, "-S", str(ROOT), "-B", str(work),
             f"-DCMAKE_BUILD_TYPE={config}",
             f"-DPython_EXECUTABLE={sys.executable}",
             "-DKOVENDA_TESTS=OFF", "-DKOVENDA_BENCHMARKS=OFF",
             # The module lands straight where setuptools packs it; static libraries are unaffected.
             f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={target.parent}"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(self.parallel or os.cpu_count() or 1)
        subprocess.run([cmake, "--build", str(work), "--target", ext.target, "--parallel", jobs], check=True)
        if not target.is_file():
            raise RuntimeError(f"CMake did not produce {target.name} in {target.parent}; "
                               "does the interpreter's extension suffix match the one CMake used?")


setup(
    ext_modules=[CMakeExtension("kovenda", target="kovenda")],
    cmdclass={"build_ext": CMakeBuild},
    # The scikit-learn estimators and their Dask versions, pure-Python modules beside the extension module.
    py_modules=["kovenda_blocks", "kovenda_sklearn", "kovenda_dask"],
    # The types, as stub-only packages installed beside the modules (PEP 561).
    packages=["kovenda-stubs", "kovenda_sklearn-stubs", "kovenda_dask-stubs"],
    package_dir={"": "python", "kovenda-stubs": "stubs/kovenda-stubs",
                 "kovenda_sklearn-stubs": "stubs/kovenda_sklearn-stubs",
                 "kovenda_dask-stubs": "stubs/kovenda_dask-stubs"},
    package_data={"kovenda-stubs": ["__init__.pyi"], "kovenda_sklearn-stubs": ["__init__.pyi"],
                  "kovenda_dask-stubs": ["__init__.pyi"]},
    # setuptools' own output stays in one folder of build/, beside (not inside) the CMake build there.
    options={"build": {"build_base": "build/python"}},
)
