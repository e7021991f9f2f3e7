"""Types of kovenda_dask: kovenda_sklearn's estimators fitted over the chunks of dask arrays.

The methods that score rows give numpy arrays for numpy input, as kovenda_sklearn's do, and dask
arrays for dask input; the overloads say which.
"""
from typing import Any, overload

import dask.array as da
import numpy as np
import numpy.typing as npt

import kovenda_sklearn

__all__ = ["DiagonalGaussianMixture", "LBGQuantizer", "map_adapt", "SAMPLE_ROWS"]

SAMPLE_ROWS: int

_Array = npt.ArrayLike
_Input = da.Array | npt.ArrayLike
_Floats = npt.NDArray[np.float64]

class LBGQuantizer(kovenda_sklearn.LBGQuantizer):
    """kovenda_sklearn.LBGQuantizer fitted over the chunks of a dask array."""

    def fit(self, X: _Input, y: object = ..., *, progress: bool = ...) -> LBGQuantizer: ...  # type: ignore[override]
    def fit_predict(self, X: _Input, y: object = ..., **fit_params: Any) -> Any: ...  # type: ignore[override]
    @overload  # type: ignore[override]
    def predict(self, X: da.Array) -> da.Array: ...
    @overload
    def predict(self, X: _Array) -> npt.NDArray[np.intp]: ...
    @overload  # type: ignore[override]
    def transform(self, X: da.Array) -> da.Array: ...
    @overload
    def transform(self, X: _Array) -> _Floats: ...
    @overload  # type: ignore[override]
    def score(self, X: da.Array, y: object = ...) -> da.Array: ...
    @overload
    def score(self, X: _Array, y: object = ...) -> float: ...
    def to_sklearn(self) -> kovenda_sklearn.LBGQuantizer: ...

class DiagonalGaussianMixture(kovenda_sklearn.DiagonalGaussianMixture):
    """kovenda_sklearn.DiagonalGaussianMixture trained over the chunks of a dask array."""

    def fit(self, X: _Input, y: object = ..., *, progress: bool = ...) -> DiagonalGaussianMixture: ...  # type: ignore[override]
    def fit_predict(self, X: _Input, y: object = ..., **fit_params: Any) -> Any: ...  # type: ignore[override]
    @overload  # type: ignore[override]
    def score_samples(self, X: da.Array) -> da.Array: ...
    @overload
    def score_samples(self, X: _Array) -> _Floats: ...
    @overload  # type: ignore[override]
    def score(self, X: da.Array, y: object = ...) -> da.Array: ...
    @overload
    def score(self, X: _Array, y: object = ...) -> float: ...
    @overload  # type: ignore[override]
    def predict(self, X: da.Array) -> da.Array: ...
    @overload
    def predict(self, X: _Array) -> npt.NDArray[np.intp]: ...
    @overload  # type: ignore[override]
    def predict_proba(self, X: da.Array) -> da.Array: ...
    @overload
    def predict_proba(self, X: _Array) -> _Floats: ...
    def to_sklearn(self) -> kovenda_sklearn.DiagonalGaussianMixture: ...

def map_adapt(ubm: kovenda_sklearn.DiagonalGaussianMixture, X: _Input, relevance_factor: float = ...,
              params: str = ..., *, progress: bool = ...) -> kovenda_sklearn.DiagonalGaussianMixture: ...
