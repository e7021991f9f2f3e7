"""Builds an 8-centroid codebook of the wine data by LBG splitting and prints it."""
import math

import kovenda

from wine import load_wine, standardise

rows, labels = load_wine()
data = standardise(rows)

codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(data, 8)
print(f"LBG codebook of {len(data)} wine samples, {len(data[0])} standardised features")
print(f"built: {codebook.Flag}, clusters: {codebook.Cls}")
print(" cluster  weight  first three centroid coordinates      first three standard deviations")
for c in range(codebook.Cls):
    weight = math.exp(codebook.lnGaussPrb[c])
    mean = " ".join(f"{v:+.3f}" for v in codebook.Mean[c][:3])
    sd = " ".join(f"{v:.3f}" for v in codebook.Var[c][:3])
    print(f" {c:7d}  {weight:6.3f}  {mean:36s}  {sd}")
