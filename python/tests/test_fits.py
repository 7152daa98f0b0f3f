import datetime

import numpy as np
import pytest
from astropy import units as u
from astropy.io import fits
from astropy.wcs import WCS

from conftest import DATA, run_tool
from velmor import derived, flux, read_results
from velmor.fits import run_date, write_fits
from velmor.results import ECHO_ITEMS


@pytest.mark.parametrize("name", ["shapes1", "sym7", "flat0"])
def test_round_trip_keeps_values_and_axes(tmp_path, name):
    results = read_results(DATA / name)
    write_fits(results, tmp_path / "run.fits")
    with fits.open(tmp_path / "run.fits") as hdus:
        header, data = hdus[0].header, hdus[0].data
        # Flux densities per packet, sr and Angstrom; Q and V of the IAU frame
        scale = 1 / (results.params["photons_sampled"] * results.solid_angle[:, :, None]
                     * results.lambda_widths)
        expected = results.stokes * scale * np.array([1, -1, 1, -1])[:, None, None, None]
        np.testing.assert_allclose(data, expected, rtol=1e-15)
        np.testing.assert_array_equal(hdus["NPACKETS"].data, results.I)
        assert data.dtype.kind == "f" and data.dtype.itemsize == 8
        assert (header["BUNIT"], header["POLCCONV"]) == ("sr-1 Angstrom-1", "IAU")
        for param, _, key, _ in ECHO_ITEMS:
            assert header[key] == results.params[param], key
        assert (header["RUNNAME"], header["DUSTMOD"], header["RUNDATE"]) == (
            results.name, results.dust_model, results.date)
        assert header["MIRRORED"] is results.mirrored
        assert [header[f"CTYPE{n}"] for n in range(1, 5)] == [
            "WAVE", "AZIMUTH", "COSTHETA", "STOKES"]
        assert (header["CUNIT1"], header["CUNIT2"]) == ("Angstrom", "deg")
        assert (header["CRPIX4"], header["CRVAL4"], header["CDELT4"]) == (1, 1, 1)
        if results.I.size:
            world = WCS(header).wcs_pix2world(np.array([[0, 0, 0, 0], [
                results.I.shape[2] - 1, results.I.shape[1] - 1, results.I.shape[0] - 1,
                3]]), 0)
            np.testing.assert_allclose(world[:, 0], results.lambda_centres[[0, -1]] * 1e-10)
            np.testing.assert_allclose(world[:, 1], results.phi_centres[[0, -1]])
            np.testing.assert_allclose(world[:, 2], results.cos_centres[[0, -1]])
            np.testing.assert_allclose(world[:, 3], [1, 4])
            assert WCS(hdus["NPACKETS"].header).naxis == 3


def test_date_is_the_run_in_utc():
    # The I file holds the local time of the run, as the C library writes it.
    results = read_results(DATA / "sym7")
    local = datetime.datetime(2009, 2, 13, 23, 31, 30).astimezone()
    assert run_date(results) == local.astimezone(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S")


@pytest.mark.parametrize("luminosity, distance, unit", [
    (1e44, None, "erg s-1 sr-1 Angstrom-1"),
    (1e44, 20.0, "erg s-1 cm-2 Angstrom-1"),
    (2.6e10 * u.L_sun, 20 * u.Mpc, "erg s-1 cm-2 Angstrom-1"),
])
def test_fluxes_in_physical_units(tmp_path, luminosity, distance, unit):
    results = read_results(DATA / "shapes1")
    write_fits(results, tmp_path / "run.fits", luminosity=luminosity, distance=distance)
    header, data = fits.getheader(tmp_path / "run.fits"), fits.getdata(tmp_path / "run.fits")
    assert header["BUNIT"] == unit
    expected = flux(results, luminosity, distance)[0]
    assert expected.unit == u.Unit(unit)
    np.testing.assert_allclose(data[0], expected.value, rtol=1e-15)
    assert header["LUMINOS"] == pytest.approx(u.Quantity(luminosity, u.erg / u.s).value)
    assert ("DISTANCE" in header) == (distance is not None)


def test_clouds_become_keywords(tmp_path):
    write_fits(read_results(DATA / "shapes1"), tmp_path / "run.fits")
    header = fits.getheader(tmp_path / "run.fits")
    assert [header[f"C0{n}SHAPE"] for n in range(1, 5)] == [
        "Torus", "Cylinder", "Double-cone", "Sphere"]
    assert (header["C03P3"], header["C03DENS"], header["C03VELO"]) == (30, 1e5, 1000)
    assert (header["C04P1"], header["C04P2"], header["C04P4"], header["C04DUST"]) == (
        1.5, -2, 0.75, True)
    assert "C05SHAPE" not in header


def test_command_line(tmp_path):
    done = run_tool("velmor.fits", DATA / "sym7I.vel", "-o", tmp_path / "out.fits",
                    "--luminosity", "1e44", "--distance", "10")
    assert done.returncode == 0, done.stderr
    assert fits.getdata(tmp_path / "out.fits").shape == (4, 2, 1, 3)
    assert fits.getheader(tmp_path / "out.fits")["DISTANCE"] == 10
    again = run_tool("velmor.fits", DATA / "sym7", "-o", tmp_path / "out.fits")
    # The fixture has no error files: a note on that, then the refusal
    assert again.returncode == 1
    assert again.stderr.splitlines()[-1] == (
        f"velmor-fits: {tmp_path / 'out.fits'} already exists (--overwrite replaces it)")
    assert run_tool("velmor.fits", DATA / "sym7", "-o", tmp_path / "out.fits",
                    "--overwrite").returncode == 0
    alone = run_tool("velmor.fits", DATA / "sym7", "--distance", "10")
    assert alone.returncode == 2 and "--distance needs --luminosity" in alone.stderr


def test_error_planes_come_with_error_files(tmp_path, copy_run):
    from test_uncertainty import shapes_errors, write_error_files
    prefix = copy_run("shapes1")
    write_error_files(prefix, shapes_errors((3, 2, 2)))
    results = read_results(prefix)
    write_fits(results, tmp_path / "run.fits")
    with fits.open(tmp_path / "run.fits") as hdus:
        assert [h.name for h in hdus] == ["PRIMARY", "NPACKETS", "ERRORS", "CHUNKS"]
        errors, chunks = hdus["ERRORS"], hdus["CHUNKS"]
        assert errors.data.shape == hdus[0].data.shape
        # In the primary image's unit: the raw error times the flux scale
        scale = derived.flux_scale(results)
        np.testing.assert_allclose(errors.data[0], 4 * scale)
        full = results.I > 0
        np.testing.assert_allclose(errors.data[1][full],
                                   (np.sqrt(np.maximum(results.cov[1, 1], 0)) * scale)[full])
        np.testing.assert_array_equal(chunks.data, results.chunks)
        for key in ("CTYPE1", "CRVAL2", "CDELT3", "CTYPE4"):
            assert errors.header[key] == hdus[0].header[key]
        assert "CTYPE4" not in chunks.header and chunks.header["CTYPE3"] == "COSTHETA"
    write_fits(read_results(DATA / "sym7"), tmp_path / "bare.fits")
    assert [h.name for h in fits.open(tmp_path / "bare.fits")] == ["PRIMARY", "NPACKETS"]
