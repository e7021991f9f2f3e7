#!/usr/bin/python3
"""Measures kovenda against scikit-learn, numpy and pybind11 on the same seeded data.

From the repository root:

    /usr/bin/python3 benchmarks/run.py            # 100,000 and 1,000,000 rows x 13; 16 and 64 clusters
    /usr/bin/python3 benchmarks/run.py --quick    # 100,000 x 13 with 16 clusters only
    /usr/bin/python3 benchmarks/run.py --fits     # only the whole fits against scikit-learn's
    /usr/bin/python3 benchmarks/run.py --parallel # only the parallel mode, 1, 2 and all threads
    /usr/bin/python3 benchmarks/run.py --floor    # only the k-means step against its floor
    /usr/bin/python3 benchmarks/run.py --codebook # the codebook's tables (docs/performance.md)

It installs what is missing (Debian packages, through scripts/setup.sh: scikit-learn, threadpoolctl,
OpenBLAS so that numpy and scikit-learn run on an optimised BLAS, Google Benchmark), builds the
module and the C++ benchmark in build-bench/ (Release), draws the data once per size with
numpy.random.default_rng(seed), measures, and prints the machine, the BLAS that threadpoolctl
reports, one markdown table and how each number was obtained.

What is measured, for each data size and number of clusters K:
  - one k-means step of K_MeanGeneral against one KMeans(algorithm="lloyd") iteration;
  - one EM_Alg iteration against one GaussianMixture(covariance_type="diag") iteration;
    scikit-learn on its default threads and on one thread, each per iteration by the difference
    of two max_iter values from fixed initial parameters;
  - LindeBuzoGray_N and EM_Alg end to end, and the peak memory of EM_Alg (in a child process);
  - the parallel mode at 100,000 x 13, K 16: each operation on 1, 2 and all threads, against
    scikit-learn on its default threads;
  - whole fits, one thread each: LindeBuzoGray_N against KMeans(K, n_init=1).fit and EM_Alg against
    GaussianMixture(K, covariance_type="diag").fit, with the quality of both and the share of distance
    evaluations the k-means loop skipped (100,000 x 13, K 16; 400,000 x 13, K 32; 20,000 x 64, K 8);
    LindeBuzoGray_N also on every core against KMeans on its default threads;
  - the floor of a k-means step at 100,000 x 13, K 16 (kovenda_bench): one streaming pass over the
    bytes a step reads, the data and the per-row state, against one step at the fixed point and one
    in mid-refinement, on 1 and 2 threads;
and for each data size, the conversion of the data from a numpy array and from a list of lists,
against a copy of the same bytes and against pybind11's own list conversion.

With --codebook (docs/performance.md, "The codebook"), each table printed as soon as it is measured:
LindeBuzoGray_N against KMeans(n_init=1).fit and EM_Alg against GaussianMixture(diag).fit, one thread
each and every core each, interleaved (100,000 x 13, K 16; 400,000 x 13, K 32; LindeBuzoGray_N alone
at 200,000 x 39, K 64, 128 and 256, once, and at 400,000 x 39, K 1024 against KMeans cut at 900 s
in a child process); the number of k-means steps of LindeBuzoGray_N, the share of rows their
assignments read, the distances evaluated a row and step and the steps by that share in tenths
(kovenda_bench's counters); the step at the fixed point and in mid-refinement against a streaming
read; LindeBuzoGray_N and EM_Alg at 400,000 x 13, K 32, and LindeBuzoGray_N at 200,000 x 39, K 256,
on 1 and 2 threads, interleaved, medians. --parts picks the tables.
Times are medians over repetitions. How each number is obtained is printed below the table.
"""
import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

SYSTEM_PYTHON = "/usr/bin/python3"
ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
PACKAGES = ["python3-sklearn", "python3-threadpoolctl", "libopenblas0-pthread", "libbenchmark-dev"]

DIM = 13
FULL_SIZES = [100_000, 1_000_000]
FULL_CLUSTERS = [16, 64]
TARGET_SIZE, TARGET_CLUSTERS = 100_000, 16  # the configuration the targets are set for
MB = 1e6

# scikit-learn per iteration: time(max_iter=HI) - time(max_iter=LO), divided by HI - LO. KMeans
# takes HI lower when its full run from the same start converges within HI + 2 iterations.
KMEANS_ITERS = (2, 12)
GMM_ITERS = (1, 5)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- setup and build

def setup():
    log("== installing what is missing: " + " ".join(PACKAGES))
    subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh"), *PACKAGES], check=True)


def build():
    log(f"== building the module and the benchmarks (Release) in {BUILD.relative_to(ROOT)}/")
    BUILD.mkdir(exist_ok=True)
    logfile = BUILD / "build.log"
    with open(logfile, "w") as out:
        for cmd in (["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={SYSTEM_PYTHON}", "-DKOVENDA_TESTS=OFF", "-DKOVENDA_BENCHMARKS=ON"],
                    ["cmake", "--build", str(BUILD), "-j", str(os.cpu_count() or 1)]):
            if subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                out.flush()
                sys.stderr.write(Path(logfile).read_text()[-6000:])
                sys.exit(f"build failed: {' '.join(cmd)} (log in {logfile})")


def import_paths():
    for p in (BUILD / "src", BUILD / "benchmarks"):
        if str(p) not in sys.path:
            sys.path.insert(0, str(p))


# ---------------------------------------------------------------- data and timing

def make_data(rows, seed, dim=DIM):
    """rows x dim float64, C-ordered: a mixture of 40 Gaussian blobs with per-dimension spreads."""
    import numpy as np
    rng = np.random.default_rng(seed)
    blobs = 40
    centres = rng.normal(0.0, 3.0, (blobs, dim))
    spreads = rng.uniform(0.5, 2.0, (blobs, dim))
    weights = rng.dirichlet(np.full(blobs, 5.0))
    labels = rng.choice(blobs, size=rows, p=weights)
    data = centres[labels] + rng.standard_normal((rows, dim)) * spreads[labels]
    return np.ascontiguousarray(data, dtype=np.float64)


def initial_rows(data, k, seed):
    """k distinct rows of the data, drawn with default_rng([seed, k]): the fixed initial centroids."""
    import numpy as np
    rng = np.random.default_rng([seed, k])
    return np.ascontiguousarray(data[rng.choice(len(data), size=k, replace=False)])


def median_time(fn, reps, min_time=0.0):
    """Median seconds per call of fn() over reps repetitions, after one warm-up call. A repetition
    calls fn as often as needed to last min_time, so short calls are not lost in the clock's grain."""
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    calls = max(1, int(min_time / first)) if min_time > 0 and first > 0 else 1
    samples = []
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for _ in range(reps):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            samples.append((time.perf_counter() - t0) / calls)
    finally:
        if gc_was_on:
            gc.enable()
    return statistics.median(samples)


def per_iteration(fit, iters, reps):
    """scikit-learn time per iteration: the difference of the median fit times at two max_iter
    values, over their difference. fit(max_iter) returns the fitted estimator; its n_iter_ must
    equal max_iter (no early convergence), or the difference would not count whole iterations."""
    lo, hi = iters
    for m in (lo, hi):
        est = fit(m)  # warm-up, and the check
        if est.n_iter_ != m:
            raise RuntimeError(f"{type(est).__name__} stopped after {est.n_iter_} of {m} iterations")
    times = {lo: [], hi: []}
    for _ in range(reps):  # interleaved, so that a change of load hits both alike
        for m in (lo, hi):
            t0 = time.perf_counter()
            fit(m)
            times[m].append(time.perf_counter() - t0)
    seconds = (statistics.median(times[hi]) - statistics.median(times[lo])) / (hi - lo)
    if seconds <= 0:  # the noise of a busy machine swamped the difference
        log(f"   no time per iteration: median fits {statistics.median(times[lo]):.4g} s at max_iter {lo}, "
            f"{statistics.median(times[hi]):.4g} s at {hi}")
        return None
    return seconds


def with_threads(threads, fn):
    """fn() on scikit-learn's default threads (threads None), or limited to `threads` threads of
    BLAS and OpenMP alike."""
    from threadpoolctl import threadpool_limits
    if threads is None:
        return fn()
    with threadpool_limits(limits=threads):
        return fn()


# ---------------------------------------------------------------- measurements

def kmeans_fit(data, init, max_iter):
    from sklearn.cluster import KMeans
    return KMeans(n_clusters=len(init), init=init, n_init=1, max_iter=max_iter, tol=0.0,
                  algorithm="lloyd").fit(data)


def kmeans_iters(full_iterations):
    """The two max_iter values: both below the iterations of a full run from the same start."""
    hi = min(KMEANS_ITERS[1], full_iterations - 2)
    lo = min(KMEANS_ITERS[0], hi - 1)
    if lo < 1:
        raise RuntimeError(f"KMeans converges in {full_iterations} iterations: too few to time one")
    return lo, hi


def sklearn_kmeans_iteration(data, init, iters, reps, threads):
    return with_threads(threads, lambda: per_iteration(lambda m: kmeans_fit(data, init, m), iters, reps))


def sklearn_gmm_iteration(data, init, reps, threads):
    import numpy as np
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture
    k = len(init)
    weights = np.full(k, 1.0 / k)
    precisions = np.tile(1.0 / data.var(axis=0), (k, 1))

    def fit(m):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            return GaussianMixture(n_components=k, covariance_type="diag", tol=0.0, max_iter=m, n_init=1,
                                   init_params="random", weights_init=weights, means_init=init,
                                   precisions_init=precisions, random_state=0).fit(data)
    return with_threads(threads, lambda: per_iteration(fit, GMM_ITERS, reps))


def kovenda_kmeans_step(data, centres, reps):
    """One K_MeanGeneral step, timed as one call from a codebook that is its own fixed point: the
    step returns its initial centroids bit for bit, so the distance moved is 0 and the call stops
    after exactly one step. The fixed point is reached from `centres` (scikit-learn's converged
    ones) by calling K_MeanGeneral until a call returns its initial centroids.
    Returns (seconds, clusters, K_MeanGeneral calls spent on reaching the fixed point)."""
    import kovenda
    k = len(centres)
    lbg = kovenda.TLindeBuzoGray()
    model = kovenda.RModelStage()
    model.Cls = k
    model.Mean = centres.tolist()
    for polish in range(1, 21):
        out = lbg.K_MeanGeneral(data, model)
        if out.Cls == model.Cls and out.Mean == model.Mean:
            break
        model = out
    else:
        raise RuntimeError("K_MeanGeneral found no fixed point in 20 calls")
    seconds = median_time(lambda: lbg.K_MeanGeneral(data, model), reps, min_time=0.05)
    out = lbg.K_MeanGeneral(data, model)
    if not (out.Cls == model.Cls and out.Mean == model.Mean):
        raise RuntimeError("K_MeanGeneral moved the centroids of its fixed point")
    return seconds, model.Cls, polish


def kovenda_end_to_end(data_file, rows, k, reps, budget):
    """LindeBuzoGray_N and EM_Alg end to end and EM_Alg's peak memory, in a child process."""
    cmd = [SYSTEM_PYTHON, str(Path(__file__).resolve()), "--child-e2e", str(data_file), str(rows), str(k),
           str(reps), str(budget)]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, env=child_env())
    if res.returncode != 0:
        raise RuntimeError(f"end-to-end child failed ({res.returncode})")
    return json.loads(res.stdout.strip().splitlines()[-1])


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD / "src"), str(BUILD / "benchmarks")] +
                                        ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def child_e2e(data_file, rows, k, reps, budget):
    """Child process: loads the data with numpy.fromfile (one allocation, no temporaries), makes one
    tiny call so the module's first-call costs are in the baseline, resets the kernel's high-water
    mark of its memory (/proc/self/clear_refs), reads its RSS, runs EM_Alg once and reads the
    high-water mark again (VmRSS and VmHWM of /proc/self/status). The increase is VmHWM - VmRSS.
    (getrusage's ru_maxrss cannot serve: it keeps the peak of the process image before exec, that is
    of the forked parent.) Then times LindeBuzoGray_N and further EM_Alg runs while the budget lasts."""
    import numpy as np
    import_paths()
    import kovenda
    data = np.fromfile(data_file, dtype=np.float64).reshape(rows, DIM)
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
    lbg.RandomInitPoint(data[:100], 1)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False  # then the high-water mark may be higher than EM_Alg's: an overestimate
    base = proc_status()
    t0 = time.perf_counter()
    model = gm.EM_Alg(data, k)
    em = [time.perf_counter() - t0]
    after = proc_status()
    lbg_times, codebook = [], None
    start = time.perf_counter()
    for i in range(reps):
        t0 = time.perf_counter()
        codebook = lbg.LindeBuzoGray_N(data, k)
        lbg_times.append(time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
        if i + 1 < reps:
            t0 = time.perf_counter()
            gm.EM_Alg(data, k)
            em.append(time.perf_counter() - t0)
    print(json.dumps({"em_s": em, "lbg_s": lbg_times, "em_cls": model.Cls, "lbg_cls": codebook.Cls,
                      "lbg_flag": codebook.Flag, "base_rss": base["VmRSS"], "base_hwm": base["VmHWM"],
                      "peak": after["VmHWM"], "reset": reset, "data_bytes": data.nbytes}))


def proc_status():
    """VmRSS and VmHWM of this process, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def kovenda_em_iteration(data_file, rows, k, reps, workdir, threads=1):
    """One EM_Alg iteration on the core (kovenda_bench, Google Benchmark): per repetition, the time
    of EM_Alg's iterations from the LindeBuzoGray_N codebook divided by their number; on `threads`
    threads of the parallel mode (0: every core)."""
    out = Path(workdir) / f"em_{rows}_{k}_{threads}.json"
    cmd = [str(BUILD / "benchmarks" / "kovenda_bench"), f"--data={data_file}", f"--rows={rows}",
           f"--cols={DIM}", f"--clusters={k}", f"--threads={threads}", "--benchmark_filter=EM_Alg",
           f"--benchmark_repetitions={reps}",
           "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}", "--benchmark_out_format=json"]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"kovenda_bench failed ({res.returncode}): {res.stderr.strip()}")
    runs = json.loads(out.read_text())["benchmarks"]
    errors = [r.get("error_message") for r in runs if r.get("error_occurred")]
    if errors:
        raise RuntimeError(f"kovenda_bench: {errors[0]}")
    medians = [r for r in runs if r.get("aggregate_name") == "median"] or runs
    r = medians[0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r["time_unit"]]
    seconds = r["real_time"] * scale
    return {"seconds": seconds if seconds > 0 else None, "iterations": r["em_iterations"],
            "components": r["components"], "reps": reps}


def conversions(data, reps):
    """The data crossing into the module: RandomInitPoint(data, 1) (one drawn row, a negligible
    amount of work) on the numpy array and on the list of lists, against ndarray.copy() of the same
    bytes and against pybind11's own conversion of the same list (a function taking
    std::vector<std::vector<double>> that only returns its size)."""
    import kovenda
    import kovenda_pylists
    lbg = kovenda.TLindeBuzoGray()
    lists = data.tolist()
    return {
        "numpy": median_time(lambda: lbg.RandomInitPoint(data, 1), reps, min_time=0.05),
        "copy": median_time(lambda: data.copy(), reps, min_time=0.05),
        "list": median_time(lambda: lbg.RandomInitPoint(lists, 1), reps, min_time=0.05),
        "pybind11": median_time(lambda: kovenda_pylists.rows(lists), reps, min_time=0.05),
    }


# ---------------------------------------------------------------- machine and BLAS

def machine_lines():
    import numpy
    import sklearn
    import threadpoolctl
    import sklearn.cluster  # noqa: F401  (loads scikit-learn's OpenMP runtime, for threadpoolctl)
    cpu = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            cpu.setdefault(key.strip(), value.strip())
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    osname = platform.platform()
    try:
        osname = dict(l.rstrip().split("=", 1) for l in open("/etc/os-release") if "=" in l)["PRETTY_NAME"].strip('"')
    except (OSError, KeyError):
        pass
    cxx = subprocess.run(["c++", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()
    commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    lines = [
        f"CPU: {cpu.get('model name', platform.processor())} (family {cpu.get('cpu family', '?')}, "
        f"model {cpu.get('model', '?')}), {os.cpu_count()} cores, {mem:.1f} GiB; {osname}, Linux {platform.release()}",
        f"Python {platform.python_version()} ({sys.executable}), numpy {numpy.__version__}, "
        f"scikit-learn {sklearn.__version__}, threadpoolctl {threadpoolctl.__version__}, "
        f"{cxx[0] if cxx else 'c++ ?'}; kovenda at {commit or '?'}",
    ]
    info = threadpoolctl.threadpool_info()
    blas = [i for i in info if i.get("user_api") == "blas"]
    for i in blas:
        lines.append(f"BLAS (threadpoolctl): {i.get('internal_api')} {i.get('version')}, threading "
                     f"{i.get('threading_layer')}, kernel {i.get('architecture')}, {i.get('num_threads')} threads, "
                     f"{i.get('filepath')}")
    if not blas:
        lines.append("BLAS (threadpoolctl): none recognised: numpy runs on the reference BLAS "
                     "(install libopenblas0-pthread)")
    for i in info:
        if i.get("user_api") == "openmp":
            version = f" {i['version']}" if i.get("version") else ""
            lines.append(f"OpenMP (threadpoolctl): {i.get('prefix') or i.get('internal_api')}{version}, "
                         f"{i.get('num_threads')} threads, {i.get('filepath')}")
    env = {k: v for k, v in os.environ.items() if k.startswith(("OPENBLAS_", "OMP_"))}
    lines.append("Environment: " + (", ".join(f"{k}={v}" for k, v in sorted(env.items())) or "no OPENBLAS_*/OMP_* set"))
    return lines


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def wait_quiet(seconds):
    """Waits until the 1-minute load average is below 0.5, for at most `seconds`."""
    deadline = time.monotonic() + seconds
    if seconds > 0 and os.getloadavg()[0] >= 0.5:
        log(f"== waiting for a quiet machine (load {load()}), at most {seconds / 60:.0f} min")
    while os.getloadavg()[0] >= 0.5 and time.monotonic() < deadline:
        time.sleep(10)


# ---------------------------------------------------------------- table

def fmt_time(s):
    if s is None:
        return "n/a"
    if s < 1e-3:
        return f"{s * 1e6:.3g} µs"
    if s < 1:
        return f"{s * 1e3:.3g} ms"
    return f"{s:.3g} s"


def ratio(a, b):
    return None if a is None or b is None or b <= 0 else a / b


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}"


def verdict(value, limit):
    if value is None:
        return "not measured"
    return "met" if value <= limit else "missed"


def table(rows):
    head = ["data", "K", "measure", "kovenda", "peer", "peer time", "peer, 1 thread", "ratio",
            "ratio, 1 thread", "target (100,000 × 13, K 16)"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------- one configuration

def measure_clusters(data, data_file, k, reps, args, work):
    """The rows of the table and a note for one data set and K clusters."""
    rows = len(data)
    size = f"{rows:,} × {DIM}"
    target = rows == TARGET_SIZE and k == TARGET_CLUSTERS
    init = initial_rows(data, k, args.seed)
    log(f"== {rows:,} x {DIM}, {k} clusters (load {load()})")

    log("   scikit-learn KMeans, default threads and one thread")
    full = kmeans_fit(data, init, 300)
    iters = kmeans_iters(full.n_iter_)
    km = sklearn_kmeans_iteration(data, init, iters, reps, None)
    km1 = sklearn_kmeans_iteration(data, init, iters, reps, 1)
    log("   kovenda K_MeanGeneral, one step")
    step, step_cls, polish = kovenda_kmeans_step(data, full.cluster_centers_, reps)
    log("   scikit-learn GaussianMixture, default threads and one thread")
    gmm = sklearn_gmm_iteration(data, init, reps, None)
    gmm1 = sklearn_gmm_iteration(data, init, reps, 1)
    log("   kovenda LindeBuzoGray_N and EM_Alg end to end, EM_Alg peak memory")
    e2e = kovenda_end_to_end(data_file, rows, k, reps, args.budget)
    em_med, lbg_med = statistics.median(e2e["em_s"]), statistics.median(e2e["lbg_s"])
    bench_reps = max(1, min(reps, int(args.budget // max(em_med + lbg_med, 1e-9))))
    log(f"   kovenda EM_Alg iteration (kovenda_bench, {bench_reps} repetition(s))")
    em_it = kovenda_em_iteration(data_file, rows, k, bench_reps, work)

    def goal(value, limit, text):
        return f"{text}: {verdict(value, limit)}" if target else "—"

    def runs(n):
        return f" ({n} run{'s' if n != 1 else ''})" if n != reps else ""

    out = []
    r_step = ratio(step, km)
    label = "one k-means step, K_MeanGeneral" + (f" ({step_cls} clusters)" if step_cls != k else "")
    out.append([size, k, label, fmt_time(step), "KMeans(lloyd), one iteration", fmt_time(km), fmt_time(km1),
                fmt_ratio(r_step), fmt_ratio(ratio(step, km1)), goal(r_step, 0.5, "≤ 0.50")])

    em_s = em_it["seconds"] if em_it else None
    r_em = ratio(em_s, gmm)
    out.append([size, k, "one EM iteration, EM_Alg", fmt_time(em_s), "GaussianMixture(diag), one iteration",
                fmt_time(gmm), fmt_time(gmm1), fmt_ratio(r_em), fmt_ratio(ratio(em_s, gmm1)),
                goal(r_em, 0.5, "≤ 0.50")])

    label = "LindeBuzoGray_N, end to end"
    if e2e["lbg_cls"] != k or not e2e["lbg_flag"]:
        label += f", {e2e['lbg_cls']} clusters, Flag {e2e['lbg_flag']}"
    out.append([size, k, label + runs(len(e2e["lbg_s"])), fmt_time(lbg_med)] + ["—"] * 6)

    label = "EM_Alg, end to end"
    if em_it:
        label += f", {int(em_it['iterations'])} iterations"
    if e2e["em_cls"] != k:
        label += f", {e2e['em_cls']} components"
    out.append([size, k, label + runs(len(e2e["em_s"])), fmt_time(em_med)] + ["—"] * 6)

    data_b = e2e["data_bytes"]
    increase = e2e["peak"] - e2e["base_rss"]
    posteriors = rows * k * 8
    allowance = 2 * data_b + posteriors + 50 * MB
    out.append([size, k, "EM_Alg peak memory, increase over the loaded data", f"{increase / MB:.1f} MB",
                "float64 data", f"{data_b / MB:.1f} MB", "—", fmt_ratio(ratio(increase, data_b)), "—",
                goal(increase, allowance, f"≤ {allowance / MB:.1f} MB (2 × data + posteriors "
                                          f"{posteriors / MB:.1f} MB + 50 MB)")])

    hwm = "reset to" if e2e["reset"] else "not resettable, at"
    note = (f"{size}, K {k}: KMeans converges in {full.n_iter_} iterations from the fixed start, timed at "
            f"max_iter {iters[0]} and {iters[1]}; K_MeanGeneral reached its fixed point in {polish} call(s); "
            f"LindeBuzoGray_N gave {e2e['lbg_cls']} clusters (Flag {e2e['lbg_flag']}), EM_Alg {e2e['em_cls']} "
            f"components; the child's RSS {e2e['base_rss'] / MB:.1f} MB, its high-water mark {hwm} "
            f"{e2e['base_hwm'] / MB:.1f} MB before EM_Alg and {e2e['peak'] / MB:.1f} MB after")
    note += (f"; kovenda_bench: {em_it['iterations']:.0f} EM iterations per run, median over "
             f"{em_it['reps']} repetition(s)")
    return out, note


def conversion_rows(data, reps):
    rows = len(data)
    size = f"{rows:,} × {DIM}"
    target = rows == TARGET_SIZE
    log("   converting the data")
    conv = conversions(data, reps)
    r_np, r_list = ratio(conv["numpy"], conv["copy"]), ratio(conv["list"], conv["pybind11"])
    return [
        [size, "—", "data from a numpy array, RandomInitPoint(data, 1)", fmt_time(conv["numpy"]),
         "ndarray.copy() of the same bytes", fmt_time(conv["copy"]), "—", fmt_ratio(r_np), "—",
         f"≤ 3: {verdict(r_np, 3)}" if target else "—"],
        [size, "—", "data from a list of lists, RandomInitPoint(data, 1)", fmt_time(conv["list"]),
         "pybind11's list conversion", fmt_time(conv["pybind11"]), "—", fmt_ratio(r_list), "—",
         f"≤ 1: {verdict(r_list, 1)}" if target else "—"],
        [size, "—", "data from a list of lists, RandomInitPoint(data, 1)", fmt_time(conv["list"]),
         "ndarray.copy() of the same bytes", fmt_time(conv["copy"]), "—",
         fmt_ratio(ratio(conv["list"], conv["copy"])), "—", "—"],
    ]


# ---------------------------------------------------------------- whole fits

FIT_CONFIGS = [(100_000, 13, 16), (400_000, 13, 32), (20_000, 64, 8)]


def inertia(data, centres):
    """Sum over the rows of the squared distance to the nearest centre, the same numpy code for both."""
    import numpy as np
    c = np.asarray(centres, dtype=np.float64)
    total = 0.0
    for first in range(0, len(data), 20_000):
        block = data[first:first + 20_000]
        d2 = ((block[:, None, :] - c[None, :, :]) ** 2).sum(axis=2)
        total += float(d2.min(axis=1).sum())
    return total


def mixture_score(data, model):
    """scikit-learn's mean per-row log-likelihood of a kovenda mixture: a GaussianMixture given its
    weights, means and variances (Var holds standard deviations)."""
    import numpy as np
    from sklearn.mixture import GaussianMixture
    k = model.Cls
    sd = np.asarray(model.Var[:k], dtype=np.float64)
    g = GaussianMixture(n_components=k, covariance_type="diag")
    g.weights_ = np.exp(np.asarray(model.lnGaussPrb[:k], dtype=np.float64))
    g.means_ = np.asarray(model.Mean[:k], dtype=np.float64)
    g.covariances_ = sd ** 2
    g.precisions_cholesky_ = 1.0 / sd
    return float(g.score(data))


def skipped_share(data_file, rows, dim, k):
    """The share of distance evaluations that LindeBuzoGray_N's k-means loop skipped, counted by the
    core in kovenda_bench (which also checks that the codebook equals the one of the full evaluation)."""
    cmd = [str(BUILD / "benchmarks" / "kovenda_bench"), f"--data={data_file}", f"--rows={rows}", f"--cols={dim}",
           f"--clusters={k}", "--benchmark_filter=LindeBuzoGray_N", "--benchmark_format=json"]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"kovenda_bench failed ({res.returncode}): {res.stderr.strip()}")
    runs = json.loads(res.stdout)["benchmarks"]
    errors = [r.get("error_message") for r in runs if r.get("error_occurred")]
    if errors:
        raise RuntimeError(f"kovenda_bench: {errors[0]}")
    by_name = {r["name"].split("/")[1]: r for r in runs}
    return by_name["pruned"]["skipped_share"], by_name["pruned"]["real_time"] / by_name["full"]["real_time"]


def fit_rows(args, work):
    """LindeBuzoGray_N against KMeans(K, n_init=1).fit and EM_Alg against GaussianMixture(K, diag).fit,
    one thread each, with the quality of both and the share of distance evaluations skipped."""
    import kovenda
    from threadpoolctl import threadpool_limits
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture
    out = []
    configs = FIT_CONFIGS[:1] if args.quick else FIT_CONFIGS
    for rows, dim, k in configs:
        reps = args.reps or 3
        log(f"== whole fits: {rows:,} x {dim}, K {k} (load {load()})")
        data = make_data(rows, args.seed, dim)
        data_file = Path(work) / f"fit_{rows}_{dim}.f64"
        data.tofile(data_file)
        lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
        t_lbg, t_km, t_em, t_gmm = [], [], [], []
        with threadpool_limits(limits=1):
            for _ in range(reps):  # interleaved, so that a change of load hits both alike
                t0 = time.perf_counter()
                codebook = lbg.LindeBuzoGray_N(data, k)
                t_lbg.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                km = KMeans(n_clusters=k, n_init=1, random_state=0).fit(data)
                t_km.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                mixture = gm.EM_Alg(data, k)
                t_em.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    gmm = GaussianMixture(n_components=k, covariance_type="diag", random_state=0).fit(data)
                t_gmm.append(time.perf_counter() - t0)
        # Every core on both sides: kovenda's parallel mode, scikit-learn's default threads.
        t_lbg_all, t_km_all = [], []
        kovenda_threads(0)
        try:
            for _ in range(reps):
                t0 = time.perf_counter()
                lbg.LindeBuzoGray_N(data, k)
                t_lbg_all.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                KMeans(n_clusters=k, n_init=1, random_state=0).fit(data)
                t_km_all.append(time.perf_counter() - t0)
        finally:
            kovenda_threads(1)
        lbg_all, km_all = statistics.median(t_lbg_all), statistics.median(t_km_all)
        share, pruned_vs_full = skipped_share(data_file, rows, dim, k)
        lbg_s, km_s = statistics.median(t_lbg), statistics.median(t_km)
        em_s, gmm_s = statistics.median(t_em), statistics.median(t_gmm)
        size = f"{rows:,} × {dim}"
        target = (rows, dim, k) == FIT_CONFIGS[0]
        out.append([size, k, "LindeBuzoGray_N vs KMeans(n_init=1).fit", fmt_time(lbg_s), fmt_time(km_s),
                    fmt_ratio(ratio(lbg_s, km_s)), f"{inertia(data, codebook.Mean[:codebook.Cls]):.4g} "
                    f"({codebook.Cls} clusters) vs {inertia(data, km.cluster_centers_):.4g}",
                    f"{share:.1%} (time {pruned_vs_full:.2f} × full evaluation)",
                    f"{fmt_time(lbg_all)} vs {fmt_time(km_all)}: {fmt_ratio(ratio(lbg_all, km_all))}",
                    f"≤ 1.00: {verdict(ratio(lbg_s, km_s), 1.0)}" if target else "—"])
        out.append([size, k, "EM_Alg vs GaussianMixture(diag).fit", fmt_time(em_s), fmt_time(gmm_s),
                    fmt_ratio(ratio(em_s, gmm_s)), f"{mixture_score(data, mixture):.4f} ({mixture.Cls} "
                    f"components) vs {gmm.score(data):.4f}", "—", "—",
                    f"≤ 1.00: {verdict(ratio(em_s, gmm_s), 1.0)}" if target else "—"])
        del data
        gc.collect()
    return out


def fit_table(rows):
    head = ["data", "K", "fit, one thread each", "kovenda", "scikit-learn", "ratio",
            "quality: sum of squared distances / mean log-likelihood per row (scikit-learn's score)",
            "distance evaluations skipped", "all cores: kovenda vs scikit-learn's default threads: ratio",
            "target (100,000 × 13, K 16)"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------- the floor of a k-means step

def floor_rows(args, work):
    """kovenda_bench at 100,000 x 13, K 16: the floor (one streaming pass over the data and the per-row
    state) and one k-means step at the fixed point and in mid-refinement, on 1 and 2 threads."""
    rows, k = TARGET_SIZE, TARGET_CLUSTERS
    reps = args.reps or 5
    log(f"== the floor of a k-means step: {rows:,} x {DIM}, K {k} (load {load()})")
    data_file = Path(work) / f"floor_{rows}.f64"
    make_data(rows, args.seed).tofile(data_file)
    cmd = [str(BUILD / "benchmarks" / "kovenda_bench"), f"--data={data_file}", f"--rows={rows}", f"--cols={DIM}",
           f"--clusters={k}", "--benchmark_filter=Floor|KMeansStep", f"--benchmark_repetitions={reps}",
           "--benchmark_report_aggregates_only=true", "--benchmark_format=json"]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"kovenda_bench failed ({res.returncode}): {res.stderr.strip()}")
    runs = [r for r in json.loads(res.stdout)["benchmarks"] if r.get("aggregate_name") == "median"]
    times, shares = {}, {}
    for r in runs:
        parts = r["run_name"].split("/")
        what = parts[0] if parts[0] == "Floor" else parts[1]
        threads = int([p for p in parts if p.startswith("threads:")][0].split(":")[1])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r["time_unit"]]
        times[what, threads] = r["real_time"] * scale
        if "evaluated_share" in r:
            shares[what, threads] = r["evaluated_share"]
    out = []
    for threads in (1, 2):
        floor = times["Floor", threads]
        fixed, mid = times["fixed", threads], times["mid", threads]
        out.append([threads, fmt_time(floor), fmt_time(fixed), fmt_ratio(ratio(fixed, floor)), fmt_time(mid),
                    f"{fmt_ratio(ratio(mid, floor))} ({shares['mid', threads]:.0%} of the distances evaluated)",
                    f"≤ 2.00: {verdict(max(ratio(fixed, floor), ratio(mid, floor)), 2.0)}"])
    speedups = [fmt_ratio(ratio(times[w, 1], times[w, 2])) for w in ("Floor", "fixed", "mid")]
    out.append(["speed-up 1 → 2", speedups[0], speedups[1], "—", speedups[2], "—", "—"])
    return out


def floor_table(rows):
    head = ["100,000 × 13, K 16, threads", "floor: one pass over data and row state", "step at the fixed point",
            "× floor", "step in mid-refinement", "× floor", "target"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------- the parallel mode

def kovenda_threads(n):
    import kovenda
    kovenda.set_num_threads(n)
    return kovenda.get_num_threads()


def parallel_rows(args, work):
    """At 100,000 x 13, K 16: each operation on 1 and 2 threads of kovenda's parallel mode (the
    speed-up) and on every core, against scikit-learn on its default threads. Returns (rows, cores)."""
    import numpy as np
    import kovenda
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture
    rows, k = TARGET_SIZE, TARGET_CLUSTERS
    reps = args.reps or 3
    log(f"== the parallel mode: {rows:,} x {DIM}, K {k} (load {load()})")
    data = make_data(rows, args.seed)
    data_file = Path(work) / f"parallel_{rows}.f64"
    data.tofile(data_file)
    init = initial_rows(data, k, args.seed)
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
    mixture = gm.EM_Alg(data, k)
    # The same mixture for scikit-learn's score_samples (Var holds standard deviations).
    sd = np.asarray(mixture.Var, dtype=np.float64)
    peer_mixture = GaussianMixture(n_components=mixture.Cls, covariance_type="diag")
    peer_mixture.weights_ = np.exp(np.asarray(mixture.lnGaussPrb, dtype=np.float64))
    peer_mixture.means_ = np.asarray(mixture.Mean, dtype=np.float64)
    peer_mixture.covariances_ = sd ** 2
    peer_mixture.precisions_cholesky_ = 1.0 / sd
    lloyd = kmeans_fit(data, init, 300)

    def gmm_fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            GaussianMixture(n_components=k, covariance_type="diag", random_state=0).fit(data)

    timed = lambda fn: lambda: median_time(fn, reps, min_time=0.05)  # noqa: E731
    # (operation, kovenda's time on the current threads, scikit-learn's time, target ratio)
    ops = [
        ("LindeBuzoGray_N vs KMeans(n_init=1).fit", timed(lambda: lbg.LindeBuzoGray_N(data, k)),
         timed(lambda: KMeans(n_clusters=k, n_init=1, random_state=0).fit(data)), 1.0),
        ("EM_Alg vs GaussianMixture(diag).fit", timed(lambda: gm.EM_Alg(data, k)), timed(gmm_fit), 1.0),
        ("one EM iteration (kovenda_bench) vs GaussianMixture's",
         lambda: kovenda_em_iteration(data_file, rows, k, reps, work, kovenda.get_num_threads())["seconds"],
         lambda: sklearn_gmm_iteration(data, init, reps, None), 0.3),
        ("Likelihood vs score_samples", timed(lambda: gm.Likelihood(data, mixture)),
         timed(lambda: peer_mixture.score_samples(data)), 0.5),
        ("one k-means step vs one Lloyd iteration", lambda: kovenda_kmeans_step(data, lloyd.cluster_centers_, reps)[0],
         lambda: sklearn_kmeans_iteration(data, init, kmeans_iters(lloyd.n_iter_), reps, None), None),
    ]
    cores = kovenda_threads(0)
    out = []
    for name, ours, theirs, limit in ops:
        log(f"   {name}")
        times = {}
        for n in (1, 2, 0):
            kovenda_threads(n)
            times[n] = ours()
        kovenda_threads(1)
        peer = theirs()
        r = ratio(times[0], peer)
        out.append([name, fmt_time(times[1]), fmt_time(times[2]), fmt_ratio(ratio(times[1], times[2])),
                    fmt_time(times[0]), fmt_time(peer), fmt_ratio(r),
                    f"≤ {limit:.2f}: {verdict(r, limit)}" if limit else "—"])
    return out, cores


def parallel_table(rows, cores):
    head = ["100,000 × 13, K 16", "kovenda, 1 thread", "2 threads", "speed-up 1 → 2",
            f"all cores ({cores})", "scikit-learn, default threads", "ratio, all cores", "target"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------- the codebook

# (rows, dim, K, with the mixtures, repetitions): the speech-sized cases once, codebooks only.
# (rows, dim, K, EM_Alg too, repetitions, every core too, seconds after which KMeans is cut (None: never),
# kovenda_bench's counters of the steps)
CODEBOOK_CONFIGS = [(100_000, 13, 16, True, 3, True, None, True), (400_000, 13, 32, True, 3, True, None, True),
                    (200_000, 39, 64, False, 1, True, None, True), (200_000, 39, 128, False, 1, False, None, True),
                    (200_000, 39, 256, False, 1, False, None, True),
                    (400_000, 39, 1024, False, 1, False, 900, False)]


def timed_once(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bench_codebook_counters(data_file, rows, dim, k):
    """kovenda_bench's LindeBuzoGray_N run (pruned): steps, share of rows read, steps by tenths."""
    cmd = [str(BUILD / "benchmarks" / "kovenda_bench"), f"--data={data_file}", f"--rows={rows}", f"--cols={dim}",
           f"--clusters={k}", "--benchmark_filter=LindeBuzoGray_N/pruned", "--benchmark_format=json"]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"kovenda_bench failed ({res.returncode}): {res.stderr.strip()}")
    run = json.loads(res.stdout)["benchmarks"][0]
    if run.get("error_occurred"):
        raise RuntimeError(f"kovenda_bench: {run.get('error_message')}")
    return run


def codebook_rows(args, work, config):
    """Whole fits against scikit-learn (one thread each, interleaved; then every core each), and the
    steps of LindeBuzoGray_N with the share of rows each read, for one (rows, dim, K, mixtures, reps)."""
    import kovenda
    from threadpoolctl import threadpool_limits
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture
    rows, dim, k, mixtures, reps, every_core, peer_cut, counters = config
    reps = args.reps or reps
    log(f"== codebook: {rows:,} x {dim}, K {k} (load {load()})")
    data = make_data(rows, args.seed, dim)
    data_file = Path(work) / f"codebook_{rows}_{dim}.f64"
    data.tofile(data_file)
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()

    def gmm_fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return GaussianMixture(n_components=k, covariance_type="diag", random_state=0).fit(data)

    def kmeans_fit():
        if peer_cut is None:
            return KMeans(n_clusters=k, n_init=1, random_state=0).fit(data)
        return kmeans_in_child(data_file, rows, dim, k, peer_cut)

    ops = [("LindeBuzoGray_N vs KMeans(n_init=1).fit", lambda: lbg.LindeBuzoGray_N(data, k), kmeans_fit)]
    if mixtures:
        ops.append(("EM_Alg vs GaussianMixture(diag).fit", lambda: gm.EM_Alg(data, k), gmm_fit))
    fits = []
    for name, ours, theirs in ops:
        one, peer_one, every, peer_every = [], [], [], []
        for _ in range(reps):  # interleaved, so that a change of load hits both alike
            kovenda_threads(1)
            with threadpool_limits(limits=1):
                one.append(timed_once(ours)[0])
                peer_one.append(peer_time(timed_once(theirs)))
            if every_core:
                kovenda_threads(0)
                every.append(timed_once(ours)[0])
                peer_every.append(peer_time(timed_once(theirs)))
        kovenda_threads(1)
        a, b = statistics.median(one), statistics.median(peer_one)
        cut = f" (cut at {peer_cut} s)" if peer_cut is not None and b >= peer_cut else ""
        row = [f"{rows:,} × {dim}", k, name, fmt_time(a), fmt_time(b) + cut, ("≤ " if cut else "") + fmt_ratio(ratio(a, b))]
        if every_core:
            c, d = statistics.median(every), statistics.median(peer_every)
            row += [fmt_time(c), fmt_time(d), fmt_ratio(ratio(c, d))]
        else:
            row += ["—", "—", "—"]
        fits.append(row + [reps, load()])
    steps = []
    if counters:
        run = bench_codebook_counters(data_file, rows, dim, k)
        tenths = [int(run[f"steps_reading_tenths_{t}"]) for t in range(11)]
        steps = [[f"{rows:,} × {dim}", k, int(run["steps"]), f"{run['rows_read_share']:.1%}",
                  f"{run['skipped_share']:.1%}", f"{run['evaluated_per_row_step']:.2f}",
                  " ".join(str(t) for t in tenths)]]
    del data
    gc.collect()
    return fits, steps


def peer_time(timed):
    """The seconds of a timed peer fit: the child's own when it ran in one (its data loading left out)."""
    seconds, out = timed
    return out if isinstance(out, float) else seconds


def kmeans_in_child(data_file, rows, dim, k, cut):
    """KMeans(n_init=1).fit in a child process on one thread, its fit timed there; at `cut` seconds the
    child is stopped and the cut is returned."""
    cmd = [SYSTEM_PYTHON, str(Path(__file__).resolve()), "--child-kmeans", str(data_file), str(rows), str(dim),
           str(k)]
    try:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=cut,
                             env=dict(child_env(), OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
    except subprocess.TimeoutExpired:
        return float(cut)
    if res.returncode != 0:
        raise RuntimeError(f"KMeans child failed ({res.returncode}): {res.stderr.strip()}")
    return float(json.loads(res.stdout.strip().splitlines()[-1])["seconds"])


def child_kmeans(data_file, rows, dim, k):
    """Child process: KMeans(k, n_init=1, random_state=0).fit on one thread; prints its seconds."""
    import numpy as np
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits
    data = np.fromfile(data_file, dtype=np.float64).reshape(rows, dim)
    with threadpool_limits(limits=1):
        t0 = time.perf_counter()
        fit = KMeans(n_clusters=k, n_init=1, random_state=0).fit(data)
        seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "n_iter": int(fit.n_iter_)}))


def threads_rows(args, work, size=(400_000, 13, 32), mixtures=True):
    """LindeBuzoGray_N (and EM_Alg) on 1 and 2 threads, interleaved, medians: 400,000 x 13, K 32 by
    default."""
    import kovenda
    rows, dim, k = size
    reps = args.reps or 3
    log(f"== 1 -> 2 threads: {rows:,} x {dim}, K {k} (load {load()})")
    data = make_data(rows, args.seed, dim)
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
    out = []
    ops = [("LindeBuzoGray_N", lambda: lbg.LindeBuzoGray_N(data, k))]
    if mixtures:
        ops.append(("EM_Alg", lambda: gm.EM_Alg(data, k)))
    for name, fn in ops:
        times = {1: [], 2: []}
        for _ in range(reps):
            for n in (1, 2):
                kovenda_threads(n)
                times[n].append(timed_once(fn)[0])
        kovenda_threads(1)
        one, two = statistics.median(times[1]), statistics.median(times[2])
        out.append([name, fmt_time(one), fmt_time(two), fmt_ratio(ratio(one, two)), reps, load()])
    return out


def markdown(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def codebook_report(args, work, load_start):
    """Prints each table as soon as it is measured: --parts chooses which (floor, threads, and the
    indices into CODEBOOK_CONFIGS)."""
    parts = args.parts.split(",") if args.parts else ["floor", "0", "threads", "1", "2", "3", "4", "threads39", "5"]
    print()
    print("## The codebook")
    print()
    for line in machine_lines():
        print(f"- {line}")
    print(f"- Load average (1, 5, 15 min) at start {load_start}", flush=True)
    for part in parts:
        print()
        if part == "floor":
            print(floor_table(floor_rows(args, work)))
        elif part == "threads":
            print(markdown(["400,000 × 13, K 32", "1 thread", "2 threads", "speed-up 1 → 2", "repetitions",
                            "load at the end"], threads_rows(args, work)))
        elif part == "threads39":
            print(markdown(["200,000 × 39, K 256", "1 thread", "2 threads", "speed-up 1 → 2", "repetitions",
                            "load at the end"], threads_rows(args, work, (200_000, 39, 256), False)))
        else:
            fits, steps = codebook_rows(args, work, CODEBOOK_CONFIGS[int(part)])
            print(markdown(["data", "K", "fit", "kovenda, 1 thread", "scikit-learn, 1 thread", "ratio",
                            "kovenda, every core", "scikit-learn, default threads", "ratio", "repetitions",
                            "load at the end"], fits))
            if steps:
                print()
                print(markdown(["data", "K", "k-means steps of LindeBuzoGray_N", "rows read per step (mean share)",
                                "distance evaluations skipped", "distances a row and step",
                                "steps by share of rows read, tenths 0 … 9, then all"], steps))
        sys.stdout.flush()
    print()
    print(f"- Load average at the end {load()}")


# ---------------------------------------------------------------- report

METHODS = [
    "One k-means step: K_MeanGeneral always iterates until its centroids stop moving, so it is timed as "
    "one call from a codebook that is its own fixed point (scikit-learn's converged centroids from the "
    "fixed initial centroids, then K_MeanGeneral until a call returns its initial centroids bit for bit): "
    "that call runs exactly one step (checked after timing). The numpy array is used in place; the time "
    "includes the call and the returned record. scikit-learn: KMeans(algorithm='lloyd', init=the fixed "
    f"centroids, n_init=1, tol=0), (time at max_iter={KMEANS_ITERS[1]} − time at max_iter={KMEANS_ITERS[0]}) "
    f"/ {KMEANS_ITERS[1] - KMEANS_ITERS[0]} (lower values where a full run converges sooner), with n_iter_ "
    "checked to equal max_iter.",
    "One EM iteration: kovenda_bench (Google Benchmark on the C++ core, the same bytes used in place as the "
    "module uses a numpy array) builds the LindeBuzoGray_N codebook once, then times EM_Alg's iterations "
    "from it (the private step that EM_Alg runs after the codebook) and divides by their number. scikit-learn: GaussianMixture("
    "covariance_type='diag', tol=0, n_init=1, means_init=the fixed centroids, equal weights, precisions "
    f"1 / variance of the data), (time at max_iter={GMM_ITERS[1]} − time at max_iter={GMM_ITERS[0]}) / "
    f"{GMM_ITERS[1] - GMM_ITERS[0]}, n_iter_ checked.",
    "scikit-learn's default threads: as it starts (OpenMP and BLAS on every core); one thread: "
    "threadpoolctl.threadpool_limits(1) for BLAS and OpenMP.",
    "End to end: LindeBuzoGray_N(data, K) and EM_Alg(data, K) called from Python on the numpy array, in a "
    "child process.",
    "Peak memory: that child loads the data with numpy.fromfile, makes one tiny call, resets its memory "
    "high-water mark (echo 5 > /proc/self/clear_refs), reads VmRSS, runs EM_Alg once and reads VmHWM "
    "(/proc/self/status); the increase is VmHWM − VmRSS. (ru_maxrss would carry the forked parent's peak "
    "across exec.) The posterior matrix is rows × K × 8 bytes.",
    "Conversions: RandomInitPoint(data, 1), which draws one row, on the numpy array and on data.tolist(); "
    "against data.copy() and against a pybind11 function taking std::vector<std::vector<double>> "
    "(pybind11/stl.h) that only returns the size.",
]


def report(table_rows, notes, fits, parallel, floor, args, load_start, started):
    reps_text = f"{args.reps}" if args.reps else "7 at 100,000 rows, 3 at 1,000,000"
    print()
    print("## kovenda benchmark")
    print()
    for line in machine_lines():
        print(f"- {line}")
    print(f"- Load average (1, 5, 15 min) at start {load_start}, at end {load()}; "
          f"whole run {time.perf_counter() - started:.0f} s")
    if float(load_start.split()[0]) > 0.7:
        print("- Other processes were busy when the run started: threaded peers suffer most (their threads "
              "wait for each other); measure again on a quiet machine before quoting these numbers.")
    if table_rows:
        print()
        print(table(table_rows))
    if fits:
        print()
        print(fit_table(fits))
        print()
        print("Whole fits: the module's calls on the numpy array against scikit-learn's estimators with "
              "their defaults (k-means++ start, random_state=0), all limited to one thread with "
              "threadpoolctl, interleaved, median of the repetitions. Quality: the sum over the rows of the "
              "squared distance to the nearest centroid, the same numpy code for both codebooks; for the "
              "mixtures scikit-learn's GaussianMixture.score (mean log-likelihood per row, constant "
              "included), kovenda's model given to it as weights exp(lnGaussPrb), means Mean and variances "
              "Var². Skipped: the share of the n × K distance evaluations per k-means step that "
              "LindeBuzoGray_N's loop skipped by its bounds, counted by kovenda_bench, which also times the "
              "same call with every distance evaluated and checks that both give the same bits.")
    if floor:
        print()
        print(floor_table(floor))
        print()
        print("The floor of a k-means step (kovenda_bench): one pass that reads the bytes a step must read, "
              "the data (104 bytes a row) and the per-row state of the bounds (an own centroid, an upper and "
              "a lower bound: 20 bytes), as XOR of 64-bit words on eight independent lanes, in tasks of 2,048 "
              "rows on the pool; against TRefinement::Step on the same data, at the fixed point reached from "
              "the LindeBuzoGray_N codebook (2 steps untimed, then 10 timed) and in mid-refinement (K rows "
              "spread over the data, 5 steps untimed, then 20 timed), each the median over repetitions of "
              "the mean time per step.")
    if parallel:
        print()
        print(parallel_table(*parallel))
        print()
        print("The parallel mode: the same calls after kovenda.set_num_threads(1), (2) and (0), the results "
              "bit for bit the same; scikit-learn on its default threads (OpenMP and BLAS on every core). "
              "Speed-up 1 → 2 = time on 1 thread / time on 2. The EM iteration is kovenda_bench's (below) "
              "with --threads; the k-means step and scikit-learn's iterations are timed as in the table above.")
    print()
    print(f"Times are medians of repetitions ({reps_text}; fewer where a row says so: kovenda's end-to-end "
          f"runs, and the EM iteration's, stop repeating after about {args.budget:.0f} s). "
          "Ratio = kovenda / peer; below 1 kovenda is faster or smaller. Data: numpy.random.default_rng(seed) "
          "draws 40 Gaussian blobs in 13 dimensions; fixed initial centroids are K distinct rows drawn with "
          "default_rng([seed, K]).")
    print()
    print("How the numbers are obtained:")
    for line in METHODS + notes:
        print(f"- {line}")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="only 100,000 x 13 with 16 clusters")
    ap.add_argument("--fits", action="store_true",
                    help="only the whole fits against scikit-learn's (100,000 x 13, K 16; 400,000 x 13, K 32; "
                         "20,000 x 64, K 8; with --quick the first alone)")
    ap.add_argument("--parallel", action="store_true",
                    help="only the parallel mode's table (100,000 x 13, K 16 on 1, 2 and all threads)")
    ap.add_argument("--floor", action="store_true",
                    help="only the k-means step against its floor (100,000 x 13, K 16 on 1 and 2 threads)")
    ap.add_argument("--codebook", action="store_true",
                    help="only the codebook's tables: whole fits at 100,000 x 13 K 16, 400,000 x 13 K 32, "
                         "200,000 x 39 K 64, 128 and 256, 400,000 x 39 K 1024; steps, rows read and distances; "
                         "the step's floor; 1 -> 2 threads")
    ap.add_argument("--parts", default=None,
                    help="with --codebook: which tables, comma-separated: floor, threads, threads39, and 0 to 5 "
                         "for the sizes (default floor,0,threads,1,2,3,4,threads39,5)")
    ap.add_argument("--seed", type=int, default=20240607, help="seed of numpy.random.default_rng")
    ap.add_argument("--reps", type=int, default=None,
                    help="repetitions for the medians (default 7 at 100,000 rows, 3 at 1,000,000)")
    ap.add_argument("--budget", type=float, default=60.0,
                    help="seconds after which kovenda's end-to-end runs, and those of the EM iteration, stop "
                         "repeating (at least one run each; default 60)")
    ap.add_argument("--rows", type=int, default=None,
                    help="only this many rows, with 16 clusters (to try the benchmark out)")
    ap.add_argument("--wait-quiet", type=float, default=0.0, metavar="MINUTES",
                    help="before measuring, wait up to MINUTES for the 1-minute load average to fall below 0.5")
    ap.add_argument("--no-setup", action="store_true", help="skip installing missing Debian packages")
    ap.add_argument("--no-build", action="store_true", help="use build-bench/ as it is")
    ap.add_argument("--child-kmeans", nargs=4, metavar=("FILE", "ROWS", "DIM", "K"), help=argparse.SUPPRESS)
    ap.add_argument("--child-e2e", nargs=5, metavar=("FILE", "ROWS", "K", "REPS", "BUDGET"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child_kmeans:
        f, rows, dim, k = args.child_kmeans
        child_kmeans(f, int(rows), int(dim), int(k))
        return
    if args.child_e2e:
        f, rows, k, reps, budget = args.child_e2e
        child_e2e(f, int(rows), int(k), int(reps), float(budget))
        return

    started = time.perf_counter()
    if not args.no_setup:
        setup()
    if not args.no_build:
        build()
    import_paths()
    wait_quiet(args.wait_quiet * 60)

    load_start = load()
    if args.codebook:
        with tempfile.TemporaryDirectory(prefix="kovenda-bench-") as work:
            codebook_report(args, work, load_start)
        return
    sizes = [args.rows] if args.rows else [TARGET_SIZE] if args.quick else FULL_SIZES
    clusters = [TARGET_CLUSTERS] if args.quick or args.rows else FULL_CLUSTERS
    table_rows, notes = [], []
    fits, parallel, floor = [], None, []
    with tempfile.TemporaryDirectory(prefix="kovenda-bench-") as work:
        if not (args.rows or args.fits or args.parallel):
            floor = floor_rows(args, work)
        if not (args.rows or args.fits or args.floor):
            parallel = parallel_rows(args, work)
        fits = fit_rows(args, work) if not (args.rows or args.parallel or args.floor) else []
        for rows in ([] if args.fits or args.parallel or args.floor else sizes):
            reps = args.reps or (7 if rows <= 100_000 else 3)
            log(f"== {rows:,} x {DIM}: drawing the data (seed {args.seed})")
            data = make_data(rows, args.seed)
            data_file = Path(work) / f"data_{rows}.f64"
            data.tofile(data_file)
            conv = conversion_rows(data, reps)
            for k in clusters:
                out, note = measure_clusters(data, data_file, k, reps, args, work)
                table_rows += out
                notes.append(note)
            table_rows += conv
            del data
            gc.collect()
    report(table_rows, notes, fits, parallel, floor, args, load_start, started)


if __name__ == "__main__":
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    main()
