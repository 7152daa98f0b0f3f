import datetime
import pathlib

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


def test_every_file_names_its_origin_and_seed(tmp_path):
    # A run without a log (older versions) leaves its seed unknown, which
    # the card says rather than leaving it out.
    write_fits(read_results(DATA / "shapes1"), tmp_path / "old.fits")
    header = fits.getheader(tmp_path / "old.fits")
    assert header["ORIGIN"] == "Velmor" and "SEED" in header
    assert header["SEED"] is None or isinstance(header["SEED"], fits.card.Undefined)


# A small run with every optional file: the one FITS file must hold each
# of them unchanged, whatever the set.
@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    from test_end_to_end import EXE
    if not EXE:
        pytest.skip("VELMOR_EXE is not set")
    import velmor
    model = {"SpectRes": 8, "ThetaViewAng": 3, "LambdaMin": 5000, "LambdaMax": 7000,
             "ContSource": velmor.ContSource(0, 0, 0, 1, 0), "OutputFile": ("one", 1),
             "clouds": [velmor.Sphere(0.2, 0, 0, 0.5, "electrons", 5e5, 300)]}
    return velmor.run(model, 8000, seed=5, chunk=1000, peel_off=True, images=8, batches=4,
                      workdir=tmp_path_factory.mktemp("full"), executable=EXE)


def test_one_file_holds_the_whole_run(full_run, tmp_path):
    import velmor
    from velmor.keywords import input_lines, model_of
    path = velmor.write_run_fits(full_run.peel, tmp_path / "all.fits")   # any set names the run
    prefix = full_run.run_prefix
    with fits.open(path) as hdus:
        header = hdus[0].header
        assert (header["SEED"], header["ORIGIN"], header["STATUS"]) == (5, "Velmor", "finished")
        assert header["REVISION"] == full_run.log.text("run", "Revision")
        assert "--batches 4" in header["REPEAT"]
        assert header["SETS"] == "binned peel direct"
        for kind, tag in (("binned", ""), ("peel", "PEEL_"), ("direct", "DIRECT_")):
            results = read_results(prefix, kind)
            np.testing.assert_array_equal(hdus[f"{tag}SUMS"].data, results.stokes)
            np.testing.assert_array_equal(hdus[f"{tag}COVAR"].data, results.cov)
            np.testing.assert_array_equal(hdus[f"{tag}CHUNKS"].data, results.chunks)
            # Read back, the set combines as the run's own files do: the
            # errors of a band of a peel-off set come from the batches.
            back = velmor.read_run_fits(path, kind)
            assert (back.kind, back.params, back.clouds, back.name) == (
                kind, results.params, results.clouds, results.name)
            np.testing.assert_array_equal(back.batches, results.batches)
            assert back.log.seed == 5
            for a, b in zip(velmor.linear_polarisation(back.sum_wavelength(5000, 6000)),
                            velmor.linear_polarisation(results.sum_wavelength(5000, 6000))):
                np.testing.assert_array_equal(a, b)
        # The cube of each set is the one velmor-fits writes of it alone.
        write_fits(full_run.direct, tmp_path / "direct.fits")
        np.testing.assert_array_equal(hdus["DIRECT"].data, fits.getdata(tmp_path / "direct.fits"))
        np.testing.assert_array_equal(hdus[0].data, fits.getdata(write_path(full_run, tmp_path)))
        for suffix, name, extensions in (("_batches.fits", "BATCHES", ("BINNED", "PEEL",
                                                                       "DIRECT", "BATCHES")),
                                         ("_images.fits", "IMAGES", ("ERRORS", "OUTSIDE"))):
            with fits.open(f"{prefix}{suffix}") as own:
                for key in own[0].header:
                    if key not in ("SIMPLE", "EXTEND", "BITPIX", "COMMENT", "") and \
                            not key.startswith("NAXIS"):
                        assert hdus[name].header[key] == own[0].header[key], key
                if own[0].data is not None:
                    np.testing.assert_array_equal(hdus[name].data, own[0].data)
                for extension in extensions:
                    np.testing.assert_array_equal(np.asarray(hdus[f"{name}_{extension}"].data),
                                                  np.asarray(own[extension].data))
        with open(f"{prefix}.log") as log:
            assert list(hdus["RUNLOG"].data["LINE"]) == log.read().splitlines()
        assert list(hdus["MODEL"].data["LINE"]) == input_lines(model_of(full_run), 8000)


def write_path(results, tmp_path):
    write_fits(results, tmp_path / "binned.fits")
    return tmp_path / "binned.fits"


def test_fits_tool_writes_the_run_file_and_flags_a_stopped_run(full_run, tmp_path):
    import shutil
    import velmor
    from velmor.plot import inclination_figure, spectra_figure
    for path in pathlib.Path(full_run.run_prefix).parent.glob("one1*"):
        shutil.copy(path, tmp_path)
    prefix = tmp_path / "one1"
    done = run_tool("velmor.fits", prefix, "--all")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{prefix}_run.fits"
    assert fits.getheader(f"{prefix}_run.fits")["RUNFILES"] == "BATCHES IMAGES"
    with pytest.raises(ValueError, match="no run file"):
        velmor.read_run_fits(write_path(full_run, tmp_path))
    refused = run_tool("velmor.fits", prefix, "--all", "--set", "peel", "-o", tmp_path / "x.fits")
    assert refused.returncode == 2 and "--all takes every set" in refused.stderr
    # The log of a run that a signal stopped after a save.
    log = pathlib.Path(f"{prefix}.log")
    log.write_text(log.read_text().replace("Status = finished", "Status = stopped by SIGINT"))
    stopped = read_results(prefix, "peel")
    for fig in (spectra_figure(stopped, [0]), inclination_figure(stopped, (5000, 7000))):
        assert fig._suptitle.get_text().endswith(", stopped by SIGINT")
    write_fits(stopped, tmp_path / "stopped.fits")
    header = fits.getheader(tmp_path / "stopped.fits")
    assert header["STATUS"] == "stopped by SIGINT"
    assert any("stopped by SIGINT" in line for line in header["COMMENT"])
