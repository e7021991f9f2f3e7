import pytest

import kovenda

from helpers import blobs


@pytest.fixture
def lbg():
    return kovenda.TLindeBuzoGray()


@pytest.fixture
def gm():
    return kovenda.TGaussianMixture()


@pytest.fixture(scope="session")
def two_blobs():
    """60 rows in two well separated 2-D blobs around (0, 0) and (10, 10): (rows, [blob0, blob1])."""
    return blobs()
