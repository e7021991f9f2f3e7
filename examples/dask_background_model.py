#!/usr/bin/python3
"""A background model on frames stored on disk (zarr), trained on a LocalCluster with kovenda_dask, and
speakers scored against it through MAP adaptation.

    PYTHONPATH=build/src /usr/bin/python3 examples/dask_background_model.py            # small: 200,000 frames
    PYTHONPATH=build/src /usr/bin/python3 examples/dask_background_model.py --frames 8000000 \\
        --components 64 --memory-limit 400MB                                            # larger than memory

1. MFCC-like frames of 39 values (13 coefficients with deltas and double deltas) of many speakers, each
   speaker's frames drawn around shared phone centres moved by the speaker's own offsets, are written
   chunk by chunk into a zarr array on disk by the workers: no process ever holds all of them.
2. A LocalCluster of worker processes (kovenda_dask.local_cluster: everything on 127.0.0.1) with a memory limit per worker; the
   frames on disk may exceed all the limits together, since each pass reads one chunk at a time.
3. The background model: kovenda_dask.DiagonalGaussianMixture fitted on da.from_zarr(...), with the
   per-iteration lines (verbose) and a labelled line or progress bar for every pass; then each worker's
   peak memory and the passes over the data.
4. Ten target speakers: a model each by kovenda_dask.map_adapt of the background model on their
   enrolment frames (dask arrays), then every test utterance scored against every target as a
   log-likelihood ratio; the identification accuracy and the equal error rate of the trials.
"""
import argparse
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np

import dask
import dask.array as da
import distributed
import zarr

import kovenda_dask

DIM, PHONES = 39, 24


def world(seed=1):
    """The phone centres shared by all speakers: rng(seed), fixed."""
    return np.random.default_rng(seed).normal(0.0, 4.0, size=(PHONES, DIM))


def speaker_frames(speaker, n, part=0):
    """n frames of one speaker: a phone at random, its centre moved by the speaker's offset, plus noise.
    Seeded by (speaker, part): the same frames whoever draws them."""
    centres = world() + np.random.default_rng([speaker, 0]).normal(0.0, 0.6, size=(PHONES, DIM))
    rng = np.random.default_rng([speaker, 1, part])
    return centres[rng.integers(0, PHONES, size=n)] + rng.normal(0.0, 1.0, size=(n, DIM))


def _background_chunk(block_info=None):
    (start, stop), _ = block_info[None]["array-location"]
    chunk = block_info[None]["chunk-location"][0]
    # 1000 background speakers, each chunk drawn from 50 of them
    speakers = 1000 + (chunk * 50 + np.arange(50)) % 1000
    n = stop - start
    return np.concatenate([speaker_frames(int(s), n // 50 + (i < n % 50), part=chunk)
                           for i, s in enumerate(speakers)])


def write_frames(path, frames, rows_per_chunk):
    """The background frames, written into zarr by the workers chunk by chunk."""
    lazy = da.map_blocks(_background_chunk, dtype=np.float64,
                         chunks=(da.core.normalize_chunks((rows_per_chunk,), (frames,))[0], (DIM,)))
    lazy.to_zarr(str(path), overwrite=True)
    return zarr.open(str(path), mode="r")


def equal_error_rate(target, impostor):
    scores = np.concatenate([target, impostor])
    labels = np.concatenate([np.ones(len(target)), np.zeros(len(impostor))])
    order = np.argsort(-scores, kind="stable")
    labels = labels[order]
    miss = 1 - np.cumsum(labels) / len(target)
    false_alarm = np.cumsum(1 - labels) / len(impostor)
    i = int(np.argmin(np.abs(miss - false_alarm)))
    return (miss[i] + false_alarm[i]) / 2


def peak_memory():
    """This process's peak resident set since it started (VmHWM; ru_maxrss would carry its parent's)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=200_000)
    ap.add_argument("--components", type=int, default=16)
    ap.add_argument("--rows-per-chunk", type=int, default=50_000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--memory-limit", default="1GB", help="per worker, as Dask reads it")
    ap.add_argument("--max-iter", type=int, default=10)
    ap.add_argument("--folder", default=None, help="where the zarr array goes (default: a temporary folder)")
    args = ap.parse_args()

    folder = Path(args.folder or tempfile.mkdtemp(prefix="kovenda-frames-"))
    with kovenda_dask.local_cluster(args.workers, memory_limit=args.memory_limit) as cluster, \
            distributed.Client(cluster) as client:
        limit = sum(w["memory_limit"] for w in client.scheduler_info()["workers"].values())
        t = time.perf_counter()
        stored = write_frames(folder / "frames.zarr", args.frames, args.rows_per_chunk)
        size = stored.nbytes
        print(f"{args.frames:,} frames x {DIM} in {folder / 'frames.zarr'}: {size / 1e9:.2f} GB "
              f"({stored.nbytes_stored / 1e9:.2f} GB stored), written in {time.perf_counter() - t:.1f} s; "
              f"{args.workers} workers, {limit / 1e9:.2f} GB of memory limits together"
              f"{' (the frames are larger)' if size > limit else ''}")

        frames = da.from_zarr(str(folder / "frames.zarr"))
        ubm = kovenda_dask.DiagonalGaussianMixture(args.components, max_iter=args.max_iter, random_state=0,
                                                   verbose=1, verbose_interval=1)
        t = time.perf_counter()
        ubm.fit(frames, progress=True)
        fit_time = time.perf_counter() - t
        print(f"background model: {ubm.n_components_} components, {ubm.n_iter_} EM iterations, mean "
              f"log-likelihood {ubm.lower_bound_:.4f}, {fit_time:.1f} s, {ubm.n_passes_} passes over the frames")
        for address, peak in sorted(client.run(peak_memory).items()):
            print(f"  worker {address}: peak memory {peak / 1e6:.0f} MB")

        targets = range(10)
        models = [kovenda_dask.map_adapt(ubm, da.from_array(speaker_frames(s, 3000), chunks=(1000, DIM)))
                  for s in targets]
        utterances = [(s, da.from_array(speaker_frames(s, 300, part=2 + u), chunks=(150, DIM)))
                      for s in targets for u in range(3)]
        background = [ubm.score_samples(x) for _, x in utterances]
        ratios = dask.compute([[(m.score_samples(x) - b).mean() for m in models]
                               for (_, x), b in zip(utterances, background)])[0]
        ratios = np.array(ratios)
        truth = np.array([s for s, _ in utterances])
        accuracy = float(np.mean(np.argmax(ratios, axis=1) == truth))
        mask = truth[:, None] == np.arange(len(targets))[None, :]
        eer = equal_error_rate(ratios[mask], ratios[~mask])
        print(f"{len(utterances)} test utterances of 300 frames against {len(targets)} speaker models: "
              f"identification accuracy {accuracy:.3f}, equal error rate {eer:.3f}")
    if args.folder is None:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
