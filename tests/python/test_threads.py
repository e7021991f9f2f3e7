"""The parallel mode: the thread-count switch and KOVENDA_NUM_THREADS, results equal bit for bit under
any number of threads, the interpreter lock released while a call computes, many Python threads
calling at once, fork after a parallel call, and interpreter exit with calls still running."""
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from sklearn.datasets import load_digits, load_wine

import kovenda

CORES = len(os.sched_getaffinity(0))
MODULE_DIR = os.path.dirname(kovenda.__file__)


@pytest.fixture(autouse=True)
def serial_afterwards():
    """Every test leaves the module in its default mode."""
    yield
    kovenda.set_num_threads(1)


def run_script(code, env=None, timeout=300):
    """Runs code in a fresh interpreter importing the same module, KOVENDA_NUM_THREADS unset unless
    env sets it; a child that outlives the timeout is killed and the test fails."""
    full = dict(os.environ, PYTHONPATH=MODULE_DIR, OPENBLAS_NUM_THREADS="1")
    full.pop("KOVENDA_NUM_THREADS", None)
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=full)


def ok_lines(done):
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


# ---------------------------------------------------------------- the switch

@pytest.mark.parametrize("n", [1, 2, 3, 64, 1024])
def test_set_then_get(n):
    kovenda.set_num_threads(n)
    assert kovenda.get_num_threads() == n


def test_zero_means_every_core_of_the_affinity():
    kovenda.set_num_threads(0)
    assert kovenda.get_num_threads() == CORES


def test_zero_follows_a_narrowed_affinity():
    """Resolved from the CPU affinity, not from the machine's core count."""
    code = """
        import os
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import kovenda
        kovenda.set_num_threads(0)
        print(kovenda.get_num_threads())
    """
    assert ok_lines(run_script(code)) == ["1"]


class Index:
    def __index__(self):
        return 5


@pytest.mark.parametrize("value, want", [(np.int64(3), 3), (np.uint8(2), 2), (np.int32(0), CORES), (Index(), 5)],
                         ids=["numpy int64", "numpy uint8", "numpy int32 0", "__index__"])
def test_integer_like_values_are_taken(value, want):
    kovenda.set_num_threads(value)
    assert kovenda.get_num_threads() == want


@pytest.mark.parametrize("value, exc", [
    (-1, ValueError), (1025, ValueError), (2**63, ValueError), (-2**100, ValueError),
    (2.0, TypeError), (math.nan, TypeError), ("2", TypeError), (None, TypeError), (True, TypeError),
    (False, TypeError), (np.float64(2.0), TypeError), ([2], TypeError),
], ids=repr)
def test_bad_values_are_refused_and_change_nothing(value, exc):
    kovenda.set_num_threads(3)
    with pytest.raises(exc):
        kovenda.set_num_threads(value)
    assert kovenda.get_num_threads() == 3


IMPORT_AND_TELL = """
    try:
        import kovenda
    except ValueError as e:
        print("ValueError", "KOVENDA_NUM_THREADS" in str(e))
    else:
        print(kovenda.get_num_threads())
"""


@pytest.mark.parametrize("value, want", [
    (None, "1"), ("", "1"), ("1", "1"), ("3", "3"), ("1024", "1024"), ("0", str(CORES)),
    ("-1", "ValueError"), ("1025", "ValueError"), ("two", "ValueError"), ("2.5", "ValueError"),
    ("2 ", "ValueError"), ("99999999999999999999", "ValueError"),
], ids=repr)
def test_the_environment_variable_at_import(value, want):
    env = {} if value is None else {"KOVENDA_NUM_THREADS": value}
    out = ok_lines(run_script(IMPORT_AND_TELL, env))
    assert out[0] == want
    if want == "ValueError":
        assert out[1] == "True", "the message names the variable"


# ---------------------------------------------------------------- the same bits under any thread count

def _blobs(n, dim, k=6, spread=1.5, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, spread, (k, dim))
    return centres[rng.integers(0, k, n)] + rng.standard_normal((n, dim))


def _grid():
    """3001 rows on a 5 x 5 integer grid: many rows equally far from two centroids."""
    i = np.arange(3001)
    return np.stack([i % 5, (i * 3 // 5) % 5], axis=1).astype(float)


def _non_finite():
    x = _blobs(3001, 3, seed=2)
    x[777, 1], x[1555, 0], x[2333, 2], x[2334] = np.nan, np.inf, -np.inf, np.nan
    return x


# name -> (data, clusters). Row counts are not multiples of 256; the first is large enough for many
# blocks of rows.
DATA = {
    "overlapping blobs, 20003 rows": lambda: (_blobs(20003, 3), 4),
    "wine": lambda: (load_wine().data, 4),
    "digits": lambda: (load_digits().data, 4),
    "ties on a grid": lambda: (_grid(), 4),
    "NaN and inf rows": lambda: (_non_finite(), 4),
    "values near 1e154": lambda: (1e154 * (1.0 + 0.01 * _blobs(2999, 2, seed=3)), 4),
    "offset 1e8": lambda: (1e8 + _blobs(5001, 3, seed=4), 4),
    "one dimension": lambda: (_blobs(4099, 1, seed=5), 4),
    "few rows": lambda: (_blobs(30, 2, seed=6), 2),
}


def start_codebook(x, k):
    """Cls k, Mean k rows spread over the data."""
    m = kovenda.RModelStage()
    m.Cls = k
    m.Mean = x[np.linspace(0, len(x) - 1, k).astype(int)].tolist()
    return m


def mixture(x, k):
    """A mixture of k components at the rows of start_codebook, each with the data's spread."""
    with np.errstate(over="ignore"):  # near 1e154 the squares overflow; such spreads become 1
        sd = np.nanstd(np.where(np.isfinite(x), x, np.nan), axis=0)
    sd = np.where(np.isfinite(sd) & (sd > 0), sd, 1.0)
    m = start_codebook(x, k)
    m.Var = [sd.tolist()] * k
    m.lnVar = [np.log(sd).tolist()] * k
    m.lnGaussPrb = [math.log(1.0 / k)] * k
    return m


OPS = {
    "LindeBuzoGray_N": lambda x, k, start, mix: kovenda.TLindeBuzoGray().LindeBuzoGray_N(x, k),
    "K_MeanGeneral": lambda x, k, start, mix: kovenda.TLindeBuzoGray().K_MeanGeneral(x, start),
    "EM_Alg": lambda x, k, start, mix: kovenda.TGaussianMixture().EM_Alg(x, k),
    "Likelihood": lambda x, k, start, mix: kovenda.TGaussianMixture().Likelihood(x, mix),
    "RowLikelihoods": lambda x, k, start, mix: kovenda.RowLikelihoods(x, mix),
    "RowComponentScores": lambda x, k, start, mix: kovenda.RowComponentScores(x, mix),
    "NearestCentroids": lambda x, k, start, mix: kovenda.NearestCentroids(x, start),
    "EM_FromModel": lambda x, k, start, mix: kovenda.EM_FromModel(x, start, 1e-6),
}


def exact(v):
    """A value that compares equal only when bit for bit equal (NaN payloads and -0.0 included)."""
    if isinstance(v, kovenda.RModelStage):
        return v.__getstate__()  # floats as their bytes
    if isinstance(v, float):
        return np.float64(v).tobytes()
    if isinstance(v, (list, np.ndarray)):
        a = np.asarray(v)
        return (a.dtype.str, a.shape, a.tobytes())
    return v


def outcome(call):
    """The exact result, or the exception's type and message."""
    try:
        return ("returned", exact(call()))
    except Exception as e:  # noqa: BLE001 - the same refusal under every thread count is part of the check
        return ("raised", type(e).__name__, str(e))


@pytest.fixture(scope="module")
def datasets():
    cache = {}

    def get(name):
        if name not in cache:
            x, k = DATA[name]()
            x = np.ascontiguousarray(x, dtype=np.float64)
            cache[name] = (x, k, start_codebook(x, k), mixture(x, k))
        return cache[name]
    return get


def across_thread_counts(call):
    """call()'s outcome under 1 (the reference), 2, 3 and 0 (every core) threads."""
    got = {}
    for n in (1, 2, 3, 0):
        kovenda.set_num_threads(n)
        got[n] = outcome(call)
    return got


def assert_all_equal(got):
    differ = [n for n in got if got[n] != got[1]]
    assert not differ, f"results differ from the serial one under {differ} threads"


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("name", DATA)
def test_same_bits_under_any_thread_count(datasets, name, op):
    x, k, start, mix = datasets(name)
    assert_all_equal(across_thread_counts(lambda: OPS[op](x, k, start, mix)))


def _strided(x):
    big = np.full((2 * len(x), 2 * x.shape[1]), np.nan)
    big[::2, ::2] = x
    return big[::2, ::2]


FORMS = {
    "list": lambda x: x.tolist(),
    "strided": _strided,
    "float32": lambda x: x.astype(np.float32),
}


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("form", FORMS)
def test_same_bits_for_other_data_forms(form, op):
    x = _blobs(5003, 4, seed=8)
    k, start, mix = 4, start_codebook(x, 4), mixture(x, 4)
    data = FORMS[form](x)
    assert_all_equal(across_thread_counts(lambda: OPS[op](data, k, start, mix)))


def test_the_data_array_is_not_written():
    """The C-ordered float64 array is read in place: it must come back unchanged."""
    x = _blobs(20003, 3, seed=9)
    before = x.copy()
    kovenda.set_num_threads(0)
    kovenda.TGaussianMixture().EM_Alg(x, 4)
    kovenda.NearestCentroids(x, start_codebook(x, 4))
    assert x.tobytes() == before.tobytes()


# ---------------------------------------------------------------- the interpreter lock

_MIXTURE_OF_8 = kovenda.TGaussianMixture().EM_Alg(_blobs(2400, 6, k=12, spread=2.0, seed=10), 8)


@pytest.mark.parametrize("threads, call", [
    (2, lambda x: kovenda.TLindeBuzoGray().LindeBuzoGray_N(x, 8)),
    (1, lambda x: [kovenda.EMStatistics(x, _MIXTURE_OF_8) for _ in range(20)]),
], ids=["parallel LindeBuzoGray_N", "EMStatistics in the default mode"])
def test_other_python_threads_run_during_a_call_that_releases_the_lock(threads, call):
    """A pure-Python counter keeps going while a call computes (the lock is released): any call in the
    parallel mode, the estimators' passes in every mode. The data grow until the call lasts long enough
    for the check to mean something on this machine."""
    kovenda.set_num_threads(threads)
    rows = 5003
    while True:
        x = _blobs(rows, 6, k=12, spread=2.0, seed=10)
        stamps, stop = [], threading.Event()

        def count():
            i = 0
            while not stop.is_set():
                i += 1
                if i % 1000 == 0:
                    stamps.append(time.perf_counter())

        counter = threading.Thread(target=count)
        counter.start()
        try:
            time.sleep(0.02)
            begin = time.perf_counter()
            call(x)
            end = time.perf_counter()
        finally:
            stop.set()
            counter.join()
        if end - begin > 0.2 or rows > 2_000_000:
            break
        rows *= 2
    assert end - begin > 0.2, f"even {rows} rows took only {end - begin:.3f} s"
    quarter = (end - begin) / 4
    during = [s for s in stamps if begin + quarter < s < end - quarter]
    assert len(during) >= 10, f"{len(during)} counter steps in the middle half of a {end - begin:.2f} s call"


@pytest.mark.parametrize("n", [1, 2, 0], ids=["default mode", "2 threads", "every core"])
def test_many_python_threads_share_one_quantiser_and_one_mixture(n):
    x = _blobs(3001, 3, seed=11)
    k, start, mix = 4, start_codebook(x, 4), mixture(x, 4)
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
    calls = [
        lambda: lbg.LindeBuzoGray_N(x, k), lambda: lbg.K_MeanGeneral(x, start), lambda: gm.EM_Alg(x, k),
        lambda: gm.Likelihood(x, mix), lambda: kovenda.RowLikelihoods(x, mix),
        lambda: kovenda.RowComponentScores(x, mix), lambda: kovenda.NearestCentroids(x, start),
        lambda: kovenda.EM_FromModel(x, start, 1e-6),
    ]
    want = [outcome(c) for c in calls]
    kovenda.set_num_threads(n)
    barrier = threading.Barrier(8)
    got = {}

    def caller(t):
        barrier.wait()
        order = [(t + i) % len(calls) for i in range(len(calls))]  # each thread starts elsewhere
        got[t] = {i: outcome(calls[i]) for i in order}

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    assert len(got) == 8, "a caller did not finish"
    for t in range(8):
        for i in range(len(calls)):
            assert got[t][i] == want[i], f"thread {t}, call {i}"


def test_workers_start_on_first_use_and_are_reused():
    """No thread is started by the switch itself; calls from 8 Python threads at once, under 3
    threads, leave at most 2 workers, and more calls add none."""
    code = """
        import os, threading
        import numpy as np
        import kovenda
        import time
        def tasks():
            # The threads of the process, once those of finished Python threads are gone.
            seen = []
            for _ in range(20):
                seen.append(len(os.listdir("/proc/self/task")))
                time.sleep(0.02)
            return min(seen)
        x = np.random.default_rng(0).standard_normal((20003, 3))
        m = kovenda.TGaussianMixture().EM_Alg(x[:3000], 2)
        # A thread started and joined first: a thread that a runtime starts along with the first
        # one (ThreadSanitizer's) is then in the baseline.
        t = threading.Thread(target=lambda: None); t.start(); t.join()
        base = tasks()
        kovenda.set_num_threads(3)
        print(tasks() - base)
        def calls():
            kovenda.RowLikelihoods(x, m)
            kovenda.NearestCentroids(x, m)
            kovenda.TLindeBuzoGray().K_MeanGeneral(x, m)
            kovenda.EM_FromModel(x[:5003], m, 0.0)
        def burst():
            ts = [threading.Thread(target=calls) for _ in range(8)]
            for t in ts: t.start()
            for t in ts: t.join()
        burst()
        first = tasks() - base
        burst()
        print(first, tasks() - base)
    """
    started, first, second = map(int, ok_lines(run_script(code, timeout=300)))
    assert started == 0
    assert first <= 2 and second == first


# ---------------------------------------------------------------- fork and exit

FORK_SCRIPT = """
    import os, signal, sys, threading, time
    import numpy as np
    import kovenda
    kovenda.set_num_threads(0)
    x = np.random.default_rng(0).standard_normal((20003, 3))
    def fit():
        return kovenda.TGaussianMixture().EM_Alg(x, 4).__getstate__()
    want = fit()
    stop, looping = threading.Event(), threading.Event()
    def busy():
        while not stop.is_set():
            fit()
            looping.set()
    if BUSY:
        # Another Python thread is inside parallel calls while the main thread forks: it has
        # finished one and gone on to the next.
        threading.Thread(target=busy, daemon=True).start()
        looping.wait()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = 0 if fit() == want else 3
        finally:
            os._exit(status)
    stop.set()
    deadline = time.monotonic() + 240
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("hung")
            break
        time.sleep(0.01)
"""


# GCC 12's AddressSanitizer runtime does not take its allocator's locks around fork: a child forked
# while another thread allocates can wait forever on a lock copied in the held state, whatever the
# module does. Under that runtime the busy parent is left to the plain runs (glibc's malloc is safe).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("busy", [False, pytest.param(True, marks=pytest.mark.skipif(
    UNDER_ASAN, reason="the AddressSanitizer allocator is not fork-safe while other threads allocate"))],
    ids=["quiet parent", "parent busy in another thread"])
def test_fork_after_a_parallel_call(busy):
    out = ok_lines(run_script(FORK_SCRIPT.replace("BUSY", str(busy)), timeout=300))
    assert out == ["0"], "the child must finish its own parallel call with the parent's result"


def test_multiprocessing_with_fork():
    code = """
        import multiprocessing
        import numpy as np
        import kovenda
        kovenda.set_num_threads(0)
        x = np.random.default_rng(1).standard_normal((20003, 3))
        def fit(k):
            return kovenda.TLindeBuzoGray().LindeBuzoGray_N(x, k).__getstate__()
        if __name__ == "__main__":
            want = [fit(k) for k in (2, 4)]
            with multiprocessing.get_context("fork").Pool(2) as pool:
                got = pool.map_async(fit, [2, 4]).get(timeout=240)
            print(got == want)
    """
    assert ok_lines(run_script(code, timeout=300)) == ["True"]


def test_exit_with_parallel_calls_running_in_daemon_threads():
    """The main thread leaves while daemon threads are inside parallel calls, long and short (the
    short ones keep taking the interpreter lock back during the exit)."""
    code = """
        import threading, time
        import numpy as np
        import kovenda
        kovenda.set_num_threads(0)
        big = np.random.default_rng(2).standard_normal((200003, 4))
        small = big[:600]
        def long(started):
            while True:
                started.set()
                kovenda.TGaussianMixture().EM_Alg(big, 16)
        def short(started):
            while True:
                kovenda.RowLikelihoods(small, kovenda.TLindeBuzoGray().LindeBuzoGray_N(small, 2))
                started.set()
        events = []
        for f in (long, long, short, short, short):
            events.append(threading.Event())
            threading.Thread(target=f, args=(events[-1],), daemon=True).start()
        for e in events:
            e.wait()
        print("leaving")
    """
    for _ in range(3):
        # A hang at exit fails through the timeout.
        done = run_script(code, timeout=300)
        assert done.returncode == 0 and done.stdout.split() == ["leaving"], (done.returncode, done.stderr[-3000:])
