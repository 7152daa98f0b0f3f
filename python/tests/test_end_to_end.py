"""Runs of the real program: set VELMOR_EXE to the executable (and
VELMOR_EXAMPLE to an input file for the example run); skipped otherwise."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
from astropy.io import fits

from conftest import run_tool
from velmor import read_dust, read_results

EXE = os.environ.get("VELMOR_EXE")
EXAMPLE = os.environ.get("VELMOR_EXAMPLE")
needs_exe = pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")


def run_program(directory, seed):
    subprocess.run([str(pathlib.Path(EXE).resolve()), "--seed", str(seed)], cwd=directory,
                   check=True, stdout=subprocess.DEVNULL)
    (first,) = directory.glob("*I.vel")
    return read_results(first)


@needs_exe
@pytest.mark.skipif(not EXAMPLE, reason="VELMOR_EXAMPLE is not set")
def test_example_run_reads_plots_and_exports(tmp_path):
    shutil.copy(EXAMPLE, tmp_path / "input.par")
    results = run_program(tmp_path, seed=7)
    params = results.params
    assert params["photons_sampled"] == params["photon_num"]
    assert 0 < results.I.sum() <= params["photons_sampled"]
    assert results.I.shape == (params["n_theta"], params["n_phi"], params["n_lambda"])
    done = run_tool("velmor.plot", results.prefix, "-o", tmp_path / "run.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "run-inclination.png").stat().st_size > 0
    done = run_tool("velmor.fits", results.prefix, "-o", tmp_path / "run.fits")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(fits.getdata(tmp_path / "run.fits"), results.stokes)
    for dust_file in tmp_path.glob("*.dst"):
        model = read_dust(dust_file)
        assert model.n_lambda == params["grain_lambda_num"]
        assert run_tool("velmor.plot", dust_file, "-o", tmp_path / "dust.png").returncode == 0
    assert any(tmp_path.glob("*.dst")) == any(c["dust"] for c in results.clouds)


# Light of a central point source scattered by electrons. Equatorial matter
# polarises it parallel to the projected axis (q < 0), polar cones
# perpendicular to it (q > 0). A blob above the equator seen edge-on from +x
# (azimuth bins next to 0) sits up and to the right of the source, where the
# polarisation runs from upper left to lower right: between the directions of
# increasing azimuth and polar angle, so u > 0; its mirror blob gives u < 0.
@needs_exe
@pytest.mark.parametrize("cloud, photons, n_phi, sign_q, sign_u", [
    ("Torus 10 2 2 electrons 1e5 0", 200000, 1, -1, 0),
    ("Double-cone 1 10 30 electrons 1e5 0", 200000, 1, +1, 0),
    ("Sphere 0 1.5 1.5 1.2 electrons 1e6 0", 1000000, 16, 0, +1),
    ("Sphere 0 1.5 -1.5 1.2 electrons 1e6 0", 1000000, 16, 0, -1),
], ids=["equatorial-ring", "polar-cones", "blob-above", "blob-below"])
def test_polarisation_convention(tmp_path, cloud, photons, n_phi, sign_q, sign_u):
    (tmp_path / "input.par").write_text(
        f"PhotonNum {photons}\nContSource 0 0 0 1 0\n{cloud}\nThetaViewAng 10\n"
        f"PhiViewAng {n_phi}\nSpectRes 10\nOutputFile conv 1\nend\n")
    results = run_program(tmp_path, seed=3)
    # inclinations 53 to 127 degrees; azimuths within 22.5 degrees of +x
    azimuths = [0, n_phi - 1] if n_phi > 1 else None
    I, Q, U, _ = results.sum_azimuth(azimuths).stokes[:, 2:8].sum(axis=(1, 2, 3))
    error = 1 / np.sqrt(I)   # bound on the error of q and u, as in velmor.derived
    for value, sign in ((Q / I, sign_q), (U / I, sign_u)):
        if sign:
            assert sign * value > 4 * error
