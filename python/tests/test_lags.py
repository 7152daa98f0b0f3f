"""The transfer-function files of --lags: the reader's axes on a hand-made
file, the lags and light curves against known answers, and a run of the
real program (VELMOR_EXE) whose thin shell lags by its light-crossing
time and whose delay bins add up to its result files."""

import os

import numpy as np
import pytest
from astropy.io import fits

from velmor import read_results
from velmor.lags import (centroid_lag, light_curves, mean_lag, plot_transfer, plot_velocity_delay,
                         read_lags, velocity_delay)

EXE = os.environ.get("VELMOR_EXE")
needs_exe = pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")


def write_lags(path, stokes, errors=None, start=0.0, width=1.0, bands=None):
    """A file in the program's layout: stokes [direction, 4, band, delay], per bin."""
    stokes = np.asarray(stokes, dtype=float)
    cells, _, planes, bins = stokes.shape
    errors = np.zeros_like(stokes) if errors is None else np.asarray(errors, dtype=float)
    bands = bands or [(4000.0 + p, 8000.0) for p in range(planes)]
    header = fits.Header()
    header["CTYPE1"], header["CUNIT1"] = "DELAY", "d"
    header["CRPIX1"], header["CRVAL1"], header["CDELT1"] = 1.0, start + 0.5 * width, width
    for c in range(cells):
        header[f"INCL{c + 1}"] = 10.0 * (c + 1)
        header[f"AZIM{c + 1}"] = 180.0
    hdus = [fits.PrimaryHDU(), fits.ImageHDU(stokes, header=header, name="LAGS"),
            fits.ImageHDU(errors, header=header, name="LAGS_ERR")]
    hdus.append(fits.BinTableHDU.from_columns(
        [fits.Column(name="LOW", format="1D", array=[b[0] for b in bands]),
         fits.Column(name="HIGH", format="1D", array=[b[1] for b in bands])], name="BANDS"))
    hdus.append(fits.BinTableHDU.from_columns(
        [fits.Column(name=f"{s}OUT", format=f"{planes}D", array=np.zeros((cells, planes)))
         for s in "IQUV"], name="OUTSIDE"))
    fits.HDUList(hdus).writeto(path)
    return path


def test_reader_axes_and_transfer_per_day(tmp_path):
    stokes = np.zeros((2, 4, 1, 5))
    stokes[1, 0, 0] = [1, 2, 3, 4, 5]
    stokes[1, 1, 0] = [0, 0, 3, 0, 0]
    stokes[1, 2, 0] = [0, 0, 4, 0, 0]
    errors = np.full_like(stokes, 0.5)
    lags = read_lags(write_lags(tmp_path / "x_lags.fits", stokes, errors, start=-2.0, width=2.0))
    assert np.allclose(lags.edges, [-2, 0, 2, 4, 6, 8])
    assert np.allclose(lags.delays, [-1, 1, 3, 5, 7])
    assert lags.inclination.tolist() == [10, 20]
    t = lags.transfer("binned", 1)
    assert np.allclose(t["I"], np.array([1, 2, 3, 4, 5]) / 2)  # per day
    assert t["P"][2] == pytest.approx(2.5)  # sqrt(3^2 + 4^2) / 2
    # Delta method: sqrt((3 * 0.5)^2 + (4 * 0.5)^2) / 5 / 2.
    assert t["sP"][2] == pytest.approx(0.25)
    assert "peel" not in lags.sets


def test_mean_and_centroid_lags_with_errors(tmp_path):
    """A top hat on [4, 10) d with a low foot: the mean over everything, the
    centroid of the top only; the errors match the spread of the lags of
    files perturbed by them."""
    psi = np.array([0.1, 0.1, 1, 1, 1, 0.1, 0, 0, 0, 0])
    stokes = np.zeros((1, 4, 1, 10))
    stokes[0, 0, 0] = psi
    sigma = 0.02 * np.ones(10)
    errors = np.zeros_like(stokes)
    errors[0, 0, 0] = sigma
    lags = read_lags(write_lags(tmp_path / "a_lags.fits", stokes, errors, width=2.0))
    mean, error = mean_lag(lags)
    assert mean == pytest.approx((0.1 * 1 + 0.1 * 3 + 5 + 7 + 9 + 0.1 * 11) / 3.3)
    centroid, cerror = centroid_lag(lags)
    assert centroid == pytest.approx(7)
    rng = np.random.default_rng(1)
    means, centroids = [], []
    for _ in range(2000):
        lags.sets["binned"].stokes[0, 0, 0] = psi + rng.normal(0, sigma)
        means.append(mean_lag(lags)[0])
        centroids.append(centroid_lag(lags, fraction=0.5)[0])
    # 2000 draws know a spread to 1.6 %.
    assert np.std(means) == pytest.approx(error, rel=0.08)
    assert np.std(centroids) == pytest.approx(cerror, rel=0.08)


def test_light_curves_shift_and_turn(tmp_path):
    """Two delays, 2 d polarised at 0 deg (Q) and 6 d at 45 deg (U): a step
    in the continuum arrives in I at both delays and turns the angle from 0
    to the angle of the sum."""
    stokes = np.zeros((1, 4, 1, 8))
    stokes[0, 0, 0, 2] = 1.0
    stokes[0, 1, 0, 2] = 0.5
    stokes[0, 0, 0, 6] = 1.0
    stokes[0, 2, 0, 6] = 0.5
    lags = read_lags(write_lags(tmp_path / "l_lags.fits", stokes, width=1.0))
    t = np.arange(-10.0, 30.0, 0.25)
    step = (t >= 0).astype(float)
    c = light_curves(lags, t, step)
    # Delay bin centres 2.5 and 6.5 d.
    assert np.allclose(c["I"], (t >= 2.5).astype(float) + (t >= 6.5))
    assert np.allclose(c["Q"], 0.5 * (t >= 2.5))
    assert np.allclose(c["U"], 0.5 * (t >= 6.5))
    between = (t >= 3) & (t < 6.5)
    assert np.allclose(c["angle"][between], 0)
    assert np.allclose(c["angle"][t >= 7], 22.5)


def test_velocity_axis_of_a_line(tmp_path):
    bands = [(6500.0, 6600.0), (6500.0, 6550.0), (6550.0, 6600.0)]
    stokes = np.zeros((1, 4, 3, 4))
    stokes[0, 0, 2, 1] = 3.0
    lags = read_lags(write_lags(tmp_path / "v_lags.fits", stokes, width=0.5, bands=bands))
    v, psi, _ = velocity_delay(lags, 6550.0)
    assert v == pytest.approx(299792.0 * (np.array([6525, 6575]) / 6550 - 1))
    assert psi.shape == (2, 4)
    assert psi[1, 1] == pytest.approx(6.0)
    fig = plot_velocity_delay(lags, 6550.0, velocities=(0, 2000), first=1)
    assert fig.axes[0].collections[0].get_array().size == 3  # one band, three delay bins
    plot_transfer(lags, band=2, quantities=("I", "P"), log=True)


@needs_exe
def test_run_of_a_thin_shell(tmp_path):
    """An electron shell of radius 0.01 pc (11.9 light days) around a point
    flash: by symmetry the mean lag of the scattered light is R / c, within
    five of its errors (the phase function is symmetric in mu); the bins and
    the outside light add up to the result files; peel-off and direct sets
    come with --peel-off, the direct light all at delay 0, below the range."""
    import subprocess

    (tmp_path / "input.par").write_text(
        "PhotonNum 200000\nThetaViewAng 2\nPhiViewAng 2\nSpectRes 2\nLambdaMin 5000\n"
        "LambdaMax 6000\nContSource 0 0 0 1 0\nPlaneSym no\n"
        "Double-cone 0.0099 0.01 90 electrons 2e8 0\nOutputFile sh 1\nend\n")
    # From 0.001 d: the direct light, at delay 0, lies below the range.
    r = subprocess.run([EXE, "--seed", "3", "--peel-off", "--lags", "24", "--lag-range",
                        "0.001,48.001"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lags = read_lags(tmp_path / "sh1_lags.fits")
    assert set(lags.sets) == {"binned", "peel", "direct"}
    assert lags.width == pytest.approx(2.0)
    results = read_results(tmp_path / "sh1")
    n, sr = lags.header["NPACKETS"], lags.header["CELLSR"]
    binned = lags.sets["binned"]
    for d in range(4):
        total = (binned.stokes[d, 0, 0].sum() + binned.outside[d, 0, 0]) * n * sr
        assert total == pytest.approx(results.stokes[0].reshape(4, -1)[d].sum(), rel=1e-5)
    direct = lags.sets["direct"]
    assert np.all(direct.stokes == 0)
    assert np.all(direct.outside[:, 0, 0] > 0)
    # The outgoing path crosses the shell twice for mu < 0: a few per cent
    # more attenuation there moves the mean by a few tenths of a day.
    expected = 0.00995 * lags.header["DAYSPC"]
    for set_ in ("binned", "peel"):
        for d in range(4):
            mean, error = mean_lag(lags, set_, d)
            assert abs(mean - expected) < 5 * error + 0.5, (set_, d, mean, error)
