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


def test_overlapping_media_add_in_the_section():
    a = dict(shape="Sphere", x=-0.5, y=0, z=0, radius=1.0, dust=False, density=2.0)
    b = dict(a, x=0.5, density=3.0)
    values, axis = geometry.section([a, b], "xz", 2.0, n=5)     # steps of 1 pc
    middle = len(axis) // 2
    np.testing.assert_array_equal(values[middle], [np.nan, 2.0, 5.0, 3.0, np.nan])


# The preview's inside tests against the program's own, through its
# overlap report: a probe sphere of PROBE pc at a point shares a volume with
# exactly the clouds that hold the point, and `velmor --check` lists those
# pairs. The clouds keep apart, so a point lies in one at most and the
# three pairs the report names are enough. Points closer to a border than
# the probe's size may go either way and are left out.
PROBED = {"SpectRes": 4, "ThetaViewAng": 1,
          "clouds": [velmor.Torus(1.0, 0.3, 0.5, "electrons", 1e3),
                     velmor.Cylinder(3.0, 0.5, 0.3, "electrons", 1e3),
                     velmor.DoubleCone(0.5, 4, 30, "electrons", 1e3),
                     velmor.Sphere(0.5, -0.5, -6, 1, "electrons", 1e3),
                     velmor.Clumps(("Sphere", 5, 5, 0, 1.5), 30, 0.2, "electrons", 1e3, 0, 7)]}
PROBE, BORDER = 1e-4, 1e-3


def program_holders(directory, point):
    """The clouds (0-based) that the program finds at ``point``."""
    import subprocess
    from velmor.keywords import input_lines
    model = dict(PROBED, clouds=PROBED["clouds"] + [velmor.Sphere(*point, PROBE, "electrons",
                                                                  1.0)])
    (directory / "input.par").write_text("\n".join(input_lines(model, 1)) + "\n")
    done = subprocess.run([EXE, "--check"], cwd=directory, capture_output=True, text=True,
                          check=True)
    lines = done.stdout.split("[overlaps]\n")[-1].splitlines() if "[overlaps]" in done.stdout \
        else []
    values = dict(line.split(" = ") for line in lines if " = " in line)
    pairs = [tuple(int(w) for w in v.split()) for k, v in values.items() if k[7:].isdigit()]
    assert int(values.get("Overlaps", 0)) == len(pairs) <= 1, values   # one cloud at most
    return {a - 1 for a, _ in pairs}


@needs_exe
def test_preview_agrees_with_the_programs_inside_test(tmp_path):
    clouds, hosts = geometry.clouds_of(geometry.resolved_model(PROBED, executable=EXE))
    assert hosts == [] and len(clouds) == 4 + 30
    rng = np.random.default_rng(5)
    # Points in each cloud, points BORDER inside and outside of where a ray
    # from them leaves it (found by bisection with the preview's test: the
    # points that tell two inside tests apart), and a few anywhere.
    candidates = rng.uniform(-7, 7, (3, 400000))
    holder = np.full(candidates.shape[1], -1)
    for k, c in enumerate(clouds):
        holder[geometry.inside(c, *candidates)] = k
    groups = [np.flatnonzero(holder == k) for k in range(4)] + [np.flatnonzero(holder >= 4)]
    inner = candidates[:, np.concatenate([rng.choice(g, 10, replace=False)
                                          for g in groups])].T
    borders = []
    for start in inner:
        cloud = clouds[holder[np.flatnonzero((candidates.T == start).all(axis=1))[0]]]
        ray = rng.normal(size=3)
        ray /= np.linalg.norm(ray)
        steps = np.arange(0, 15, 0.01)
        out = steps[~geometry.inside(cloud, *(start[:, None] + ray[:, None] * steps))][0]
        low, high = out - 0.01, out
        for _ in range(40):
            mid = 0.5 * (low + high)
            low, high = (mid, high) if geometry.inside(cloud, *(start + mid * ray)) else \
                (low, mid)
        borders += [start + (low - BORDER) * ray, start + (high + BORDER) * ray]
    points = np.concatenate([inner, borders, rng.uniform(-7, 7, (10, 3))])
    offsets = 2 * PROBE * np.vstack([np.eye(3), -np.eye(3)])
    compared = 0
    for point in points:
        near = point + np.vstack([np.zeros(3), offsets])
        mine = np.array([geometry.inside(c, *near.T) for c in clouds])     # [cloud, point]
        if (mine != mine[:, :1]).any():
            continue                                    # on a border, to the probe's size
        assert program_holders(tmp_path, point) == set(np.flatnonzero(mine[:, 0])), point
        compared += 1
    assert compared >= 0.9 * len(points)
