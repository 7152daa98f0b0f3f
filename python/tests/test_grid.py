"""Grid files: what write_grid puts in the file (the layout the program
reads) and read_grid's way back to the same arrays."""

import numpy as np
import pytest

fits = pytest.importorskip("astropy.io.fits")

from velmor.grid import read_grid, write_grid  # noqa: E402


def test_cartesian_round_trip_keeps_floats_and_runs_x_fastest(tmp_path):
    rng = np.random.default_rng(1)
    density = rng.random((4, 3, 2)).astype(np.float32)
    density[1, 2, 0] = 0
    second = rng.random((4, 3, 2))
    velocity = tuple(rng.normal(0, 100, (4, 3, 2)) for _ in range(3))
    path = tmp_path / "cube.fits"
    write_grid(path, density, (-1, 1, -2, 2, 0, 3), velocity=velocity, density2=second)
    with fits.open(path) as hdus:
        header = hdus[0].header
        assert (header["NAXIS"], header["NAXIS1"], header["NAXIS2"], header["NAXIS3"]) == \
            (3, 4, 3, 2)
        assert header["BITPIX"] == -32
        assert [header[k] for k in ("XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX")] == \
            [-1, 1, -2, 2, 0, 3]
        # FITS pixel (x, y, z) = (2, 3, 1), counted from 1, is density[1, 2, 0].
        assert hdus[0].data[0, 2, 1] == 0
        assert [h.name for h in hdus[1:]] == ["DENSITY2", "VX", "VY", "VZ"]
    back = read_grid(path)
    assert back.density.dtype == np.float32
    np.testing.assert_array_equal(back.density, density)
    np.testing.assert_array_equal(back.density2, second)
    for got, want in zip(back.velocity, velocity):
        np.testing.assert_array_equal(got, want)
    assert back.extent == (-1, 1, -2, 2, 0, 3)
    np.testing.assert_allclose(back.edges[1], [-2, -2 / 3, 2 / 3, 2])


def test_cylindrical_edges_go_in_one_table_row(tmp_path):
    r = np.array([0.0, 0.5, 1.5, 4.0])
    z = np.array([-1.0, 0.0, 0.25])
    density = np.arange(6.0).reshape(3, 2)
    path = tmp_path / "disc.fits"
    write_grid(path, density, (r, z), velocity=(np.ones((3, 2)), np.zeros((3, 2)),
                                                 np.full((3, 2), -3.0)))
    with fits.open(path) as hdus:
        assert (hdus[0].header["NAXIS1"], hdus[0].header["NAXIS2"]) == (3, 2)
        table = hdus["EDGES"].data
        assert len(table) == 1
        np.testing.assert_array_equal(table["R"][0], r)
        assert [h.name for h in hdus[2:]] == ["VR", "VPHI", "VZ"]
    back = read_grid(path)
    np.testing.assert_array_equal(back.density, density)
    np.testing.assert_array_equal(back.edges[0], r)
    assert back.extent == (0, 4, -1, 0.25)
    assert back.density2 is None
    np.testing.assert_array_equal(back.velocity[2], -3)

    write_grid(path, density, (0.5, 2, -1, 1))
    back = read_grid(path)
    np.testing.assert_allclose(back.edges[0], [0.5, 1, 1.5, 2])
    assert back.velocity is None


@pytest.mark.parametrize("density, extent, extra, message", [
    (np.ones(4), (0, 1), {}, "3 axes"),
    (np.ones((2, 2, 2)), (0, 1, 0, 1), {}, "6 numbers"),
    (np.ones((2, 2, 2)), (0, 1, 0, 1, 2, 2), {}, "along Z must be finite and positive"),
    (np.ones((2, 2)), (-1, 1, 0, 1), {}, "rmin must be 0 or above"),
    (np.ones((2, 2)), ([0, 1, 1], [0, 1, 2]), {}, "R edges must be finite and increasing"),
    (np.ones((2, 2)), ([0, 1], [0, 1, 2]), {}, "R edges must be 3 numbers"),
    (np.ones((2, 2, 2)), (0, 1, 0, 1, 0, 1), {"density2": np.ones((2, 2))}, "density2 has"),
    (np.ones((2, 2, 2)), (0, 1, 0, 1, 0, 1), {"velocity": (np.ones((2, 2, 2)),) * 2},
     "three arrays (VX, VY, VZ)"),
])
def test_writer_refuses_what_the_program_could_not_read(tmp_path, density, extent, extra,
                                                        message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        write_grid(tmp_path / "bad.fits", density, extent, **extra)
    assert not (tmp_path / "bad.fits").exists()


def test_grid_line_names_the_file_absolutely(tmp_path, monkeypatch):
    from velmor import Grid
    from velmor.keywords import input_lines
    monkeypatch.chdir(tmp_path)
    lines = input_lines({"clouds": [Grid("torus.fits", "dust", 2.5),
                                    {"shape": "Grid", "file": "/data/g.fits", "medium": "electrons",
                                     "velocity": 300}]}, 10)
    assert f"Grid {tmp_path / 'torus.fits'} dust 2.5 0.0" in lines
    assert "Grid /data/g.fits electrons 1.0 300.0" in lines
    with pytest.raises(ValueError, match="cannot be given in the model"):
        input_lines({"Grid": Grid("g.fits", "dust")}, 10)
    with pytest.raises(ValueError, match="one word without blanks"):
        Grid("my grid.fits", "dust")


def test_run_with_a_grid_from_numpy(tmp_path, monkeypatch):
    import os
    import velmor
    if not os.environ.get("VELMOR_EXE"):
        pytest.skip("needs the built program (VELMOR_EXE)")
    monkeypatch.chdir(tmp_path)
    x = (np.arange(8) + 0.5) / 4 - 1
    inside = (x[:, None, None] ** 2 + x[None, :, None] ** 2 + x[None, None, :] ** 2) <= 1
    write_grid("sphere.fits", np.where(inside, 1e5, 0.0), (-1, 1, -1, 1, -1, 1))
    results = velmor.run({"SpectRes": 1, "ContSource": (0, 0, 0, 1, 0),
                          "clouds": [velmor.Grid("sphere.fits", "electrons")]}, 2000, seed=1,
                         threads=1, workdir=tmp_path / "run", executable=os.environ["VELMOR_EXE"])
    log = results.log
    assert log.number("result", "Scatterings") > 0
    assert log.text("grids", "Grid1.Cells") == "8 x 8 x 8 (x, y, z)"
