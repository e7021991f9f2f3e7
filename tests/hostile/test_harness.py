"""The suite's own watchmen: a crash, a hang and the sanitizers' reports are seen for what they are,
and only the module's leaks count against it."""
import pytest

import harness

ASAN_ERROR = "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020 at pc 0x7f\n    #0 0x7f in f x.cpp:1\n"
UBSAN_ERROR = "/work/main/src/Kernels.cpp:52:7: runtime error: signed integer overflow\n"
MODULE_LEAK = ("Direct leak of 48 byte(s) in 1 object(s) allocated from:\n    #0 0x7f in operator new(unsigned long)\n"
               "    #1 0x7f in TLindeBuzoGray::K_MeanGeneral(TMatrix const&, RModelStage) /w/src/LindeBuzoGray.cpp:9\n"
               "    #2 0x51 in _PyObject_MakeTpCall (/usr/bin/python3.11+0x51)\n\n")
WRAPPED_LEAK = ("Indirect leak of 24 byte(s) in 1 object(s) allocated from:\n    #0 0x7f in malloc\n"
                "    #1 0x7f  (/x/build-asan/src/kovenda.cpython-311-x86_64-linux-gnu.so+0x1234)\n\n")
PYTHON_LEAK = ("Direct leak of 128 byte(s) in 4 object(s) allocated from:\n    #0 0x7f in malloc\n"
               "    #1 0x4f71b9 in PyThread_allocate_lock (/usr/bin/python3.11+0x4f71b9)\n\n")


@pytest.mark.parametrize("stderr, findings, foreign", [
    (ASAN_ERROR, 1, 0), (UBSAN_ERROR, 1, 0), (MODULE_LEAK, 1, 0), (WRAPPED_LEAK, 1, 0), (PYTHON_LEAK, 0, 1),
    ("==1==ERROR: LeakSanitizer: detected memory leaks\n\n" + PYTHON_LEAK + MODULE_LEAK, 1, 1), ("", 0, 0),
], ids=["ASan error", "UBSan report", "module leak", "leak in the module's object", "interpreter leak",
        "both leaks", "nothing"])
def test_sanitizer_reports_are_classified(stderr, findings, foreign):
    found, others = harness.sanitizer_findings(stderr)
    assert (len(found), others) == (findings, foreign), found


@pytest.mark.parametrize("code, kind", [
    ("import ctypes\nctypes.string_at(0)", "crash"),
    ("import os, signal\nos.kill(os.getpid(), signal.SIGABRT)", "crash"),
    ("while True:\n    pass", "hang"),
    ("raise OverflowError('x')", "raised"),
    ("result = LBG.EvklDistance(3.0, 1.5, 1)", "value"),
], ids=["segmentation fault", "abort", "endless loop", "exception", "result"])
def test_child_outcomes_are_seen(code, kind):
    outcome = harness.run(code, timeout=3, kind="selfcheck")
    assert outcome.kind == kind, outcome.describe()
    if kind == "value":
        assert outcome.value == 1.5


def test_the_refusal_lines_reach_the_parent():
    outcome = harness.run("result = LBG.LindeBuzoGray_N([], 1)", kind="selfcheck")
    assert outcome.stdout == harness.REFUSAL_LINES, outcome.describe()
