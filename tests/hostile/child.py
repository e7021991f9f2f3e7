"""The case server: one interpreter (under the sanitizers when the suite asks for them) that
imports kovenda once and runs every case in a child process of its own, made by fork.

Protocol on the server's standard input and output: length-prefixed pickles. A request is
{"code", "inputs", "timeout"}; the answer is {"status", "hang", "stdout", "stderr", "outcome"}.
The child redirects its standard output and error to files (the native refusal lines land in the
first, sanitizer reports in the second), runs the case, drops every object, collects garbage, asks
LeakSanitizer for a leak check, writes its outcome and leaves with exit status 0. A child that is
still running after the request's time limit is killed and reported as a hang.

The names a case sees are listed in harness.py.
"""
import os
import pickle
import select
import signal
import struct
import sys
import time


def _lsan(name):
    import ctypes
    try:
        return getattr(ctypes.CDLL(None), name)
    except AttributeError:
        return None


def plain(value):
    """A picklable copy of a result: records become dicts tagged with their class name."""
    names = [c.__name__ for c in type(value).__mro__]
    name = "RModelStage" if "RModelStage" in names else "RArg" if "RArg" in names else type(value).__name__
    if name == "RModelStage":
        return {"__record__": name, "Flag": value.Flag, "Cls": value.Cls, "indexCmp": value.indexCmp,
                "indexCls": value.indexCls, "maxVar": value.maxVar, "lnGaussPrb": value.lnGaussPrb,
                "Mean": value.Mean, "Var": value.Var, "lnVar": value.lnVar}
    if name == "RArg":
        return {"__record__": name, "indexCmp": value.indexCmp, "indexCls": value.indexCls,
                "maxVar": value.maxVar, "Mean": value.Mean, "Var": value.Var}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)


def _numpy():
    """numpy, imported on first use with leak detection off: its own start-up leaves blocks that
    LeakSanitizer would report (the module's import is not excluded)."""
    disable, enable = _lsan("__lsan_disable"), _lsan("__lsan_enable")
    if disable is not None:
        disable()
    try:
        import numpy
    finally:
        if enable is not None:
            enable()
    return numpy


def _namespace(kovenda, code, inputs):
    def model(**fields):
        m = kovenda.RModelStage()
        for k, v in fields.items():
            setattr(m, k, v)
        return m

    ns = {
        "kovenda": kovenda, "RArg": kovenda.RArg, "RModelStage": kovenda.RModelStage,
        "TLindeBuzoGray": kovenda.TLindeBuzoGray, "TGaussianMixture": kovenda.TGaussianMixture,
        "LBG": kovenda.TLindeBuzoGray(), "GM": kovenda.TGaussianMixture(),
        "nan": float("nan"), "inf": float("inf"), "model": model, "fields": plain,
    }
    if "np." in code:
        ns["np"] = _numpy()
    ns.update(inputs)
    return ns


# What the server and the child work on. Kept here, not in frame locals: Python keeps its frames
# in memory that LeakSanitizer does not scan, so an object held only by a frame looks leaked.
_NOW = {}


def _run_child():
    """In the forked child: run the case, write the outcome, check for leaks, leave."""
    status = 0
    try:
        for fd, name in ((1, "stdout"), (2, "stderr")):
            f = os.open(os.path.join(_NOW["dir"], name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(f, fd)
            os.close(f)
        _case()
        import gc
        gc.collect()
        check = _lsan("__lsan_do_recoverable_leak_check")
        if check is not None:
            check()
    except BaseException:
        status = 3
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(status)


def _case():
    ns = {}
    try:
        ns = _namespace(_NOW["kovenda"], _NOW["request"]["code"], _NOW["request"]["inputs"])
        exec(compile(_NOW["request"]["code"], "<case>", "exec"), ns)
        out = {"kind": "value", "value": plain(ns.get("result"))}
    except Exception as e:  # the outcome to report, whatever it is
        out = {"kind": "raised", "type": type(e).__name__, "message": str(e)}
    out["extra"] = plain(ns.get("extra"))
    with open(os.path.join(_NOW["dir"], "outcome"), "wb") as f:
        pickle.dump(out, f)


def _wait(pid, timeout):
    """(wait status, hung) of the child, killing it when it outlives the time limit."""
    deadline = time.monotonic() + timeout
    fd = os.pidfd_open(pid)
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(pid, signal.SIGKILL)
                return os.waitpid(pid, 0)[1], True
            if select.select([fd], [], [], left)[0]:
                return os.waitpid(pid, 0)[1], False
    finally:
        os.close(fd)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def _answer():
    """Runs the request in _NOW in a forked child and returns the answer."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        _run_child()
    status, hung = _wait(pid, _NOW["request"]["timeout"])
    raw = _read(os.path.join(_NOW["dir"], "outcome"))
    return {
        "status": status, "hang": hung,
        "stdout": _read(os.path.join(_NOW["dir"], "stdout")).decode(errors="replace"),
        "stderr": _read(os.path.join(_NOW["dir"], "stderr")).decode(errors="replace"),
        "outcome": pickle.loads(raw) if raw and not hung else None,
    }


def serve():
    _NOW["in"] = sys.stdin.buffer
    _NOW["out"] = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # nothing may write into the protocol stream by accident
    os.close(null)

    import kovenda
    _NOW["kovenda"] = kovenda
    _NOW["base"] = os.path.join("/tmp", f"kovenda-cases-{os.getpid()}")
    os.makedirs(_NOW["base"], exist_ok=True)
    del kovenda
    _warm_up()
    try:
        while _serve_one():
            pass
    finally:
        import shutil
        shutil.rmtree(_NOW["base"], ignore_errors=True)


def _warm_up():
    """One leak check in the server, its report discarded: LeakSanitizer's first check sets up its
    symbolizer and reads the process map, which costs half a second; the children inherit that."""
    check = _lsan("__lsan_do_recoverable_leak_check")
    if check is None:
        return
    sys.stderr.flush()
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    try:
        check()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def _serve_one():
    head = _NOW["in"].read(4)
    if len(head) < 4:
        return False
    _NOW["request"] = pickle.loads(_NOW["in"].read(struct.unpack("<I", head)[0]))
    _NOW["dir"] = os.path.join(_NOW["base"], "case")
    os.makedirs(_NOW["dir"], exist_ok=True)
    for name in ("stdout", "stderr", "outcome"):
        try:
            os.unlink(os.path.join(_NOW["dir"], name))
        except FileNotFoundError:
            pass
    del head
    data = pickle.dumps(_answer())
    _NOW["out"].write(struct.pack("<I", len(data)) + data)
    _NOW["out"].flush()
    return True


if __name__ == "__main__":
    serve()
