"""A two-phase torus in the result files: its smooth host as a cloud of its
own, then its clumps as one group, placed again from the group's line."""

import os
import subprocess

import numpy as np
import pytest

from velmor import read_results
from velmor.results import clump_positions

EXE = os.environ.get("VELMOR_EXE")


@pytest.mark.skipif(not EXE, reason="VELMOR_EXE not set")
def test_the_host_then_the_group_and_the_clumps_placed_again(tmp_path):
    (tmp_path / "input.par").write_text(
        "PhotonNum 200\nSpectRes 2\nOutputFile phases 1\n"
        "Two-phase Torus 1 0.3 0.2 500 0.01 electrons 2e5 1e4 100 7\nend\n")
    done = subprocess.run([EXE, "--seed", "1", "--threads", "1"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    results = read_results(tmp_path / "phases1")
    assert results.params["n_clouds"] == 501
    host, group = results.clouds
    assert host["shape"] == "Torus" and host["density"] == 1e4 and host["velocity"] == 100
    assert group["shape"] == "Clumps" and group["keyword"] == "Two-phase"
    assert (group["first"], group["count"], group["density"]) == (2, 500, 2e5)
    clumps = clump_positions(results, group, executable=EXE)
    assert clumps.shape == (500, 4) and np.all(clumps[:, 3] == 0.01)


def test_two_phase_record_writes_the_line_the_program_lists():
    import velmor
    from velmor.keywords import group_record, input_lines
    record = velmor.TwoPhase(("Torus", 1, 0.3, 0.2), 500, 0.01, "electrons", 2e5, 1e4, 100, 7)
    lines = [l for l in input_lines({"clouds": [record]}, 200) if l.startswith("Two-phase")]
    assert len(lines) == 1 and lines[0].startswith("Two-phase Torus 1.0 0.3 0.2 500 0.01 "), lines
    assert group_record(lines[0]) == record
