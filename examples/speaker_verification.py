"""Speaker verification with a background model and MAP-adapted speaker models, drawn as a DET curve.

    python3 examples/speaker_verification.py [OUTPUT.png]   (default: docs/speaker_verification.png)

The speech is examples/speech_features.py's (10 espeak-ng voices, 13 MFCCs and deltas). Four voices
serve as the background: a DiagonalGaussianMixture (the universal background model) is trained on the
pooled frames of their training utterances. The other six voices are enrolled: each speaker's model is
kovenda_sklearn.map_adapt of the background model on that speaker's training utterances. Every test
utterance of the six is then tried against every enrolled model: a trial's score is the mean per-frame
log-likelihood ratio of the claimed speaker's model against the background model, and a claim is
accepted when the score reaches a threshold. The equal error rate is the rate at the threshold where
false acceptances and false rejections are equally frequent. The DET curve (miss rate against false
alarm rate, on normal-deviate axes) is drawn for means adapted alone and for means, weights and
variances adapted.
"""
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.stats import norm  # noqa: E402
from sklearn.metrics import det_curve  # noqa: E402

import kovenda_sklearn as ks  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from speech_features import load_corpus  # noqa: E402

DEFAULT_OUT = Path(__file__).resolve().parent.parent / "docs" / "speaker_verification.png"
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUT
BACKGROUND = (0, 2, 6, 8)   # en+m1, en+m3, en+f1, en+f3: two male and two female voices
COMPONENTS = 32
RELEVANCE = 16.0
ADAPTATIONS = (("m", "means adapted"), ("mwv", "means, weights and variances adapted"))


def equal_error_rate(false_alarm, miss):
    """The error rate where the false alarm and miss rates cross, interpolated between the two
    thresholds that bracket the crossing (det_curve's rates fall and rise with the threshold)."""
    gap = false_alarm - miss
    i = int(np.flatnonzero(gap <= 0)[0])  # the first threshold where false alarms no longer exceed misses
    if gap[i] == 0 or i == 0:
        return float(false_alarm[i])
    t = gap[i - 1] / (gap[i - 1] - gap[i])
    return float(false_alarm[i - 1] + t * (false_alarm[i] - false_alarm[i - 1]))


def main():
    start = time.perf_counter()
    corpus = load_corpus()
    voices = corpus["voices"]
    enrolled = [s for s in range(len(voices)) if s not in BACKGROUND]
    pooled = np.vstack([u for s in BACKGROUND for u in corpus["train"][s]])
    ubm = ks.DiagonalGaussianMixture(COMPONENTS, random_state=0).fit(pooled)
    print(f"background model: {ubm.n_components_} components on {len(pooled)} frames of "
          f"{', '.join(voices[s] for s in BACKGROUND)} ({ubm.n_iter_} EM iterations)")
    print(f"enrolled: {', '.join(voices[s] for s in enrolled)}, "
          f"{len(corpus['train'][enrolled[0]])} utterances each, relevance factor {RELEVANCE:g}")

    trials = [(claimed, s, u) for s in enrolled for u in corpus["test"][s] for claimed in enrolled]
    is_target = np.array([claimed == s for claimed, s, _ in trials])
    background_scores = {id(u): ubm.score_samples(u) for s in enrolled for u in corpus["test"][s]}
    print(f"trials: {is_target.sum()} target, {(~is_target).sum()} impostor")

    fig, ax = plt.subplots(figsize=(5.5, 5.5))
    for params, label in ADAPTATIONS:
        models = {s: ks.map_adapt(ubm, np.vstack(corpus["train"][s]), relevance_factor=RELEVANCE, params=params)
                  for s in enrolled}
        scores = np.array([np.mean(models[claimed].score_samples(u) - background_scores[id(u)])
                           for claimed, _, u in trials])
        false_alarm, miss, _ = det_curve(is_target, scores)
        eer = equal_error_rate(false_alarm, miss)
        print(f"equal error rate, {label}: {eer:.3f}")
        ax.plot(norm.ppf(np.clip(false_alarm, 1e-3, 1 - 1e-3)), norm.ppf(np.clip(miss, 1e-3, 1 - 1e-3)),
                drawstyle="steps-post", label=f"{label} (EER {100 * eer:.1f}%)")
    ticks = np.array([0.001, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95])
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_ticks(norm.ppf(ticks))
        axis.set_ticklabels([f"{100 * t:g}%" for t in ticks])
    ax.set_xlim(norm.ppf([0.0009, 0.96]))
    ax.set_ylim(norm.ppf([0.0009, 0.96]))
    ax.plot(norm.ppf([0.0009, 0.96]), norm.ppf([0.0009, 0.96]), color="0.8", lw=0.8, zorder=0)
    ax.set_xlabel("false alarm rate")
    ax.set_ylabel("miss rate")
    ax.set_title(f"Speaker verification: {len(enrolled)} speakers, {COMPONENTS}-component background model",
                 fontsize=9)
    ax.grid(True, color="0.9")
    ax.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    OUT.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(OUT, dpi=110)
    print(f"DET curve written to {OUT} ({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main()
