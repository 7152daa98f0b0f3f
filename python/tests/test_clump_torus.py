"""Tori of clumps as velmor.run group records: ClumpTorus and TwoPhaseTorus
write the lines the program reads and come back from its listing and its
result files as the same records."""

import os

import numpy as np
import pytest

import velmor
from velmor.keywords import group_record, input_lines, model_of
from velmor.results import clump_positions

EXE = os.environ.get("VELMOR_EXE")

LAW = ("Gauss", 0.5, 10, 1, 30, 0, 0.02, "fixed", "N0", 2, 1, 5500)


@pytest.mark.parametrize("record, line", [
    (velmor.ClumpTorus(*LAW, "electrons", 0, 7),
     "ClumpTorus Gauss 0.5 10.0 1.0 30.0 0.0 0.02 fixed N0 2.0 1.0 5500.0 electrons 0.0 7"),
    (velmor.TwoPhaseTorus(*LAW, 0.25, "dust", 100, 7),
     "TwoPhaseTorus Gauss 0.5 10.0 1.0 30.0 0.0 0.02 fixed N0 2.0 1.0 5500.0 0.25 dust 100.0 7"),
    (dict(shape="TwoPhaseTorus", law="Disc", inner_radius=1, radial_ratio=5, index=1.5,
          angle=60, steepness=4, radius=0.01, radius_law="linear", amount="count", number=300,
          density_or_depth=1e4, depth_lambda=5500, in_clumps=1, medium="electrons",
          velocity=0, seed=3),
     "TwoPhaseTorus Disc 1.0 5.0 1.5 60.0 4.0 0.01 linear count 300.0 10000.0 5500.0 1.0 "
     "electrons 0.0 3"),
])
def test_tori_write_their_line_and_read_back_from_it(record, line):
    [written] = [l for l in input_lines({"clouds": [record]}, 10) if l.split()[0] in (
        "ClumpTorus", "TwoPhaseTorus")]
    assert written == line
    back = group_record(line)
    assert back.line() == line
    if not isinstance(record, dict):
        assert back == record


def test_a_torus_line_of_another_length_is_refused():
    with pytest.raises(ValueError, match="needs 16 values"):
        group_record("TwoPhaseTorus Gauss 0.5 10 1 30 0 0.02 fixed N0 2 1 5500 dust 0 7")


@pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")
def test_a_two_phase_torus_runs_and_comes_back_from_its_results(tmp_path):
    torus = velmor.TwoPhaseTorus(*LAW, 0.5, "electrons", 0, 7)
    results = velmor.run({"SpectRes": 1, "OutputFile": ("t", 1), "clouds": [torus]}, 200,
                         seed=1, threads=1, workdir=tmp_path, executable=EXE)
    [group] = results.clouds
    assert group["keyword"] == "TwoPhaseTorus" and group_record(group["line"]) == torus
    assert group["count"] == results.params["n_clouds"]
    [record] = model_of(results)["clouds"]
    assert record == torus
    clumps = clump_positions(results, group, executable=EXE)
    r = np.sqrt((clumps[:, :3] ** 2).sum(axis=1))
    assert len(clumps) == group["count"] and r.min() >= 0.5 and r.max() <= 5
    assert results.log.number("clumps", "Clumps1.MassInClumps") == 0.5
    smooth = results.log.number("clumps", "Clumps1.SmoothEquatorDepthAtLambdaMin")
    law = results.log.number("clumps", "Clumps1.LawEquatorDepthAtLambdaMin")
    assert smooth == pytest.approx(law, rel=1e-3) and law == pytest.approx(2 * 2 / 3, rel=1e-3)
