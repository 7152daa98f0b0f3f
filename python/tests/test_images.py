"""The image files of --peel-off --images: the reader's axes and derived
maps on a hand-made file, a run of the real program (VELMOR_EXE) whose
off-axis blob lands where the geometry puts it, and the map figures."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
from astropy.io import fits

from conftest import run_tool
from velmor.images import read_images
from velmor.plot import map_figure

EXE = os.environ.get("VELMOR_EXE")
needs_exe = pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")


def write_images(path, stokes, errors=None, pixel=0.5):
    """A file in the program's layout: stokes [direction, plane, 4, north, east]."""
    stokes = np.asarray(stokes, dtype=float)
    cells, planes, _, n, _ = stokes.shape
    header = fits.Header()
    centre = 0.5 * (n + 1)
    for k, (ctype, delt) in enumerate([("EAST", -pixel), ("NORTH", pixel), ("STOKES", 1),
                                       ("BAND", 1), ("DIRECTN", 1)], start=1):
        header[f"CTYPE{k}"] = ctype
        header[f"CRPIX{k}"] = centre if k <= 2 else 1.0
        header[f"CRVAL{k}"] = 0.0 if k <= 2 else 1.0
        header[f"CDELT{k}"] = delt
    header["FOV"] = n * pixel
    for c in range(cells):
        header[f"INCL{c + 1}"] = 10.0 * (c + 1)
        header[f"AZIM{c + 1}"] = 180.0
    for p in range(planes):
        header[f"BLO{p + 1}"], header[f"BHI{p + 1}"] = 4000.0 + p, 8000.0
    columns = [fits.Column(name=f"{s}OUT", format=f"{planes}D", array=np.zeros((cells, planes)))
               for s in "IQUV"]
    fits.HDUList([fits.PrimaryHDU(stokes, header),
                  fits.ImageHDU(np.zeros_like(stokes) if errors is None else errors,
                                name="ERRORS"),
                  fits.BinTableHDU.from_columns(columns, name="OUTSIDE")]).writeto(path)


def test_reader_axes_and_polarisation(tmp_path):
    stokes = np.zeros((2, 1, 4, 3, 3))
    stokes[:, 0, 0] = 1.0
    stokes[0, 0, 1, 1, 0] = -0.5  # the east pixel of the middle row: Q < 0, east-west
    stokes[0, 0, 2, 2, 1] = 0.3   # the north pixel: U > 0, position angle 45
    errors = np.full_like(stokes, 0.01)
    write_images(tmp_path / "a.fits", stokes, errors)
    images = read_images(tmp_path / "a.fits")
    np.testing.assert_allclose(images.east, [0.5, 0, -0.5])  # column 0 at the east edge
    np.testing.assert_allclose(images.north, [-0.5, 0, 0.5])
    assert images.extent == pytest.approx((0.75, -0.75, -0.75, 0.75))
    np.testing.assert_array_equal(images.inclination, [10, 20])
    p, p_error = images.degree(0)
    angle = images.angle(0)
    assert (p[1, 0], angle[1, 0]) == pytest.approx((0.5, 90))
    assert (p[2, 1], angle[2, 1]) == pytest.approx((0.3, 45))
    # Only Q's error along Q, I's scaled by p.
    assert p_error[1, 0] == pytest.approx(np.hypot(0.01, 0.5 * 0.01))
    coarse = images.binned(2)
    assert coarse.stokes.shape == (2, 1, 4, 1, 1)
    assert coarse.stokes[0, 0, 1, 0, 0] == pytest.approx(-0.5)
    assert coarse.errors[0, 0, 0, 0, 0] == pytest.approx(0.02)
    np.testing.assert_allclose(coarse.east, [0.25])


def test_refuses_files_that_are_no_images(tmp_path):
    fits.PrimaryHDU(np.zeros((3, 3))).writeto(tmp_path / "plain.fits")
    with pytest.raises(ValueError, match="not a velmor image file"):
        read_images(tmp_path / "plain.fits")
    done = run_tool("velmor.plot", tmp_path / "plain.fits", "-o", tmp_path / "x.png")
    assert done.returncode == 1 and "not a velmor image file" in done.stderr


@pytest.fixture(scope="module")
def blob_run(tmp_path_factory):
    """An electron blob at (0, 0.5, 0.3) around a point source, seen from
    five polar angles at azimuth 180; the middle one, from -x, has +y to
    the east and +z to the north."""
    if not EXE:
        pytest.skip("VELMOR_EXE is not set")
    directory = tmp_path_factory.mktemp("blob")
    (directory / "input.par").write_text(
        "PhotonNum 200000\nContSource 0 0 0 1 0\nSpectRes 4\nThetaViewAng 5\n"
        "PhiViewAng 1\nSphere 0 0.5 0.3 0.1 electrons 500000 0\nOutputFile blob 1\nend\n")
    subprocess.run([str(pathlib.Path(EXE).resolve()), "--seed", "3", "--peel-off",
                    "--images", "41"], cwd=directory, check=True, stdout=subprocess.DEVNULL)
    return directory / "blob1_images.fits"


@needs_exe
def test_blob_lands_east_and_north_polarised_across_its_direction(blob_run):
    images = read_images(blob_run)
    assert images.stokes.shape == (5, 1, 4, 41, 41)
    assert images.inclination[2] == pytest.approx(90)
    I = images.stokes[2, 0, 0].copy()
    I[20, 20] = 0  # the source
    east, north = np.meshgrid(images.east, images.north)
    # A blob of radius 0.1, lit from one side: its centroid within a third
    # of its radius of its centre.
    assert (east * I).sum() / I.sum() == pytest.approx(0.5, abs=0.03)
    assert (north * I).sum() / I.sum() == pytest.approx(0.3, abs=0.03)
    # Scattered through 90 degrees: polarised perpendicular to the blob's
    # direction on the sky, position angle atan2(0.5, 0.3) + 90 = 149 (-31).
    near = (east - 0.5) ** 2 + (north - 0.3) ** 2 < 0.12 ** 2
    q, u = (images.stokes[2, 0, k][near].sum() for k in (1, 2))
    angle = np.degrees(0.5 * np.arctan2(u, q))
    assert angle == pytest.approx(np.degrees(np.arctan2(0.5, 0.3)) - 90, abs=3)
    assert np.hypot(q, u) / images.stokes[2, 0, 0][near].sum() > 0.8


@needs_exe
def test_map_draws_vectors_only_where_significant(blob_run, tmp_path):
    images = read_images(blob_run)
    figure = map_figure(images, [0, 2], block=4)
    quivers = [c for ax in figure.axes for c in ax.collections
               if type(c).__name__ == "Quiver"]
    coarse = images.binned(4)
    for d, quiver in zip([0, 2], quivers):
        p, p_error = coarse.degree(d)
        with np.errstate(invalid="ignore"):
            significant = np.count_nonzero(np.isfinite(p) & (p > 0) & (p >= 2 * p_error))
        assert quiver.N == significant > 0
    done = run_tool("velmor.plot", blob_run, "-o", tmp_path / "map.png", "--directions", "1",
                    "3")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "map.png").read_bytes().startswith(b"\x89PNG")
    done = run_tool("velmor.plot", blob_run, "-o", tmp_path / "x.png", "--directions", "5")
    assert (done.returncode, done.stderr.strip()) == (
        1, "velmor-plot: direction bin 5 out of range 0 to 4")
