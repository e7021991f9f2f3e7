"""Reads the sanitizer logs of a test run (ASan's and UBSan's log_path files in one folder) and fails
on any report against the module: a memory error, undefined behaviour, or a leak whose stack passes
through the module (the interpreter's and numpy's own leaks are only counted).
    python3 tests/hostile/sanitizer_logs.py FOLDER"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main(folder: str) -> int:
    findings, foreign, files = [], 0, 0
    for name in sorted(os.listdir(folder)):
        if not name.startswith(("asan.", "ubsan.")):
            continue
        files += 1
        with open(os.path.join(folder, name), errors="replace") as f:
            found, others = harness.sanitizer_findings(f.read())
        findings += [f"{name}: {x}" for x in found]
        foreign += others
    print(f"sanitizer logs: {files} files, {len(findings)} reports against the module, "
          f"{foreign} leaks of the interpreter or numpy (not the module's)")
    for x in findings:
        print(x)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
