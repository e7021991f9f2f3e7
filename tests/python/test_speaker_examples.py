"""The speaker examples: the MFCC pipeline on signals of known content, and the verification example's
equal error rates and picture."""
import re
import sys

import numpy as np
import pytest

from test_examples import ROOT, run

sys.path.insert(0, str(ROOT / "examples"))
import speech_features as sf  # noqa: E402


def test_deltas_of_a_ramp_are_its_slope_away_from_the_edges():
    ramp = np.column_stack([np.arange(20.0) * 3, -np.arange(20.0)])
    d = sf.deltas(ramp)
    np.testing.assert_allclose(d[2:-2], np.tile([3.0, -1.0], (16, 1)))
    assert abs(d[0, 0]) < 3.0  # the edge frames repeat, so the slope there is smaller


def test_mel_filters_rise_and_fall_once_in_order():
    bank = sf.mel_filterbank()
    assert bank.shape == (sf.N_MELS, sf.N_FFT // 2 + 1)
    peaks = np.argmax(bank, axis=1)
    assert np.all(np.diff(peaks) > 0) and np.all(bank.max(axis=1) > 0.5)


def test_mfcc_keeps_the_tone_and_drops_the_silence():
    rate = sf.RATE
    t = np.arange(rate) / rate
    tone = 0.3 * np.sin(2 * np.pi * 500 * t)  # 5 whole periods per hop: every full frame alike
    signal = np.concatenate([np.zeros(rate), tone, 1e-6 * np.ones(rate // 2)])
    features = sf.mfcc(signal)
    hop = int(sf.HOP * rate)
    assert features.shape[1] == 2 * sf.N_CEPS
    assert abs(len(features) - rate // hop) <= 3  # the tone's frames, give or take the frames at its edges
    steady = features[5:-5]
    np.testing.assert_allclose(steady[:, sf.N_CEPS:], 0.0, atol=1e-6)  # a steady tone has no deltas
    assert np.ptp(steady[:, :sf.N_CEPS], axis=0).max() < 1e-6


def test_verification_example_separates_speakers_and_draws_its_det_curve(tmp_path):
    out = tmp_path / "det.png"
    result = run([ROOT / "examples" / "speaker_verification.py", out], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "trials: 48 target, 240 impostor" in result.stdout, result.stdout
    rates = [float(v) for v in re.findall(r"equal error rate, [^:]+: (\d\.\d+)", result.stdout)]
    assert len(rates) == 2, result.stdout
    assert all(0.0 <= r < 0.25 for r in rates), result.stdout  # today 0.062 and 0.058; chance is 0.5
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


if __name__ == "__main__":
    pytest.main([__file__])
