"""The geometry preview: the shapes' inside tests against their volumes,
input files read as the program reads them, the figure and its command."""

import math
import pathlib

import numpy as np
import pytest

import velmor
from conftest import PACKAGE_DIR, run_tool
from test_end_to_end import EXE, needs_exe
from velmor import geometry

EXAMPLES = PACKAGE_DIR.parent / "examples"

# Volume of each shape; the share of uniform points in a box that fall
# inside is binomial, and the bound is 4 of its standard deviations.
SHAPES = [
    (dict(shape="Torus", radius=2.0, semi_axis_z=0.5, semi_axis_r=0.8),
     2 * math.pi ** 2 * 2.0 * 0.5 * 0.8),
    (dict(shape="Cylinder", radius=2.0, half_height=0.7, half_width=0.5),
     2 * math.pi * 2.0 * 1.0 * 1.4),
    (dict(shape="Double-cone", r_inner=0.5, r_outer=2.5, half_angle=35.0),
     4 * math.pi / 3 * (2.5 ** 3 - 0.5 ** 3) * (1 - math.cos(math.radians(35)))),
    (dict(shape="Sphere", x=0.3, y=-0.2, z=0.5, radius=1.7), 4 * math.pi / 3 * 1.7 ** 3),
]


@pytest.mark.parametrize("cloud, volume", SHAPES, ids=[c["shape"] for c, _ in SHAPES])
def test_inside_tests_hold_the_shapes_volume(cloud, volume):
    n, half = 400000, 3.0
    points = np.random.default_rng(2).uniform(-half, half, (3, n))
    share = geometry.inside(cloud, *points).mean()
    expected = volume / (2 * half) ** 3
    assert abs(share - expected) < 4 * math.sqrt(expected * (1 - expected) / n)


@needs_exe
@pytest.mark.parametrize("name", ["agn.par", "clumpy-nucleus.par", "electron-cones.par"])
def test_input_read_as_the_program_reads_it(name):
    mine = geometry.read_input(EXAMPLES / name)
    resolved = geometry.resolved_model(EXAMPLES / name, executable=EXE)
    clouds, hosts = geometry.clouds_of(mine)
    program, no_hosts = geometry.clouds_of(resolved)
    assert no_hosts == []
    assert len(program) == len(clouds) + sum(h["count"] for h in hosts)
    for key in ("LambdaMin", "LambdaMax", "SpectRes", "ThetaViewAng", "PhiViewAng", "PlaneSym"):
        assert mine.get(key, resolved[key]) == pytest.approx(resolved[key])
    for record in ("ContSource", "BLSource", "NLSource"):
        if record in mine:
            assert mine[record] == resolved[record]
    # Clumps lie in their host, as the program's placement put them.
    for host in hosts:
        spheres = [c for c in program if c["shape"] == "Sphere" and
                   c["radius"] == pytest.approx(host["radius"])]
        centres = np.array([[c["x"], c["y"], c["z"]] for c in spheres]).T
        assert geometry.inside(dict(geometry._host_cloud(host)), *centres).all()


def test_figure_and_command(tmp_path):
    fig = velmor.plot_geometry(EXAMPLES / "agn.par", tmp_path / "a.png", extent=3)
    assert len(fig.axes) == 3 and (tmp_path / "a.png").read_bytes().startswith(b"\x89PNG")
    done = run_tool("velmor.plot", "--geometry", EXAMPLES / "clumpy-nucleus.par", "-o",
                    tmp_path / "g.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "g.png").stat().st_size > 0
    sections = geometry.section(geometry.clouds_of(geometry.read_input(
        EXAMPLES / "electron-cones.par"))[0], "xz", 12, n=101, quantity="tau")[0]
    finite = sections[np.isfinite(sections)]
    assert finite.size and np.allclose(finite, finite[0])      # one cloud, one value
