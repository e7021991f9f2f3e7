"""pytest plugin (-p lsan_at_end): when the session ends, with every test's objects dropped, asks
LeakSanitizer for a leak check of the still-running interpreter. Blocks that nothing points to any
more are reported (to ASan's log); scripts/robust.sh keeps those whose stack passes through the
module. The check at exit is off: by then the interpreter's own blocks would be reported too."""
import ctypes
import gc


def pytest_sessionfinish(session):
    gc.collect()
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return
    check()
