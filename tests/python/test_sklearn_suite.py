"""scikit-learn's own tests of GaussianMixture, as installed (Debian's python3-sklearn ships them), run
against DiagonalGaussianMixture: the drop-in a scikit-learn user expects.

The tests are loaded from the installed modules, not copied. The adaptation is mechanical and the same
for every test: wherever a test builds a diagonal GaussianMixture, or one without a covariance_type (the
API tests), it gets DiagonalGaussianMixture under the name GaussianMixture (scikit-learn's messages name
the class: "This GaussianMixture instance is not fitted yet"). Where a test builds another covariance
type (its loops over all four, or a comparison with the diagonal one) it gets scikit-learn's own
estimator for it, so that its diagonal case runs against ours as it stands. Every test also runs against scikit-learn's estimator through
the same adapter, which shows the adaptation fails nothing.
"""
import types

import pytest
from sklearn.mixture import GaussianMixture as SklearnGaussianMixture

import kovenda_sklearn as ks

suite = pytest.importorskip("sklearn.mixture.tests.test_gaussian_mixture")
mixture_suite = pytest.importorskip("sklearn.mixture.tests.test_mixture")


class GaussianMixture(ks.DiagonalGaussianMixture):
    """DiagonalGaussianMixture under the name scikit-learn's messages give."""


# The tests left out, and why none of them concerns DiagonalGaussianMixture.
SKIPPED = {
    **dict.fromkeys(["test_suffstat_sk_full", "test_suffstat_sk_tied", "test_suffstat_sk_diag",
                     "test_gaussian_suffstat_sk_spherical", "test_compute_log_det_cholesky",
                     "test_gaussian_mixture_log_probabilities"],
                    "tests scikit-learn's private helpers alone; no estimator is built"),
    "test_gaussian_mixture_attributes": "checks that covariance_type='full' is kept: another covariance type",
    "test_gaussian_mixture_setting_best_params": "covariance_type='spherical' only: another covariance type",
}

# Tests that name covariance_type="full" for their data alone, to test the API (scores, errors before fit).
INCIDENTAL_COVARIANCE = {"test_score", "test_score_samples"}

# test_mixture.py's tests take an estimator instance; its BayesianGaussianMixture cases concern another
# estimator and are left out.
MIXTURE_TESTS = ["test_gaussian_mixture_n_iter", "test_mixture_n_components_greater_than_n_samples_error"]


def _constructor(diagonal, any_covariance):
    def make(*args, covariance_type="diag", **kwargs):
        if covariance_type == "diag" or any_covariance:
            return diagonal(*args, covariance_type="diag", **kwargs)
        return SklearnGaussianMixture(*args, covariance_type=covariance_type, **kwargs)
    return make


@pytest.fixture(params=[GaussianMixture, SklearnGaussianMixture], ids=["kovenda", "scikit-learn"], autouse=True)
def diagonal(request, monkeypatch):
    """The estimator the adapted tests get for a diagonal GaussianMixture."""
    name = getattr(request.node, "originalname", request.node.name)
    monkeypatch.setattr(suite, "GaussianMixture", _constructor(request.param, name in INCIDENTAL_COVARIANCE))
    return request.param


@pytest.fixture(params=[0, 42])
def global_random_seed(request):
    """scikit-learn's fixture of its own conftest (42 unless its environment says otherwise)."""
    return request.param


def _adapted(name, test):
    """A copy of the installed test (its code and module, its marks), skipped when SKIPPED names it."""
    copy = types.FunctionType(test.__code__, test.__globals__, name, test.__defaults__, test.__closure__)
    copy.__dict__.update(test.__dict__)
    copy.pytestmark = list(getattr(test, "pytestmark", []))
    if name in SKIPPED:
        copy.pytestmark.append(pytest.mark.skip(reason=SKIPPED[name]))
    return copy


for _name, _test in vars(suite).items():
    if _name.startswith("test_") and isinstance(_test, types.FunctionType):
        globals()[_name] = _adapted(_name, _test)


@pytest.mark.parametrize("name", MIXTURE_TESTS)
def test_mixture_module(name, diagonal):
    getattr(mixture_suite, name)(diagonal(covariance_type="diag"))


def test_every_installed_test_is_run_or_skipped_with_its_reason():
    installed = {name for name in vars(suite) if name.startswith("test_")}
    adapted = {name for name in globals() if name.startswith("test_")}
    assert installed <= adapted and set(SKIPPED) <= installed
    assert set(MIXTURE_TESTS) <= set(vars(mixture_suite))
