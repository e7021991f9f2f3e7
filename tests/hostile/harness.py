"""Runs hostile cases, each in a child process of its own, and reports what happened to them.

A case is a few lines of Python (``code``) that call kovenda and leave what they got in the
variable ``result`` (and, if they like, more in ``extra``), plus a dict of ``inputs`` that become
variables of the same names. The child sees these names already bound:

    kovenda, RArg, RModelStage, TLindeBuzoGray, TGaussianMixture,
    LBG (a TLindeBuzoGray), GM (a TGaussianMixture), nan, inf, np (numpy, when the code uses `np.`),
    model(**fields) -> an RModelStage with those fields set in the order given,
    fields(record) -> the record's fields as a dict (what results come back as).

The children are forked by one case server (child.py), an interpreter that runs with the module
directory on its path and, when the suite runs under the sanitizers, with their runtimes preloaded
(see ``server_env``). A child that does not end on its own with exit status 0 after writing its
outcome has crashed; one still running after the time limit has hung. The parent reads the
sanitizer reports from the child's standard error and keeps those that concern the module.
"""
from __future__ import annotations

import atexit
import dataclasses
import os
import pickle
import re
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Seconds a case may run before it counts as a hang (generous: the children run under ASan).
CASE_TIMEOUT = float(os.environ.get("KOVENDA_HOSTILE_TIMEOUT", "60"))

REFUSAL_LINES = "A reliability is not enough!\nYou need either more points or less clusters!\n"


# ---------------------------------------------------------------- sanitizer reports

# Frames that belong to the module: its shared object, its sources and the pybind11 code inlined in it.
_MODULE_FRAME = re.compile(r"kovenda|LindeBuzoGray|GaussianMixture|Kernels\.|MainPy|Bind\w*\.(cpp|h)|PyConversions|pybind11")


def sanitizer_findings(stderr: str) -> tuple[list[str], int]:
    """Splits a process's standard error into findings against the module and other leaks.

    Every AddressSanitizer error and every UndefinedBehaviorSanitizer report is a finding. A leak
    is a finding when one of its frames lies in the module; the interpreter's and third-party
    modules' own leaks are only counted (second value)."""
    findings: list[str] = []
    foreign_leaks = 0
    if "runtime error:" in stderr:
        findings += [line for line in stderr.splitlines() if "runtime error:" in line]
    for marker in ("ERROR: AddressSanitizer", "AddressSanitizer: CHECK failed", "AddressSanitizer:DEADLYSIGNAL",
                   "ERROR: UndefinedBehaviorSanitizer"):
        if marker in stderr:
            start = stderr.index(marker)
            findings.append(stderr[start:start + 4000])
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", stderr):
        if not re.match(r"(Direct|Indirect) leak of ", block):
            continue
        block = block.split("\n\n")[0]
        if _MODULE_FRAME.search(block):
            findings.append(block)
        else:
            foreign_leaks += 1
    return findings, foreign_leaks


# ---------------------------------------------------------------- the parent

def server_env() -> dict:
    """The case server's environment: the module's build on the path; the sanitizers when requested.

    KOVENDA_MODULE_DIR names the folder holding the built module (default build/src).
    KOVENDA_PRELOAD, when set, is preloaded into the server's interpreter (the sanitizer runtimes).
    """
    env = dict(os.environ)
    module_dir = os.environ.get("KOVENDA_MODULE_DIR", os.path.join(ROOT, "build", "src"))
    env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(module_dir), HERE])
    env.pop("PYTHONSTARTUP", None)
    preload = os.environ.get("KOVENDA_PRELOAD", "")
    if preload:
        env["LD_PRELOAD"] = preload
        # Every Python object goes through malloc, so a leaked object is a leaked block. Leaks are
        # checked by each child after its case (leak_check_at_exit would only report the
        # interpreter's own blocks, never freed at exit).
        env["PYTHONMALLOC"] = "malloc"
        env["ASAN_OPTIONS"] = ("detect_leaks=1:leak_check_at_exit=0:abort_on_error=0:"
                               "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")
        env["LSAN_OPTIONS"] = f"suppressions={os.path.join(HERE, 'lsan.supp')}:print_suppressions=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env


@dataclasses.dataclass
class Outcome:
    kind: str                 # "value", "raised", "crash" or "hang"
    value: object = None      # the plain form of `result`
    extra: object = None      # the plain form of `extra`
    exc_type: str = ""
    message: str = ""
    stdout: str = ""          # what the child wrote to its standard output (the native refusal lines)
    stderr: str = ""
    status: int = 0           # the child's wait status
    findings: list = dataclasses.field(default_factory=list)
    foreign_leaks: int = 0
    seconds: float = 0.0

    def describe(self) -> str:
        head = {"value": f"returned {self.value!r}"[:800], "raised": f"raised {self.exc_type}: {self.message}",
                "crash": f"crashed (wait status {self.status})", "hang": "hung"}[self.kind]
        tail = "\n".join(self.findings)[:4000] or self.stderr[-4000:]
        return f"{head} after {self.seconds:.1f}s; stdout {self.stdout!r}\n{tail}"


# Counters of what ran, read by the suite's summary.
# Cases of kind "selfcheck" (the suite's tests of itself, which crash and hang on purpose) are counted
# apart and not as crashes, hangs or reports.
STATS = {"table": 0, "generated": 0, "selfcheck": 0, "crashes": 0, "hangs": 0, "sanitizer": 0, "foreign_leaks": 0}


class _Server:
    def __init__(self):
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "child.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=server_env(), cwd=tempfile.gettempdir())

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def ask(self, request: dict) -> dict:
        for attempt in (1, 2):
            if self.proc is None or self.proc.poll() is not None:
                self.start()
            data = pickle.dumps(request)
            try:
                self.proc.stdin.write(struct.pack("<I", len(data)) + data)
                self.proc.stdin.flush()
                head = self.proc.stdout.read(4)
                if len(head) == 4:
                    return pickle.loads(self.proc.stdout.read(struct.unpack("<I", head)[0]))
            except (BrokenPipeError, OSError):
                pass
            self.stop()
        raise RuntimeError("the case server stopped answering (it cannot start, or the module does not import)")


_SERVER = _Server()
atexit.register(_SERVER.stop)


def run(code: str, inputs: dict | None = None, *, timeout: float | None = None, kind: str = "generated") -> Outcome:
    """Runs one case in a fresh child process and returns its outcome."""
    timeout = CASE_TIMEOUT if timeout is None else timeout
    STATS[kind] += 1
    start = time.monotonic()
    answer = _SERVER.ask({"code": code, "inputs": inputs or {}, "timeout": timeout})
    seconds = time.monotonic() - start
    findings, foreign = sanitizer_findings(answer["stderr"])
    counted = kind != "selfcheck"
    STATS["foreign_leaks"] += foreign
    if findings and counted:
        STATS["sanitizer"] += 1
    common = dict(stdout=answer["stdout"], stderr=answer["stderr"], status=answer["status"], findings=findings,
                  foreign_leaks=foreign, seconds=seconds)
    if answer["hang"]:
        STATS["hangs"] += counted
        return Outcome("hang", **common)
    out = answer["outcome"]
    if answer["status"] != 0 or out is None:
        STATS["crashes"] += counted
        return Outcome("crash", **common)
    return Outcome(out["kind"], value=out.get("value"), extra=out.get("extra"), exc_type=out.get("type", ""),
                   message=out.get("message", ""), **common)


def require_clean(outcome: Outcome) -> None:
    """Fails unless the child finished on its own, in time, with no sanitizer report."""
    assert outcome.kind in ("value", "raised") and not outcome.findings, outcome.describe()
