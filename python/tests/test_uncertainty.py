import dataclasses
import pathlib

import numpy as np
import pytest

from conftest import DATA
from velmor import (circular_polarisation, flux, linear_polarisation, polarisation_angle,
                    read_results, stokes_fractions)
from velmor.uncertainty import ERROR_FILES, ErrorBoundWarning


def write_error_files(prefix, values, photons=None):
    """Error files beside the result files of ``prefix``, in their layout:
    ``values`` maps each suffix of ERROR_FILES to a [polar, azimuth, bin]
    array. ``photons`` changes the echoed count, as a stale save would."""
    lines = pathlib.Path(f"{prefix}I.vel").read_text().split("\n")
    stem = lines[0].split()[0][:-1]
    echo = lines[2].split(" ")
    if photons is not None:
        echo[0] = str(photons)
    for suffix, array in values.items():
        name = suffix[:suffix.index(".")]
        text = [lines[0].replace(stem + "I ", stem + name + " ", 1), "", " ".join(echo),
                "", "*****", ""]
        for band in array:
            text += ["".join(f"{v:g} " for v in row) for row in band] + [""]
        pathlib.Path(f"{prefix}{suffix}").write_text("\n".join(text) + "\n")


def shapes_errors(shape):
    """Error files for the shapes1 fixture: every bin with the same values."""
    const = dict(zip([s for s, _ in ERROR_FILES], [4.0, 0.05, 0.02, 0.01, 3.0, -2.0, 0.5,
                                                   0.25, 30]))
    return {suffix: np.full(shape, value) for suffix, value in const.items()}


@pytest.fixture
def with_errors(copy_run):
    prefix = copy_run("shapes1")
    write_error_files(prefix, shapes_errors((3, 2, 2)))
    return prefix


def test_reads_error_files_and_rebuilds_the_covariances(with_errors):
    r = read_results(with_errors)
    assert r.has_error_files
    assert r.chunks.dtype.kind == "i" and (r.chunks == 30).all()
    assert r.cov.shape == (4, 4, 3, 2, 2)
    np.testing.assert_allclose(r.cov[0, 0], 16)
    np.testing.assert_allclose(r.cov[[0, 0, 0, 1], [1, 2, 3, 2]],
                               np.broadcast_to([[[[3]]], [[[-2]]], [[[0.5]]], [[[0.25]]]],
                                               (4, 3, 2, 2)))
    assert np.isnan(r.cov[1, 3]).all() and np.isnan(r.cov[3, 2]).all()
    # The fraction errors computed back from the covariances are the files' own.
    full = r.I > 0
    for (_, error), expected in zip(stokes_fractions(r), (0.05, 0.02, 0.01)):
        np.testing.assert_allclose(error[full], expected)
        assert np.isnan(error[~full]).all()


def test_hand_computed_errors_of_one_cell(with_errors):
    # Cell [0, 0, 0]: I 100, Q -30, U 40, V 5; sigma_I 4, sigma_q 0.05,
    # sigma_u 0.02, Cov(I, Q) 3, Cov(I, U) -2, Cov(Q, U) 0.25.
    r = read_results(with_errors)
    q, u = -0.3, 0.4
    var_q, var_u = 0.05 ** 2, 0.02 ** 2
    cov_qu = (0.25 - q * -2 - u * 3 + q * u * 16) / 100 ** 2
    p = 0.5
    f, f_err = flux(r)
    assert f_err[0, 0, 0] / f[0, 0, 0] == pytest.approx(4 / 100)
    p_value, p_err = (a[0, 0, 0] for a in linear_polarisation(r))
    chi, chi_err = (a[0, 0, 0] for a in polarisation_angle(r))
    assert p_value == pytest.approx(p)
    assert p_err == pytest.approx(np.sqrt(q * q * var_q + u * u * var_u + 2 * q * u * cov_qu) / p)
    assert chi == pytest.approx(63.434949)
    assert chi_err == pytest.approx(np.degrees(np.sqrt(
        q * q * var_u + u * u * var_q - 2 * q * u * cov_qu) / (2 * p * p)))
    assert circular_polarisation(r)[1][0, 0, 0] == pytest.approx(0.01)


def population(shape, photons, seed=5):
    """Sums and covariances of a made-up run with known moments.

    Each of N packets lands in one bin c (probability pi_c) and carries
    s = (1, q, u, v) with mean m_c and covariance Sigma_c there, so that
    E[x_c x_c^T] = pi_c (m m^T + Sigma) and Cov(S_c) = N (E[x x^T] - pi_c^2 m m^T).
    """
    rng = np.random.default_rng(seed)
    cells = int(np.prod(shape))
    pi = rng.dirichlet(np.ones(cells)).reshape(shape)
    m = np.concatenate([np.ones((1,) + shape), rng.uniform(-0.5, 0.5, (3,) + shape)])
    a = rng.normal(0, 0.2, (3, 3) + shape)
    sigma = np.zeros((4, 4) + shape)
    sigma[1:, 1:] = np.einsum("ik...,jk...->ij...", a, a)
    second = pi * (m[:, None] * m[None, :] + sigma)    # E[x x^T] per bin
    mean = pi * m                                       # E[x] per bin
    return second, mean


def combined_population(second, mean, photons, groups):
    """The sums and covariance of the bins combined as ``groups`` says: for
    each output bin, the list of (input bin, signs) that it adds."""
    out_second = np.zeros((4, 4, len(groups)))
    out_mean = np.zeros((4, len(groups)))
    for k, members in enumerate(groups):
        for index, signs in members:
            d = np.asarray(signs, float)
            out_second[:, :, k] += second[(slice(None), slice(None)) + index] * np.outer(d, d)
            out_mean[:, k] += mean[(slice(None),) + index] * d
    cov = photons * (out_second - out_mean[:, None] * out_mean[None, :])
    return photons * out_mean, cov


def test_combined_bins_carry_the_exact_covariance():
    with pytest.warns(ErrorBoundWarning):
        base = read_results(DATA / "shapes1")
    shape, photons = base.I.shape, base.params["photons_sampled"]
    second, mean = population(shape, photons)
    stokes = photons * mean
    cov = photons * (second - mean[:, None] * mean[None, :])
    run = dataclasses.replace(base._with(stokes), cov=cov,
                              chunks=np.arange(np.prod(shape)).reshape(shape))
    n_theta, n_phi, n_lambda = shape
    plus, mirror = (1, 1, 1, 1), (1, 1, -1, -1)

    def fold_groups(t):
        lower = n_theta - 1 - t
        return [(t, plus)] + ([(lower, mirror)] if lower != t else [])

    cases = {
        "azimuth": (run.sum_azimuth(), [[((t, p, l), plus) for p in range(n_phi)]
                                        for t in range(n_theta) for l in range(n_lambda)]),
        "fold": (run.fold(), [[((s, p, l), signs) for s, signs in fold_groups(t)]
                              for t in range(2) for p in range(n_phi) for l in range(n_lambda)]),
        "band, fold and one azimuth bin": (
            run.sum_wavelength().fold().sum_azimuth([1]),
            [[((s, 1, l), signs) for s, signs in fold_groups(t) for l in range(n_lambda)]
             for t in range(2)]),
    }
    for why, (result, groups) in cases.items():
        sums, expected = combined_population(second, mean, photons, groups)
        np.testing.assert_allclose(result.stokes.reshape(4, -1), sums, err_msg=why)
        np.testing.assert_allclose(result.cov.reshape(4, 4, -1), expected, rtol=1e-10,
                                   atol=1e-12, err_msg=why)
    # Chunk counts of combined bins: the most any of them had.
    assert run.sum_azimuth().chunks[:, 0, :].tolist() == [[2, 3], [6, 7], [10, 11]]
    assert run.fold().chunks[0].tolist() == [[8, 9], [10, 11]]


def test_without_error_files_the_bound_is_used_and_said(copy_run):
    prefix = copy_run("shapes1")
    with pytest.warns(ErrorBoundWarning, match=r"no error files.*1/sqrt\(N\)"):
        r = read_results(prefix)
    assert not r.has_error_files and r.cov is None and r.chunks is None
    assert linear_polarisation(r)[1][0, 0, 0] == pytest.approx(0.1)


@pytest.mark.parametrize("damage, message", [
    ("stale", "photons_sampled 1000"),
    ("missing", "K.err: expected an error file beside the others"),
])
def test_error_files_of_another_save_are_ignored(copy_run, damage, message):
    prefix = copy_run("shapes1")
    write_error_files(prefix, shapes_errors((3, 2, 2)), photons=900 if damage == "stale" else None)
    if damage == "missing":
        pathlib.Path(f"{prefix}K.err").unlink()
    with pytest.warns(ErrorBoundWarning, match=message):
        r = read_results(prefix)
    assert not r.has_error_files
