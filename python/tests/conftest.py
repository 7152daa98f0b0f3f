import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

DATA = pathlib.Path(__file__).parent / "data"
PACKAGE_DIR = pathlib.Path(__file__).parent.parent


@pytest.fixture
def copy_run(tmp_path):
    """Copy a fixture run into a temporary directory and return its prefix."""
    def copy(name):
        for path in DATA.glob(f"{name}?.vel"):
            shutil.copy(path, tmp_path)
        return tmp_path / name
    return copy


def edit_lines(path, edit):
    lines = pathlib.Path(path).read_text().split("\n")
    pathlib.Path(path).write_text("\n".join(edit(lines)))


def run_tool(module, *args, cwd=None):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", module, *map(str, args)], cwd=cwd,
                          env=env, capture_output=True, text=True)


def grid_results(shape, I, Q=0, U=0, V=0, mirrored=False, lambda_edges=None):
    """Results of a made-up grid of shape (polar, azimuth, wavelength) whose
    raw sums I, Q, U, V broadcast to it; the identification and parameters
    come from a fixture."""
    from velmor import read_results
    stokes = np.array([np.broadcast_to(np.asarray(s, dtype=float), shape)
                       for s in (I, Q, U, V)])
    n_theta, n_phi, n_lambda = stokes.shape[1:]
    steps = np.arange(n_theta + 1) / n_theta
    template = read_results(DATA / "shapes1")
    return template._with(
        stokes, cos_edges=1.0 - steps if mirrored else 1.0 - 2.0 * steps,
        phi_edges=np.linspace(0.0, 360.0, n_phi + 1), mirrored=mirrored,
        lambda_edges=np.linspace(4000, 6000, n_lambda + 1) if lambda_edges is None
        else np.asarray(lambda_edges, dtype=float))


def pytest_configure(config):
    # The hand-made fixtures have no error files, so reading them warns; the
    # tests of that case ask for the warning themselves.
    config.addinivalue_line("filterwarnings", "ignore::velmor.uncertainty.ErrorBoundWarning")
