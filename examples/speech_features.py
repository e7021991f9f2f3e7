"""Speech of 10 synthetic voices and its MFCC features, for the speaker examples and the benchmark.

The speech is made by espeak-ng (apt-get install espeak-ng): ten of its English voice variants, each
at a pitch and speed of its own, every utterance with a small random change of pitch and speed and a
little white noise so that no two utterances of a voice are alike. Each voice reads 20 of 30 Harvard
sentences (a different run of them per voice): the first 12 are its training utterances, the other 8
its test utterances, so a voice is never tested on a sentence it was trained on.

Features: 13 mel-frequency cepstral coefficients and their deltas (26 values per frame), computed
here with numpy: pre-emphasis, 25 ms Hamming frames every 10 ms, power spectrum, 26 mel filters,
log, DCT-II, deltas over +-2 frames; frames more than 35 dB below the utterance's loudest are dropped.

The features are cached (as .npz, keyed by every parameter and the espeak-ng version) in
$KOVENDA_CACHE, else $XDG_CACHE_HOME/kovenda or ~/.cache/kovenda, else the temporary directory, so
that only the first run synthesises.

    from speech_features import load_corpus
    corpus = load_corpus()
    corpus["train"][s]    # list of (frames, 26) arrays: the training utterances of voice s
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from scipy.fft import dct, rfft
from scipy.signal import resample_poly

# (espeak-ng voice, pitch 0-99, speed in words per minute)
VOICES = (("en+m1", 40, 160), ("en+m2", 32, 150), ("en+m3", 48, 172), ("en+m4", 36, 156),
          ("en+m5", 52, 166), ("en+m6", 28, 144), ("en+f1", 60, 158), ("en+f2", 72, 148),
          ("en+f3", 56, 170), ("en+f4", 66, 162))

# Harvard sentences, lists 1 to 3 (IEEE 1969): phonetically balanced, free to use.
SENTENCES = (
    "The birch canoe slid on the smooth planks.", "Glue the sheet to the dark blue background.",
    "It's easy to tell the depth of a well.", "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.", "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.", "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.", "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose.", "A rod is used to catch pink salmon.",
    "The source of the huge river is the clear spring.", "Kick the ball straight and follow through.",
    "Help the woman get back to her feet.", "A pot of tea helps to pass the evening.",
    "Smoky fires lack flame and heat.", "The soft cushion broke the man's fall.",
    "The salt breeze came across from the sea.", "The girl at the booth sold fifty bonds.",
    "The small pup gnawed a hole in the sock.", "The fish twisted and turned on the bent hook.",
    "Press the pants and sew a button on the vest.", "The swan dive was far short of perfect.",
    "The beauty of the view stunned the young boy.", "Two blue fish swam in the tank.",
    "Her purse was full of useless trash.", "The colt reared and threw the tall rider.",
    "It snowed, rained, and hailed the same morning.", "Read verse out loud for pleasure.")

N_TRAIN, N_TEST = 12, 8
RATE = 16000            # the speech is resampled to this rate (espeak-ng writes 22050 Hz)
FRAME, HOP = 0.025, 0.010
N_FFT, N_MELS, N_CEPS = 512, 26, 13
PRE_EMPHASIS = 0.97
DELTA_SPAN = 2
SILENCE_DB = 35.0       # frames this far below the utterance's loudest frame are dropped
NOISE_DB = 35.0         # white noise this far below the utterance's mean power
JITTER_PITCH, JITTER_SPEED = 4, 0.06
SEED = 20251216


def _espeak():
    path = shutil.which("espeak-ng")
    if path is None:
        raise SystemExit("the speech is synthesised by espeak-ng: apt-get install espeak-ng")
    return path


def _run_espeak(*args, **kwargs):
    """Runs espeak-ng without the libraries this process had preloaded: a sanitizer's runtime, which
    the robustness checks preload into Python, makes espeak-ng hang."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([_espeak(), *args], env=env, capture_output=True, timeout=120, **kwargs)


def _cache_dir():
    for root in (os.environ.get("KOVENDA_CACHE"),
                 os.environ.get("XDG_CACHE_HOME") and os.path.join(os.environ["XDG_CACHE_HOME"], "kovenda"),
                 os.path.join(os.path.expanduser("~"), ".cache", "kovenda"),
                 os.path.join(tempfile.gettempdir(), "kovenda-cache")):
        if root:
            try:
                os.makedirs(root, exist_ok=True)
                if os.access(root, os.W_OK):
                    return Path(root)
            except OSError:
                pass
    raise SystemExit("no writable cache directory for the speech features")


def read_wav(path):
    """The samples of a 16-bit mono wav file as floats in [-1, 1), and its sampling rate."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise ValueError(f"{path}: expected 16-bit mono, got {w.getsampwidth() * 8}-bit, "
                             f"{w.getnchannels()} channels")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.astype(np.float64) / 32768.0, w.getframerate()


def synthesise(text, voice, pitch, speed, path):
    """Writes espeak-ng's reading of `text` to the wav file `path`."""
    _run_espeak("-v", voice, "-p", str(pitch), "-s", str(speed), "-w", str(path), text, check=True)


def mel_filterbank(n_mels=N_MELS, n_fft=N_FFT, rate=RATE):
    """Triangular filters equally spaced on the mel scale from 0 Hz to rate/2: (n_mels, n_fft//2 + 1)."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(rate / 2), n_mels + 2))
    bins = np.fft.rfftfreq(n_fft, 1.0 / rate)
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (bins - lower) / (centre - lower)
    falling = (upper - bins) / (upper - centre)
    return np.maximum(0.0, np.minimum(rising, falling))


def deltas(c, span=DELTA_SPAN):
    """The regression deltas of each column over +-span frames (edges repeated)."""
    padded = np.pad(c, ((span, span), (0, 0)), mode="edge")
    n = len(c)
    num = sum(k * (padded[span + k:span + k + n] - padded[span - k:span - k + n]) for k in range(1, span + 1))
    return num / (2 * sum(k * k for k in range(1, span + 1)))


def mfcc(signal, rate=RATE):
    """13 MFCCs and their deltas of each voiced frame: (frames, 26)."""
    x = np.append(signal[0], signal[1:] - PRE_EMPHASIS * signal[:-1])
    length, hop = int(round(FRAME * rate)), int(round(HOP * rate))
    if len(x) < length:
        return np.empty((0, 2 * N_CEPS))
    starts = np.arange(0, len(x) - length + 1, hop)
    frames = x[starts[:, None] + np.arange(length)] * np.hamming(length)
    power = np.abs(rfft(frames, N_FFT)) ** 2 / N_FFT
    energy = np.log(np.maximum(power @ mel_filterbank(rate=rate).T, np.finfo(np.float64).tiny))
    ceps = dct(energy, type=2, norm="ortho", axis=1)[:, :N_CEPS]
    features = np.hstack([ceps, deltas(ceps)])
    frame_db = 10 * np.log10(np.maximum(power.sum(axis=1), np.finfo(np.float64).tiny))
    return features[frame_db > frame_db.max() - SILENCE_DB]


def _plan():
    """Every utterance to make: (voice index, sentence, voice, pitch, speed, noise seed, is test)."""
    rng = np.random.RandomState(SEED)
    plan = []
    for s, (voice, pitch, speed) in enumerate(VOICES):
        for i in range(N_TRAIN + N_TEST):
            text = SENTENCES[(3 * s + i) % len(SENTENCES)]
            p = int(np.clip(pitch + rng.randint(-JITTER_PITCH, JITTER_PITCH + 1), 0, 99))
            v = int(round(speed * (1 + rng.uniform(-JITTER_SPEED, JITTER_SPEED))))
            plan.append((s, text, voice, p, v, int(rng.randint(2**31 - 1)), i >= N_TRAIN))
    return plan


def _features_of(item, folder):
    s, text, voice, pitch, speed, seed, _ = item
    path = Path(folder) / f"{s}-{seed}.wav"
    synthesise(text, voice, pitch, speed, path)
    signal, rate = read_wav(path)
    path.unlink()
    signal = resample_poly(signal, RATE, rate)
    noise = np.random.RandomState(seed).standard_normal(len(signal))
    signal = signal + noise * np.sqrt(np.mean(signal ** 2) * 10 ** (-NOISE_DB / 10))
    return mfcc(signal)


def _key():
    version = _run_espeak("--version", text=True).stdout.strip()
    parameters = dict(voices=VOICES, sentences=SENTENCES, n=(N_TRAIN, N_TEST), rate=RATE, frame=(FRAME, HOP),
                      fft=(N_FFT, N_MELS, N_CEPS), pre=PRE_EMPHASIS, delta=DELTA_SPAN, silence=SILENCE_DB,
                      noise=NOISE_DB, jitter=(JITTER_PITCH, JITTER_SPEED), seed=SEED, espeak=version,
                      numpy=np.__version__, form=1)
    return hashlib.sha256(json.dumps(parameters, sort_keys=True).encode()).hexdigest()[:16]


def load_corpus(verbose=True):
    """{"voices": names, "train": [[utterance, ...] per voice], "test": [...]}, each utterance a
    float64 array (frames, 26). Made on the first call, read from the cache afterwards."""
    cache = _cache_dir() / f"speech-mfcc-{_key()}.npz"
    plan = _plan()
    if cache.exists():
        with np.load(cache) as stored:
            utterances = [stored[f"u{i}"] for i in range(len(plan))]
    else:
        if verbose:
            print(f"synthesising {len(plan)} utterances with espeak-ng (cached in {cache})", file=sys.stderr)
        with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            utterances = list(pool.map(lambda item: _features_of(item, folder), plan))
        partial = cache.with_suffix(f".{os.getpid()}.tmp.npz")
        np.savez(partial, **{f"u{i}": u for i, u in enumerate(utterances)})
        os.replace(partial, cache)
    corpus = {"voices": [v[0] for v in VOICES], "train": [[] for _ in VOICES], "test": [[] for _ in VOICES]}
    for (s, *_, is_test), u in zip(plan, utterances):
        corpus["test" if is_test else "train"][s].append(u)
    return corpus


if __name__ == "__main__":
    corpus = load_corpus()
    for s, name in enumerate(corpus["voices"]):
        train, test = corpus["train"][s], corpus["test"][s]
        print(f"{name}: {len(train)} training utterances ({sum(map(len, train))} frames), "
              f"{len(test)} test utterances ({sum(map(len, test))} frames)")
