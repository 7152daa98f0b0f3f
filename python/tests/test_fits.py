import numpy as np
import pytest
from astropy.io import fits
from astropy.wcs import WCS

from conftest import DATA, run_tool
from velmor import read_results
from velmor.fits import write_fits
from velmor.results import ECHO_ITEMS


@pytest.mark.parametrize("name", ["shapes1", "sym7", "flat0"])
def test_round_trip_keeps_values_and_axes(tmp_path, name):
    results = read_results(DATA / name)
    write_fits(results, tmp_path / "run.fits")
    with fits.open(tmp_path / "run.fits") as hdus:
        header, data = hdus[0].header, hdus[0].data
        np.testing.assert_array_equal(data, results.stokes)
        assert data.dtype.kind == "f" and data.dtype.itemsize == 8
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
    done = run_tool("velmor.fits", DATA / "sym7I.vel", "-o", tmp_path / "out.fits")
    assert done.returncode == 0, done.stderr
    assert fits.getdata(tmp_path / "out.fits").shape == (4, 2, 1, 3)
    again = run_tool("velmor.fits", DATA / "sym7", "-o", tmp_path / "out.fits")
    assert again.returncode == 1 and "already exists" in again.stderr
