"""A group of clumps in the result files: one cloud entry for the whole
group, and its clumps placed again on request, checked by their digest."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

from velmor import read_results
from velmor.results import ECHO_ITEMS, clump_positions

EXE = os.environ.get("VELMOR_EXE")
needs_program = pytest.mark.skipif(not EXE, reason="VELMOR_EXE not set")

INPUT = """PhotonNum 200
SpectRes 2
OutputFile clumpy 1
Sphere 5 0 0 1 electrons 1 0
Clumps Torus 1 0.3 0.2 3000 0.005 electrons 1e-06 100 7
ClumpFile rows.txt electrons 2 0
Cylinder 8 1 1 electrons 2 0
end
"""
ROWS = "0 0 3 0.5\n0 0 4.5 0.25\n"


def run_model(work):
    (work / "input.par").write_text(INPUT)
    (work / "rows.txt").write_text(ROWS)
    done = subprocess.run([EXE, "--seed", "1", "--threads", "1"], cwd=work,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return read_results(work / "clumpy1")


@needs_program
def test_groups_read_as_one_cloud_each_between_the_others(tmp_path):
    results = run_model(tmp_path)
    assert results.params["n_clouds"] == 1 + 3000 + 2 + 1
    shapes = [c["shape"] for c in results.clouds]
    assert shapes == ["Sphere", "Clumps", "Clumps", "Cylinder"]
    hosted, rows = results.clouds[1], results.clouds[2]
    assert hosted["count"] == 3000 and hosted["first"] == 2
    assert hosted["line"] == "Clumps Torus 1 0.3 0.2 3000 0.005 electrons 1e-06 100 7"
    assert (hosted["density"], hosted["velocity"], hosted["dust"]) == (1e-06, 100, False)
    assert rows["first"] == 3002 and rows["keyword"] == "ClumpFile"
    assert results.clouds[3]["radius"] == 8


@needs_program
def test_clumps_placed_again_are_the_runs_own(tmp_path):
    results = run_model(tmp_path)
    hosted = clump_positions(results, results.clouds[1], executable=EXE)
    assert hosted.shape == (3000, 4)
    assert np.all(hosted[:, 3] == 0.005)
    rho = np.hypot(hosted[:, 0], hosted[:, 1])
    assert np.all(((rho - 1) / 0.2) ** 2 + (hosted[:, 2] / 0.3) ** 2 <= 1)
    rows = clump_positions(results, results.clouds[2], executable=EXE)
    assert rows.tolist() == [[0, 0, 3, 0.5], [0, 0, 4.5, 0.25]]

    # A clump file changed since the run no longer matches its digest.
    (tmp_path / "rows.txt").write_text("0 0 3 0.5\n0 0 4.6 0.25\n")
    with pytest.raises(ValueError, match="differ from the run's"):
        clump_positions(results, results.clouds[2], executable=EXE)
    with pytest.raises(ValueError, match="not a group of clumps"):
        clump_positions(results, results.clouds[0], executable=EXE)


def test_a_group_claiming_more_clouds_than_the_file_holds_is_refused(tmp_path):
    data = pathlib.Path(__file__).parent / "data"
    for name in data.glob("shapes1?.vel"):
        text = name.read_text(encoding="latin-1").split("\n")
        words = text[2].split()
        n_index = len(ECHO_ITEMS) - 1
        words[n_index] = "3"
        text[2] = " ".join(words[:n_index + 1]) + " 4 5 2 Clumps x 0123456789abcdef 0 1 0 "
        (tmp_path / name.name).write_text("\n".join(text), encoding="latin-1")
    from velmor.errors import FormatError
    with pytest.raises(FormatError, match="clump count 1 to 3"):
        read_results(tmp_path / "shapes1")


@needs_program
def test_a_clump_torus_comes_back_as_its_record_and_its_clumps(tmp_path):
    from velmor.keywords import ClumpTorus, model_of
    line = "ClumpTorus Gauss 0.5 10 1 30 0 0.02 fixed N0 2 1 5500 electrons 0 7"
    (tmp_path / "input.par").write_text(f"PhotonNum 100\nSpectRes 1\nOutputFile t 1\n{line}\nend\n")
    done = subprocess.run([EXE, "--seed", "1", "--threads", "1"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    results = read_results(tmp_path / "t1")
    group = results.clouds[0]
    assert group["line"] == line and group["count"] == results.params["n_clouds"]
    [record] = model_of(results)["clouds"]
    assert isinstance(record, ClumpTorus)
    assert (record.law, record.radial_ratio, record.amount, record.number, record.seed) == (
        "Gauss", 10, "N0", 2, 7)
    clumps = clump_positions(results, group, executable=EXE)
    r = np.sqrt((clumps[:, :3] ** 2).sum(axis=1))
    assert len(clumps) == group["count"] and r.min() >= 0.5 and r.max() <= 5
