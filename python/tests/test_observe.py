"""Tools to compare with observations: rebinning, line-spread functions,
filters, per-batch errors, debiased p, angle ranges, rotation to an
observed axis."""

import dataclasses
import shutil

import numpy as np
import pytest
from astropy.io import fits

import velmor
from conftest import DATA, grid_results
from velmor import observe, uncertainty
from velmor.derived import flux, linear_polarisation, polarisation_angle, stokes_fractions
from test_end_to_end import EXE, needs_exe

SHAPE = (2, 1, 24)          # polar, azimuth, wavelength bins
PACKETS, CHUNKS, GROUPS = 24000, 240, 32


def synthetic_run(seed, shared=False):
    """A run made in Python: PACKETS packets in CHUNKS chunks, each landing
    in one cell and bin (the binned set) or, with ``shared``, an event
    whose light goes into every bin at once with a common random strength
    (as peel-off does), with the covariances of the error files (batch
    means over chunks) and per-batch sums of GROUPS groups (chunk k in
    group k mod GROUPS)."""
    rng = np.random.default_rng(seed)
    n_cells, n_bins = SHAPE[0] * SHAPE[1], SHAPE[2]
    per_chunk = PACKETS // CHUNKS
    chunk_sums = np.zeros((CHUNKS, 4, n_cells, n_bins))
    profile = 1 + 0.5 * np.sin(np.arange(n_bins) / 3)
    slope = np.linspace(-1, 1, n_bins)
    for k in range(CHUNKS):
        q, u = rng.uniform(-0.3, 0.7, per_chunk), rng.uniform(-0.5, 0.5, per_chunk)
        cell = rng.integers(0, n_cells, per_chunk)
        if shared:
            # a strength and a tilt of the spectrum per event
            strength, tilt = rng.exponential(1.0, per_chunk), rng.normal(0, 0.5, per_chunk)
            for s, factor in enumerate((1, q, u, 0 * q)):
                flat = np.bincount(cell, strength * factor, minlength=n_cells)
                tilted = np.bincount(cell, strength * factor * tilt, minlength=n_cells)
                chunk_sums[k, s] = (flat[:, None] * profile + tilted[:, None] * slope) / n_bins
        else:
            where = rng.integers(0, n_bins, per_chunk)
            for s, value in enumerate((np.ones(per_chunk), q, u, 0 * q)):
                np.add.at(chunk_sums[k, s], (cell, where), value)
    n_k = np.full(CHUNKS, per_chunk, dtype=float)
    shaped = lambda a: a.reshape(a.shape[:-2] + SHAPE)
    stokes = shaped(chunk_sums.sum(axis=0))
    cov = shaped(uncertainty.batch_covariance(chunk_sums, n_k))
    groups = np.stack([chunk_sums[g::GROUPS].sum(axis=0) for g in range(GROUPS)])
    base = grid_results(SHAPE, *stokes, lambda_edges=np.linspace(4000, 6400, SHAPE[2] + 1))
    return dataclasses.replace(
        base, params=dict(base.params, photons_sampled=PACKETS), cov=cov,
        chunks=np.full(SHAPE, CHUNKS), batches=shaped(groups),
        batch_photons=np.array([chunk_sums[g::GROUPS].shape[0] * per_chunk
                                for g in range(GROUPS)], dtype=float),
        kind="peel" if shared else "binned", prefix="synthetic")


def chi2_between_replicates(make, quantity, pairs=20):
    """Mean of (a - b)^2 / (sa^2 + sb^2) over pairs of independent
    replicates and every bin: 1 when the errors are right."""
    ratios = []
    for r in range(pairs):
        (a, sa), (b, sb) = (quantity(make(seed)) for seed in (2 * r, 2 * r + 1))
        ratios.append(((a - b) ** 2 / (sa ** 2 + sb ** 2)).ravel())
    return np.concatenate(ratios)


# Each case combines bins; the spread between 20 pairs of replicates must
# match the propagated errors. With M independent ratios the mean has a
# standard deviation of about sqrt(2 / M): 0.03 to 0.16 for the 80 to 1920
# ratios here, more where the ratios of one replicate are correlated (the
# shared light: in effect 40 ratios, 0.22), and the errors' own
# uncertainty (240 chunks, or 32 groups: 1/sqrt(2 * 31) = 13 % in sigma)
# widens it: the bounds lie about 4 of those out.
COMBINATIONS = [
    ("rebin-binned", False, lambda r: r.rebin(factor=4), 0.6, 1.4),
    ("edges-binned", False, lambda r: r.rebin(edges=[4000, 4500, 5600, 6400]), 0.5, 1.6),
    ("band-binned", False, lambda r: r.band([4200, 5000, 6000], [0, 1, 0.3]), 0.4, 1.8),
    ("lsf-binned", False, lambda r: r.convolve(fwhm=300), 0.6, 1.4),
    ("sum-peel-batches", True, lambda r: r.sum_wavelength(4500, 6000), 0.4, 1.9),
    ("lsf-then-rebin-peel", True, lambda r: r.convolve(resolution=20).rebin(factor=6), 0.4, 1.9),
]


@pytest.mark.parametrize("name, shared, combine, low, high", COMBINATIONS,
                         ids=[c[0] for c in COMBINATIONS])
def test_errors_of_combined_bins_match_the_spread(name, shared, combine, low, high):
    def quantity(run):
        combined = combine(run)
        (q, q_err), _, _ = stokes_fractions(combined)
        f, f_err = flux(combined)
        return np.concatenate([f.ravel(), q.ravel()]), np.concatenate([f_err.ravel(),
                                                                       q_err.ravel()])
    chi2 = chi2_between_replicates(lambda seed: synthetic_run(seed, shared), quantity)
    assert np.isfinite(chi2).all()
    assert low < chi2.mean() < high, chi2.mean()


def test_shared_light_needs_the_batches():
    run = synthetic_run(1, shared=True)
    with pytest.warns(uncertainty.PeelOffCombinationWarning, match="_batches.fits"):
        blind = dataclasses.replace(run, batches=None).sum_wavelength()
    assert np.isnan(blind.cov).all()
    # What the independent-bin formula would claim is far too small for
    # light that every bin shares: the batches' spread is what holds.
    summed = run.sum_wavelength()
    naive = dataclasses.replace(run, bins_independent=True).sum_wavelength()
    assert (summed.cov[0, 0] > 5 * naive.cov[0, 0]).all()
    # The batch means' formula itself, against numpy's variance of the
    # group totals (equal groups: K times the sample variance).
    equal = dataclasses.replace(run, batches=run.batches[:16], batch_photons=run.batch_photons[:16])
    totals = equal.batches[:, 0].sum(axis=-1)[..., 0]
    np.testing.assert_allclose(equal.sum_wavelength().cov[0, 0, :, 0, 0],
                               16 * np.var(totals, axis=0, ddof=1), rtol=1e-12)


def test_rebin_is_the_sum_of_whole_bins():
    run = synthetic_run(3)
    rebinned = run.rebin(edges=[4000, 4500, 6400])
    np.testing.assert_allclose(rebinned.lambda_edges, [4000, 4500, 6400])
    direct = run.sum_wavelength(4000, 4500)
    np.testing.assert_allclose(rebinned.stokes[..., :1], direct.stokes)
    np.testing.assert_allclose(rebinned.cov[..., :1], direct.cov)
    assert rebinned.independent_bins
    by_factor = run.rebin(factor=5)       # 24 bins: 5, 5, 5, 5 and the last 4
    np.testing.assert_allclose(np.diff(by_factor.lambda_edges), [500] * 4 + [400])
    np.testing.assert_allclose(by_factor.I.sum(axis=-1), run.I.sum(axis=-1))
    for bad, message in [(dict(edges=[4000, 4550]), "edge 4550 Angstrom is no edge"),
                         (dict(edges=[4500, 4000]), "two increasing"),
                         (dict(factor=0), "factor must be an integer"),
                         (dict(), "edges or factor")]:
        with pytest.raises(ValueError, match=message):
            run.rebin(**bad)


def test_lsf_against_numpy():
    edges = np.linspace(4000, 6000, 101)           # 20 Angstrom bins
    sums = np.random.default_rng(5).uniform(1, 2, 100)
    kernel = np.array([0.1, 0.5, 0.3, 0.1, 0.0])   # lopsided: pins the direction
    matrix = observe.lsf_matrix(edges, kernel=kernel)
    np.testing.assert_allclose((matrix @ sums)[2:-2], np.convolve(sums, kernel, "same")[2:-2],
                               rtol=1e-12)
    # A Gaussian integrated over the bins: a fine numerical convolution.
    fwhm = 70.0
    fine = np.arange(4000, 6000, 0.01) + 0.005       # midpoints: exact on the steps
    step = sums[np.searchsorted(edges, fine, "right") - 1]
    sigma = fwhm / (2 * np.sqrt(2 * np.log(2)))
    centres = 0.5 * (edges[:-1] + edges[1:])
    matrix = observe.lsf_matrix(edges, fwhm=fwhm)
    for o in (1, 30, 50, 70):       # bin 1: the kernel cut at the range's end
        g = np.exp(-0.5 * ((fine - centres[o]) / sigma) ** 2)
        assert matrix[o] @ sums == pytest.approx((g * step).sum() / g.sum(), rel=1e-6)
    # R: the response to one bin has the variance sigma^2 + width^2 / 12,
    # with sigma from lambda / R at the bin.
    response = observe.lsf_matrix(edges, resolution=100)[:, 50]
    mean = response @ centres / response.sum()
    variance = response @ (centres - mean) ** 2 / response.sum()
    expected = (centres[50] / 100 / (2 * np.sqrt(2 * np.log(2)))) ** 2 + 20 ** 2 / 12
    assert variance == pytest.approx(expected, rel=0.02)
    for bad in (dict(), dict(fwhm=1, resolution=2), dict(kernel=[1, 1]), dict(fwhm=-1)):
        with pytest.raises(ValueError):
            observe.lsf_matrix(edges, **bad)


def test_band_against_numerical_integration():
    run = synthetic_run(4)
    edges = run.lambda_edges
    # A top hat on whole bins with energy weights is the band sum.
    hat = run.band([4500 - 1e-9, 4500, 5500, 5500 + 1e-9], [0, 1, 1, 0], weighting="energy")
    total = run.sum_wavelength(4500, 5500)
    np.testing.assert_allclose(hat.stokes, total.stokes, rtol=1e-6)
    np.testing.assert_allclose(flux(hat)[0], flux(total)[0], rtol=1e-6)
    # A triangle, photon weights: <F> = int F T lambda / int T lambda on a fine grid.
    x, t = np.array([4300, 5100, 6100]), np.array([0.0, 1.0, 0.0])
    filtered = run.band(x, t)
    fine = np.arange(4000, 6400, 0.01) + 0.005
    f_lambda = flux(run)[0][0, 0]
    step = f_lambda[np.searchsorted(edges, fine, "right") - 1]
    weight = np.interp(fine, x, t, left=0, right=0) * fine
    assert flux(filtered)[0][0, 0, 0] == pytest.approx((step * weight).sum() / weight.sum(),
                                                       rel=1e-6)
    assert filtered.lambda_centres[0] == pytest.approx((weight * fine).sum() / weight.sum(),
                                                       rel=1e-6)
    for bad, message in [(([3000, 5000], [1, 1]), "beyond the run's"),
                         (([5000, 4000], [1, 1]), "increasing"),
                         (([4500, 5000], [0, 0]), "not all zero")]:
        with pytest.raises(ValueError, match=message):
            run.band(*bad)


# Rice-distributed measurements: q and u normal around (p0, 0) with
# sigma = 1. Within each estimator's stated range its mean lies within its
# stated bias of p0, give or take 4 standard errors of the mean; outside
# it, the bias shows.
@pytest.mark.parametrize("estimator, p0, bias_bound", [
    ("wardle-kronberg", 1.5, 0.03), ("wardle-kronberg", 2.0, 0.03),
    ("wardle-kronberg", 4.0, 0.03), ("mas", 2.0, 0.06), ("mas", 3.0, 0.06),
    ("mas", 6.0, 0.06),
])
def test_debiased_p_on_rice_distributed_data(estimator, p0, bias_bound):
    rng = np.random.default_rng(int(10 * p0))
    n = 200000
    p = np.hypot(rng.normal(p0, 1, n), rng.normal(0, 1, n))
    estimate = velmor.debias(p, np.ones(n), estimator)
    standard_error = estimate.std() / np.sqrt(n)
    assert abs(estimate.mean() - p0) < bias_bound + 4 * standard_error
    naive_bias = p.mean() - p0
    assert naive_bias > 0.5 / p0 * 0.9 - 4 * p.std() / np.sqrt(n)   # ~ sigma^2 / (2 p0)
    assert estimator in velmor.ESTIMATORS


def test_debiasing_outside_its_range_still_leaves_a_bias():
    rng = np.random.default_rng(0)
    p = np.hypot(rng.normal(0, 1, 100000), rng.normal(0, 1, 100000))
    assert velmor.debias(p, 1.0, "wardle-kronberg").mean() > 0.7     # p0 = 0
    with pytest.raises(ValueError, match="unknown estimator"):
        velmor.debias(p, 1.0, "ml")


def test_debiased_polarisation_of_results():
    run = synthetic_run(6)
    p0, error, snr = velmor.debiased_polarisation(run)
    p, p_err = linear_polarisation(run)
    np.testing.assert_array_equal(error, p_err)
    np.testing.assert_allclose(p0, np.where(p > p_err, np.sqrt(np.maximum(p**2 - p_err**2, 0)),
                                            0.0))
    np.testing.assert_allclose(snr, p / p_err)


def test_angles_on_a_chosen_range_and_continuous():
    run = grid_results((1, 1, 5), 1.0, Q=np.cos(np.radians(2 * np.array([10, 80, 100, 170, 185]))),
                       U=np.sin(np.radians(2 * np.array([10, 80, 100, 170, 185]))))
    default, _ = polarisation_angle(run)
    zero, _ = polarisation_angle(run, start=0)
    np.testing.assert_allclose(zero[0, 0], [10, 80, 100, 170, 5], atol=1e-9)
    assert default.min() >= -90 and default.max() <= 90
    np.testing.assert_allclose(np.mod(default - zero, 180) % 180, 0, atol=1e-9)
    np.testing.assert_allclose(velmor.continuous_angle([170, 178, 3, 9, np.nan, 20]),
                               [170, 178, 183, 189, np.nan, 200], atol=1e-9)
    np.testing.assert_allclose(velmor.continuous_angle([-5, 2]), [175, 182], atol=1e-9)
    np.testing.assert_allclose(observe.angle_range([-90, 90, 270], -30), [90, 90, 90])


def test_rotation_to_an_observed_axis():
    run = synthetic_run(7).in_convention("IAU")
    turned = run.rotated(30)
    assert turned.axis_pa == 30 and turned.convention == "IAU"
    before, after = polarisation_angle(run, start=0), polarisation_angle(turned, start=0)
    np.testing.assert_allclose(observe.angle_range(before[0] + 30), after[0], atol=1e-9)
    np.testing.assert_allclose(before[1], after[1], rtol=1e-9)     # the angle's error
    for a, b in zip(linear_polarisation(run), linear_polarisation(turned)):
        np.testing.assert_allclose(a, b, rtol=1e-9)
    back = turned.rotated(-30)
    np.testing.assert_allclose(back.stokes, run.stokes, atol=1e-9)
    np.testing.assert_allclose(back.cov[:3, :3], run.cov[:3, :3], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(back.batches, run.batches, atol=1e-9)
    with pytest.raises(ValueError, match="rotated to an observed axis"):
        turned.in_convention("velmor")
    # Read from error files, which hold no Q-V and U-V covariances: the
    # errors of p and of the angle do not need them and stay known.
    cov = run.cov.copy()
    cov[[1, 2, 3, 3], [3, 3, 1, 2]] = np.nan
    partial = dataclasses.replace(run, cov=cov, batches=None).rotated(30)
    for a, b in zip(polarisation_angle(partial), polarisation_angle(turned)):
        np.testing.assert_allclose(a, b, rtol=1e-9)
    assert np.isnan(partial.cov[1, 3]).all() and np.isfinite(partial.cov[:3, :3]).all()
    # The files' own frame goes to the IAU one first: the same sky.
    np.testing.assert_allclose(synthetic_run(7).rotated(30).stokes, turned.stokes)


def test_batch_file_is_read_with_its_set(tmp_path):
    for path in DATA.glob("shapes1?.vel"):
        shutil.copy(path, tmp_path)
    run = velmor.read_results(tmp_path / "shapes1")
    assert run.batches is None
    n_theta, n_phi, n_lambda = run.I.shape
    groups = 4
    rng = np.random.default_rng(1)
    data = rng.uniform(0, 1, (groups, n_theta * n_phi, 4, n_lambda))
    photons = np.full(groups, run.params["photons_sampled"] // groups)
    photons[-1] += run.params["photons_sampled"] - photons.sum()

    def write(sampled=run.params["photons_sampled"], extension="BINNED"):
        primary = fits.PrimaryHDU()
        primary.header["NSAMPLED"] = sampled
        primary.header["NBATCH"] = groups
        table = fits.BinTableHDU.from_columns([
            fits.Column(name="NPHOTONS", format="K", array=photons),
            fits.Column(name="NCHUNKS", format="K", array=np.ones(groups, dtype=int))],
            name="BATCHES")
        fits.HDUList([primary, fits.ImageHDU(data, name=extension), table]).writeto(
            tmp_path / "shapes1_batches.fits", overwrite=True)

    write()
    run = velmor.read_results(tmp_path / "shapes1")
    assert run.batches.shape == (groups, 4, n_theta, n_phi, n_lambda)
    t, f, lam, s = n_theta - 1, n_phi - 1, n_lambda // 2, 2
    assert run.batches[1, s, t, f, lam] == data[1, t * n_phi + f, s, lam]
    np.testing.assert_array_equal(run.batch_photons, photons)
    write(extension="PEEL")          # only the peel-off set's: not the binned one's
    assert velmor.read_results(tmp_path / "shapes1").batches is None
    write(sampled=7)
    with pytest.warns(uncertainty.ErrorBoundWarning, match="per-batch sums are ignored"):
        assert velmor.read_results(tmp_path / "shapes1").batches is None


def test_groups_without_chunks_count_for_nothing():
    # A run of fewer chunks than groups leaves groups of no packets.
    run = synthetic_run(3, shared=True)
    empty = np.zeros((8,) + run.batches.shape[1:])
    padded = uncertainty.batch_covariance(np.concatenate([run.batches, empty]),
                                          np.concatenate([run.batch_photons, np.zeros(8)]))
    np.testing.assert_allclose(padded, uncertainty.batch_covariance(run.batches,
                                                                    run.batch_photons))
    alone = uncertainty.batch_covariance(np.concatenate([run.batches[:1], empty]),
                                         np.concatenate([run.batch_photons[:1], np.zeros(8)]))
    assert np.isnan(alone).all()


@needs_exe
def test_batch_file_of_a_real_run_gives_the_errors_of_combined_peel_off_bins(tmp_path):
    # Single bins both ways: from the error files' chunk moments and from 16
    # batch groups of the same run. Each group variance has 15 degrees of
    # freedom (relative spread 0.37), so the mean ratio over the cells stays
    # well inside [0.5, 2] even if the cells' estimates moved together.
    model = {"SpectRes": 6, "ThetaViewAng": 3, "LambdaMin": 5000, "LambdaMax": 7000,
             "ContSource": velmor.ContSource(0, 0, 0, 1, 0), "OutputFile": ("bt", 1),
             "clouds": [velmor.Sphere(0.2, 0, 0, 0.5, "electrons", 5e5, 300)]}
    run = velmor.run(model, 48000, seed=3, chunk=1000, peel_off=True, batches=16,
                     workdir=tmp_path / "b", executable=EXE)
    peel = run.peel
    assert peel.batches is not None and peel.batch_photons.sum() == 48000
    summed = peel.sum_wavelength()
    assert np.isfinite(summed.cov[0, 0]).all()
    grouped = uncertainty.batch_covariance(peel.batches, peel.batch_photons)
    ratio = np.mean(grouped[0, 0] / peel.cov[0, 0])
    assert 0.5 < ratio < 2, ratio
    assert np.all(grouped[0, 0] != peel.cov[0, 0])
