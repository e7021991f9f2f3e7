"""Runs valgrind_session.py under valgrind's memcheck against a build of the module without
sanitizers and fails on any definite leak or memory error whose stack passes through the module.
The interpreter's own definite leaks (at exit) are counted and shown, not failed.
    python3 tests/hostile/valgrind_check.py MODULE_DIR"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = re.compile(r"kovenda|LindeBuzoGray|GaussianMixture|Kernels\.|MainPy|Bind\w*\.(cpp|h)|PyConversions|pybind11")


def main(module_dir: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "memcheck.log")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir), PYTHONMALLOC="malloc")
        run = subprocess.run(["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                              "--errors-for-leak-kinds=definite", "--num-callers=40", f"--log-file={log}",
                              sys.executable, os.path.join(HERE, "valgrind_session.py")], env=env,
                             capture_output=True, text=True)
        text = open(log).read()
    if run.returncode != 0 or "session done" not in run.stdout:
        print(text[-6000:], run.stdout[-2000:], run.stderr[-2000:])
        print("valgrind: the session did not finish")
        return 1
    # One block per error or loss record: from a line naming it to the next empty line.
    blocks = re.split(r"\n==\d+== \n", text)
    module_errors, module_leaks, other_leaks = [], [], 0
    for block in blocks:
        if "definitely lost in loss record" in block:
            if MODULE.search(block):
                module_leaks.append(block)
            else:
                other_leaks += 1
        elif re.search(r"Invalid (read|write|free)|uninitialised|Mismatched free|overlap", block):
            if MODULE.search(block):
                module_errors.append(block)
    summary = re.search(r"definitely lost: [\d,]+ bytes in [\d,]+ blocks", text)
    print(f"valgrind: {summary.group(0) if summary else 'definitely lost: 0 bytes'} in all; "
          f"definite leaks through the module: {len(module_leaks)}; memory errors through the module: "
          f"{len(module_errors)}; the interpreter's own definite leak records: {other_leaks}")
    for block in module_leaks + module_errors:
        print(block)
    return 1 if module_leaks or module_errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
