import numpy as np
import pytest

from conftest import DATA
from velmor import (circular_polarisation, flux, linear_polarisation, polarisation_angle,
                    read_results, stokes_fractions)


@pytest.fixture(scope="module")
def shapes():
    return read_results(DATA / "shapes1")


def test_hand_computed_cell(shapes):
    # Cell [0, 0, 0]: I 100, Q -30, U 40, V 5
    p, p_err = linear_polarisation(shapes)
    chi, chi_err = polarisation_angle(shapes)
    v, v_err = circular_polarisation(shapes)
    (q, q_err), (u, u_err), _ = stokes_fractions(shapes)
    assert (p[0, 0, 0], p_err[0, 0, 0]) == pytest.approx((0.5, 0.1))
    assert (chi[0, 0, 0], chi_err[0, 0, 0]) == pytest.approx((63.434949, 5.729578))
    assert (v[0, 0, 0], v_err[0, 0, 0]) == pytest.approx((0.05, 0.1))
    assert (q[0, 0, 0], u[0, 0, 0], q_err[0, 0, 0], u_err[0, 0, 0]) == pytest.approx(
        (-0.3, 0.4, 0.1, 0.1))
    # 1000 photons, 2 pi / 3 sr per cell, 1000 Angstrom bins
    f, f_err = flux(shapes)
    scale = 1000 * (2 * np.pi / 3) * 1000
    assert (f[0, 0, 0], f_err[0, 0, 0]) == pytest.approx((100 / scale, 10 / scale))


@pytest.mark.parametrize("cell, degree, angle", [
    ((0, 0, 1), 0.0, 0.0),        # unpolarised: angle error unbounded
    ((1, 1, 0), np.nan, np.nan),  # empty cell
    ((2, 1, 0), np.hypot(2, -2) / 3, -22.5),
])
def test_polarisation_of_special_cells(shapes, cell, degree, angle):
    p, _ = linear_polarisation(shapes)
    chi, chi_err = polarisation_angle(shapes)
    np.testing.assert_allclose([p[cell], chi[cell]], [degree, angle], atol=1e-12)
    if degree == 0:
        assert np.isinf(chi_err[cell])


@pytest.mark.parametrize("q, u, angle", [
    (-1, 0, 90), (1, 0, 0), (0, 1, 45), (0, -1, -45),
])
def test_angle_follows_q_and_u(shapes, q, u, angle):
    one = shapes._with(np.array([[[[1.0]]], [[[q]]], [[[u]]], [[[0.0]]]]))
    assert polarisation_angle(one)[0][0, 0, 0] == pytest.approx(angle)


def test_sum_over_azimuth(shapes):
    summed = shapes.sum_azimuth()
    np.testing.assert_array_equal(summed.I[:, 0], [[125, 436], [9, 20], [4, 7]])
    np.testing.assert_array_equal(summed.U[:, 0], [[40, 6], [-3, 2], [-1, 3.5]])
    np.testing.assert_array_equal(summed.phi_edges, [0, 360])
    second = shapes.sum_azimuth([1])
    np.testing.assert_array_equal(second.phi_edges, [180, 360])
    np.testing.assert_array_equal(second.Q[:, 0], shapes.Q[:, 1])


def test_fold_adds_mirror_bins(shapes):
    folded = shapes.fold()
    # Bin 0 gathers its mirror bin 2; the middle bin lies across the equator
    np.testing.assert_array_equal(folded.I, [[[101, 402], [28, 41]], [[9, 16], [0, 4]]])
    np.testing.assert_array_equal(folded.Q[0], [[-29.5, -1], [7, -9]])
    # a mirror image turns the other way round: U and V of the lower bin change sign
    np.testing.assert_array_equal(folded.U[0], [[39, -1], [2, 3.5]])
    np.testing.assert_array_equal(folded.V[0], [[5, -8], [0, -1e-6]])
    np.testing.assert_array_equal(folded.U[1], shapes.U[1])
    np.testing.assert_allclose(folded.cos_edges, [1, 1 / 3, 0])
    np.testing.assert_allclose(folded.solid_angle, shapes.solid_angle[:2] + [
        shapes.solid_angle[2], [0, 0]])
    assert folded.mirrored


def test_folded_full_sky_run_has_the_plane_symmetric_grid():
    folded, symmetric = read_results(DATA / "flat0").fold(), read_results(DATA / "sym7")
    np.testing.assert_allclose(folded.cos_edges, symmetric.cos_edges)
    np.testing.assert_allclose(folded.solid_angle, symmetric.solid_angle)


@pytest.mark.parametrize("name", ["sym7", "shapes1"])
def test_fold_refuses_bins_that_already_hold_both_hemispheres(name):
    results = read_results(DATA / name)
    once = results if results.mirrored else results.fold()
    with pytest.raises(ValueError, match="already hold both hemispheres"):
        once.fold()


@pytest.mark.parametrize("band, edges, sums", [
    ((None, None), [4000, 6000], [500, 61]),
    ((4600, 6000), [5000, 6000], [400, 36]),
])
def test_sum_over_wavelength(shapes, band, edges, sums):
    banded = shapes.sum_wavelength(*band)
    np.testing.assert_array_equal(banded.lambda_edges, edges)
    np.testing.assert_array_equal(banded.I[0, :, 0], sums)


def test_no_wavelength_bins():
    with pytest.raises(ValueError, match="no wavelength bins"):
        read_results(DATA / "flat0").sum_wavelength()


def test_plane_symmetric_flux_counts_both_hemispheres():
    r = read_results(DATA / "sym7")
    f, _ = flux(r)
    # 50000 photons, 3000 Angstrom bins, each polar band holds 2 pi sr
    assert f[0, 0, 0] == pytest.approx(4000 / (50000 * 2 * np.pi * 3000))


def test_flux_in_physical_units(shapes):
    from astropy import units as u
    per_packet, _ = flux(shapes)
    # 1e44 erg/s shared by 1000 packets, seen from 10 Mpc: L f / D^2
    f, f_err = flux(shapes, luminosity=1e44, distance=10)
    assert f.unit == u.erg / u.s / u.cm**2 / u.AA and f_err.unit == f.unit
    d_cm = 10 * 3.0856775814913673e24
    np.testing.assert_allclose(f.value, 1e44 * per_packet / d_cm**2, rtol=1e-12)
    radiant, _ = flux(shapes, luminosity=1e44 * u.erg / u.s)
    assert radiant.unit == u.erg / u.s / u.sr / u.AA
    np.testing.assert_allclose(radiant.value, 1e44 * per_packet)
    same, _ = flux(shapes, luminosity=1e37 * u.W, distance=10e6 * u.pc)
    np.testing.assert_allclose(same.value, f.value, rtol=1e-12)
    with pytest.raises(ValueError, match="luminosity"):
        flux(shapes, distance=10)


def test_iau_frame_is_the_mirror_image(shapes):
    iau = shapes.in_convention("IAU")
    assert (shapes.convention, iau.convention) == ("velmor", "IAU")
    np.testing.assert_array_equal(iau.stokes, shapes.stokes * np.array([1, -1, 1, -1])[
        :, None, None, None])
    np.testing.assert_array_equal(iau.in_convention("velmor").stokes, shapes.stokes)
    assert iau.in_convention("IAU") is iau
    # perpendicular to the axis (velmor 0) is position angle 90; the senses
    # of rotation are opposite: chi_IAU = 90 - chi (mod 180)
    chi, _ = polarisation_angle(shapes)
    chi_iau, _ = polarisation_angle(iau)
    defined = np.isfinite(chi)
    np.testing.assert_allclose(np.cos(np.radians(2 * (chi + chi_iau - 90)))[defined], 1)
    with pytest.raises(ValueError, match="unknown polarisation convention 'iau'"):
        shapes.in_convention("iau")
