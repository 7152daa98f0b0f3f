"""Images in sky units: the WCS against astropy's own conversions, fluxes
and their units, the spectral cube, the PSF against astropy's
convolution."""

import dataclasses

import numpy as np
import pytest
from astropy import units as u
from astropy.convolution import convolve_fft
from astropy.coordinates import SkyCoord

from test_images import write_images
from velmor.images import gaussian_kernel, read_images

PIXEL, N = 0.5, 9      # pc, pixels across


@pytest.fixture
def images(tmp_path):
    rng = np.random.default_rng(3)
    stokes = rng.uniform(0.1, 1.0, (2, 3, 4, N, N))
    write_images(tmp_path / "m.fits", stokes, 0.1 * stokes, pixel=PIXEL)
    made = read_images(tmp_path / "m.fits")
    return dataclasses.replace(made, bands=[(4000.0, 7000.0), (4000.0, 5000.0),
                                            (5000.0, 6000.0)])


@pytest.mark.parametrize("distance", [20 * u.Mpc, 3.5, 500 * u.kpc])
def test_offsets_in_arcsec_at_a_distance(images, distance):
    w = images.wcs(distance)
    scale = (PIXEL * u.pc / u.Quantity(distance, u.Mpc)).decompose().value * u.rad
    assert images.pixel_arcsec(distance) == pytest.approx(scale.to_value(u.arcsec), rel=1e-12)
    east, north = w.pixel_to_world_values(np.arange(N), np.full(N, 3))
    np.testing.assert_allclose(east, images.east * scale.to_value(u.arcsec) / PIXEL, rtol=1e-12)
    np.testing.assert_allclose(north, images.north[3] * scale.to_value(u.arcsec) / PIXEL)


@pytest.mark.parametrize("axis_pa", [0.0, 30.0, -100.0])
def test_ra_dec_about_a_centre(images, axis_pa):
    centre = SkyCoord(150.1, 2.2, unit="deg")
    distance = 20 * u.Mpc
    w = images.wcs(distance, centre=centre, axis_pa=axis_pa)
    per_pc = images.pixel_arcsec(distance) / PIXEL
    rng = np.random.default_rng(1)
    col, row = rng.integers(0, N, 10), rng.integers(0, N, 10)
    e, n = images.east[col] * per_pc, images.north[row] * per_pc     # model's frame, arcsec
    t = np.radians(axis_pa)
    sky_e, sky_n = e * np.cos(t) + n * np.sin(t), -e * np.sin(t) + n * np.cos(t)
    expected = centre.spherical_offsets_by(sky_e * u.arcsec, sky_n * u.arcsec)
    found = w.pixel_to_world(col, row)
    assert np.all(found.separation(expected).to_value(u.arcsec) < 1e-6)
    # The maps' north, the model's projected +z axis, lies at axis_pa.
    origin = w.pixel_to_world(4, 4)
    up = w.pixel_to_world(4, 8)
    assert origin.separation(centre).to_value(u.arcsec) < 1e-9
    assert (origin.position_angle(up).to_value(u.deg) - axis_pa + 180) % 360 - 180 == \
        pytest.approx(0, abs=1e-6)


def test_fluxes_in_every_unit(images):
    lum, distance = 1e44 * u.erg / u.s, 20 * u.Mpc
    flux, flux_err = images.in_units("flux", lum, distance)
    by_hand = (lum * images.stokes[0, 1, 0, 2, 2] / distance ** 2 / (1000 * u.AA)).to(
        u.erg / u.s / u.cm ** 2 / u.AA)
    assert flux[0, 1, 0, 2, 2].to_value(by_hand.unit) == pytest.approx(by_hand.value, rel=1e-12)
    np.testing.assert_allclose(flux_err.value / flux.value, 0.1)
    sb, _ = images.in_units("surface-brightness", lum, distance)
    area = images.pixel_arcsec(distance) ** 2 * u.arcsec ** 2
    assert (sb * area).sum().to_value(flux.unit) == pytest.approx(flux.sum().value, rel=1e-12)
    f_nu, _ = images.in_units("f_nu", lum, distance)
    centres = images.band_centres[None, :, None, None, None] * u.AA
    np.testing.assert_allclose(
        f_nu.to_value(u.erg / u.s / u.cm ** 2 / u.Hz),
        flux.to(u.erg / u.s / u.cm ** 2 / u.Hz,
                u.spectral_density(np.broadcast_to(centres.value, flux.shape) * u.AA)).value, rtol=1e-10)
    lam_f, _ = images.in_units("lambda-f_lambda", lum, distance)
    np.testing.assert_allclose(lam_f.to_value(u.erg / u.s / u.cm ** 2),
                               (flux * centres).to_value(u.erg / u.s / u.cm ** 2), rtol=1e-12)
    # An isotropic source: 1 / (4 pi) per sr over the map is F / F* = 1.
    iso = dataclasses.replace(images, stokes=np.full_like(images.stokes,
                                                          1 / (4 * np.pi * N * N)))
    with pytest.raises(ValueError, match="needs the run's parameters"):
        iso.in_units("relative")
    flat = dataclasses.replace(iso, params=dict(cont_spectral_index=1.0, blr_share=0,
                                                nlr_share=0))
    # lambda^1 uniform: a band's share is its width over the range's.
    np.testing.assert_allclose(flat.source_share(), [1, 1 / 3, 1 / 3])
    relative, _ = flat.in_units("relative")
    np.testing.assert_allclose(relative[0, :, 0].sum(axis=(-2, -1)), [1, 3, 3])
    with pytest.raises(ValueError, match="needs the luminosity"):
        images.in_units("flux", lum)


def test_psf_against_astropy(images):
    fwhm_pc = 1.3
    convolved = images.convolved(fwhm_pc=fwhm_pc)
    kernel = gaussian_kernel(fwhm_pc / PIXEL)
    expected = convolve_fft(images.stokes[1, 2, 1], kernel, boundary="fill", fill_value=0,
                            normalize_kernel=True)
    np.testing.assert_allclose(convolved.stokes[1, 2, 1], expected, rtol=1e-10, atol=1e-12)
    # A point in the middle spreads with the FWHM asked for.
    point = np.zeros_like(images.stokes)
    point[..., 4, 4] = 1.0
    spread = dataclasses.replace(images, stokes=point).convolved(
        fwhm_arcsec=fwhm_pc * images.pixel_arcsec(20) / PIXEL, distance=20).stokes[0, 0, 0]
    assert spread.sum() == pytest.approx(1.0, rel=1e-3)
    # Errors of a map mostly zero (an empty field around a point) stay
    # numbers where the transform's rounding goes below zero.
    wide = np.zeros(images.stokes.shape[:-2] + (64, 64))
    wide[..., 30:34, 30:34] = 1e-3
    quiet = dataclasses.replace(images, stokes=wide, errors=wide,
                                east=-PIXEL * (np.arange(64) - 31.5),
                                north=PIXEL * (np.arange(64) - 31.5))
    assert np.isfinite(quiet.convolved(fwhm_pc=3 * PIXEL).errors).all()
    x = np.arange(N) - 4
    variance = (spread.sum(axis=0) * x ** 2).sum() / spread.sum()
    assert np.sqrt(variance) == pytest.approx(fwhm_pc / PIXEL / 2.3548, rel=0.02)


def test_spectral_cube_of_equal_bands(images):
    cube, w = images.spectral_cube(1, distance=20)
    assert cube.shape == (4, 2, N, N)
    np.testing.assert_array_equal(cube[2, 1], images.stokes[1, 2, 2])
    world = w.pixel_to_world_values(4, 4, np.array([0, 1]), 0)
    np.testing.assert_allclose(world[2], [4500e-10, 5500e-10])   # WAVE in metres
    uneven = dataclasses.replace(images, bands=[(4000, 7000), (4000, 5000), (5000, 7000)])
    with pytest.raises(ValueError, match="equal widths"):
        uneven.spectral_cube(0)


def test_rotated_maps_turn_their_angles(images):
    turned = images.rotated(20)
    before, after = images.angle(0, 1), turned.angle(0, 1)
    np.testing.assert_allclose(np.mod(after - before - 20 + 90, 180) - 90, 0, atol=1e-9)
    np.testing.assert_allclose(turned.degree(0, 1)[0], images.degree(0, 1)[0])
