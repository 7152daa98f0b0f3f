import os
import pathlib
import shutil
import subprocess
import sys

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
