"""The package installs with pip into a fresh virtual environment, with no
network, and its console scripts work there without PYTHONPATH."""

import os
import shutil
import subprocess
import sys

from conftest import DATA, PACKAGE_DIR


def test_pip_installs_the_package_and_its_console_scripts(tmp_path):
    # A copy, as pip builds in the source tree.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    env["MPLBACKEND"] = "Agg"
    bin_dir = venv / "bin"

    def pip_install(*args):
        done = subprocess.run([str(bin_dir / "pip"), "install", "--no-index",
                               "--no-build-isolation", "--no-deps", "--quiet", *args],
                              cwd=tmp_path, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    def where_imported():
        return subprocess.run([str(bin_dir / "python"), "-c",
                               "import velmor; print(velmor.__file__)"], cwd=tmp_path,
                              env=env, capture_output=True, text=True, check=True).stdout

    pip_install(str(source))
    assert where_imported().startswith(str(venv))
    plotted = subprocess.run([str(bin_dir / "velmor-plot"), str(DATA / "shapes1"), "-o",
                              "run.png"], cwd=tmp_path, env=env, capture_output=True,
                             text=True)
    assert plotted.returncode == 0, plotted.stderr
    assert (tmp_path / "run-inclination.png").exists()
    exported = subprocess.run([str(bin_dir / "velmor-fits"), str(DATA / "sym7"), "-o",
                               "run.fits"], cwd=tmp_path, env=env, capture_output=True,
                              text=True)
    assert (exported.returncode, exported.stdout) == (0, "run.fits\n"), exported.stderr
    # An editable install imports the source itself.
    pip_install("-e", str(source))
    assert where_imported().startswith(str(source))
