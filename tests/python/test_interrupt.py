"""Ctrl-C during a long call: the handler's exception stops the call within a second, and the module
works normally afterwards; in the default mode and in the parallel mode (the lock released)."""
import os
import signal
import time

import numpy as np
import pytest

import kovenda

ALARM = 0.3  # seconds into the call


@pytest.fixture(scope="module")
def big():
    """400,000 x 13 overlapping blobs: every call below runs for seconds."""
    rng = np.random.default_rng(7)
    centres = rng.normal(0.0, 3.0, (40, 13))
    return centres[rng.integers(0, 40, 400_000)] + rng.standard_normal((400_000, 13))


@pytest.fixture(autouse=True, params=[1, 0], ids=["default mode", "every core"])
def mode(request):
    """Each case runs with the interpreter lock held throughout (1) and released while computing (0)."""
    kovenda.set_num_threads(request.param)
    yield request.param
    kovenda.set_num_threads(1)


class Stop(Exception):
    pass


CALLS = {
    "LindeBuzoGray_N": lambda x: kovenda.TLindeBuzoGray().LindeBuzoGray_N(x, 32),
    "EM_Alg": lambda x: kovenda.TGaussianMixture().EM_Alg(x, 32),
    "K_MeanGeneral": lambda x: kovenda.TLindeBuzoGray().K_MeanGeneral(x, start_model(x, 64)),
}


def start_model(x, k):
    m = kovenda.RModelStage()
    m.Cls = k
    m.Mean = x[:: len(x) // k][:k].tolist()
    return m


def interrupted(call, exc, data):
    """Runs call(data) with a timer whose handler raises exc ALARM seconds in; returns the seconds
    from the signal to the exception reaching the caller. On a machine fast enough to finish before
    the signal, the data are doubled (rows repeated) until the call outlasts it."""
    for _ in range(6):
        took = _interrupted_once(lambda: call(data), exc)
        if took is not None:
            return took
        data = np.concatenate([data, data])
    raise AssertionError(f"even on {len(data)} rows the call ended before the signal came")


def _interrupted_once(call, exc):
    """The seconds from the signal to the exception, or None when the call ended before the signal."""
    fired = []

    def handler(signum, frame):
        fired.append(time.perf_counter())
        raise exc("stop")

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, ALARM)
        try:
            call()
        except exc:
            return time.perf_counter() - fired[0]
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, Stop], ids=["KeyboardInterrupt", "own exception"])
@pytest.mark.parametrize("name", CALLS)
def test_a_signal_stops_a_long_call(big, name, exc):
    # Generous: the call asks whether to stop every few thousand rows.
    assert interrupted(CALLS[name], exc, big) < 1.0


def test_the_module_works_after_a_stop(big, mode):
    small = big[:2400]
    before = kovenda.TLindeBuzoGray().LindeBuzoGray_N(small, 4)
    interrupted(CALLS["EM_Alg"], KeyboardInterrupt, big)
    assert kovenda.get_num_threads() == (1 if mode == 1 else len(os.sched_getaffinity(0)))
    after = kovenda.TLindeBuzoGray().LindeBuzoGray_N(small, 4)
    assert after.Mean == before.Mean and after.Cls == before.Cls
    # A stopped parallel call leaves nothing behind: a long one runs on to its end.
    done = CALLS["K_MeanGeneral"](big[:40000])
    assert done.Cls >= 1
