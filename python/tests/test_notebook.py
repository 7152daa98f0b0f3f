"""Notebook manners: short reprs, tables with units, the model of a run
from its log."""

import numpy as np
import pytest
from astropy import units as u

import velmor
from conftest import DATA
from test_end_to_end import EXE, SMALL, needs_exe
from test_runner import assert_same_files
from test_sky import images  # noqa: F401  (a fixture)


def test_short_reprs(images):  # noqa: F811
    run = velmor.read_results(DATA / "shapes1")
    text = repr(run)
    assert len(text) < 400 and text.startswith("<Results binned of ")
    assert "error bounds only" in text and str(run.prefix) in text
    html = run._repr_html_()
    assert len(html) < 2000 and "<table>" in html
    assert len(repr(images)) < 200 and repr(images).startswith("<Images ")
    assert len(images._repr_html_()) < 2000


def test_table_with_units():
    run = velmor.read_results(DATA / "shapes1").sum_azimuth()
    table = run.to_table()
    n_theta, n_phi, n_lambda = run.I.shape
    assert len(table) == n_theta * n_phi * n_lambda
    assert table["lambda"].unit == u.AA and table["theta"].unit == u.deg
    row = 2 * n_lambda + 1            # polar bin 2, wavelength bin 1
    f, _ = velmor.flux(run)
    assert table["flux"][row].value == pytest.approx(f[2, 0, 1])
    assert table["lambda"][row].value == pytest.approx(run.lambda_centres[1])
    p, _ = velmor.linear_polarisation(run)
    assert table["p"][row] == pytest.approx(p[2, 0, 1])
    assert np.all((table["angle"] >= 0 * u.deg) & (table["angle"] < 180 * u.deg)
                  | np.isnan(table["angle"]))
    physical = run.to_table(luminosity=1e44, distance=20)
    assert physical["flux"].unit == u.erg / u.s / u.cm ** 2 / u.AA


@needs_exe
def test_model_of_a_run_runs_it_again(tmp_path):
    model = dict(SMALL, NLSource=velmor.NLSource(2, 20, 30, 5007, 40, 5, 70),
                 clouds=SMALL["clouds"] + [velmor.Torus(3, 0.4, 0.5, "electrons", 1e4, 10),
                                           velmor.DoubleCone(4, 6, 40, "electrons", 20, 30),
                                           velmor.Sphere(0, 8, 0, 0.5, "electrons", 1e3, 40)],
                 PlaneSym=True)
    first = velmor.run(model, 5000, seed=8, workdir=tmp_path / "a", executable=EXE,
                       progress=False)
    again = velmor.model_of(first)
    assert again["OutputFile"] == velmor.OutputFile("small", 3) and again["PlaneSym"] is True
    assert again["clouds"][1] == velmor.Torus(3, 0.4, 0.5, "electrons", 1e4, 10)
    velmor.run(again, first.log.parameters["PhotonNum"], seed=8, workdir=tmp_path / "b",
               executable=EXE, progress=False)
    assert_same_files(tmp_path / "a", tmp_path / "b")
    assert velmor.model_of(first.log.path) == again
    with pytest.raises(ValueError, match="no log"):
        velmor.model_of(velmor.read_results(DATA / "shapes1"))
