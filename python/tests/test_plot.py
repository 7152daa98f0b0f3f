import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

from conftest import DATA, edit_lines, grid_results, run_tool
from velmor import read_dust, read_results
from velmor.plot import dust_figure, inclination_figure, spectra_figure

PNG, PDF = b"\x89PNG", b"%PDF"


@pytest.mark.parametrize("source, options, outputs", [
    ("shapes1", [], {"out.png": PNG, "out-inclination.png": PNG}),
    ("shapes1V.vel", ["--theta", "0", "1", "--phi", "1", "--fold", "--band", "4500", "6000"],
     {"out.png": PNG, "out-inclination.png": PNG}),
    ("sym7", [], {"out.pdf": PDF, "out-inclination.pdf": PDF}),
    ("sym7", ["--luminosity", "1e44", "--distance", "20"], {"out.png": PNG,
                                                            "out-inclination.png": PNG}),
    ("rayleigh.dst", ["--wavelengths", "5000"], {"out.pdf": PDF}),
])
def test_writes_figures(tmp_path, source, options, outputs):
    first = next(iter(outputs))
    done = run_tool("velmor.plot", DATA / source, "-o", tmp_path / first, *options)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(outputs)
    for name, magic in outputs.items():
        assert (tmp_path / name).read_bytes().startswith(magic)


@pytest.mark.parametrize("arguments, message", [
    (["--theta", "3"], "polar bin 3 out of range 0 to 2"),
    (["--fold", "--theta", "2"], "polar bin 2 out of range 0 to 1"),
    (["--phi", "2"], "azimuth bin 2 out of range 0 to 1"),
])
def test_refuses_bins_outside_the_grid(tmp_path, arguments, message):
    done = run_tool("velmor.plot", DATA / "shapes1", "-o", tmp_path / "x.png", *arguments)
    # The fixture has no error files, which a note says first.
    note, refusal = done.stderr.splitlines()
    assert note.startswith("velmor-plot: note: ") and "1/sqrt(N)" in note
    assert (done.returncode, refusal) == (1, f"velmor-plot: {message}")


@pytest.mark.parametrize("tool", ["velmor.plot", "velmor.fits"])
def test_malformed_file_gives_one_line_and_status_1(copy_run, tmp_path, tool):
    prefix = copy_run("shapes1")
    edit_lines(f"{prefix}Q.vel", lambda lines: lines[:8])
    done = run_tool(tool, prefix, "-o", tmp_path / "x.png")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert "shapes1Q.vel, line 9: expected" in done.stderr
    assert not (tmp_path / "x.png").exists()


def test_more_than_three_polar_bins_get_a_panel_each():
    results = grid_results((5, 1, 3), I=100, Q=-30)
    flux_axes = [ax for ax in spectra_figure(results, range(3)).axes
                 if ax.get_ylabel().startswith("$F")]
    assert len(flux_axes) == 1 and len(flux_axes[0].patches) == 3 * 2   # curve and band
    panels = [ax for ax in spectra_figure(results, range(4)).axes
              if ax.get_visible() and ax.patches and ax.get_title()]
    assert [len(ax.patches) for ax in panels] == [2] * 4


def test_angle_drawn_only_where_the_degree_is_twice_its_error():
    # 100 packets a bin: sigma_p is 0.1; p = 0.3, 0.19, 0.2, 0 (Q < 0: along the axis)
    fig = spectra_figure(grid_results((1, 1, 4), I=100, Q=[-30, -19, -20, 0]), [0])
    angle_axis = next(ax for ax in fig.axes if ax.get_ylabel().startswith("position"))
    (points,) = [line for line in angle_axis.lines if line.get_marker() == "o"]
    np.testing.assert_allclose(points.get_xdata(), [4250, 5250])     # bins 0 and 2
    np.testing.assert_allclose(points.get_ydata(), [0, 0])            # IAU: along the axis


def _labels(axis):
    lo, hi = sorted(axis.get_view_interval())
    texts = []
    for locator, formatter in ((axis.get_major_locator(), axis.get_major_formatter()),
                               (axis.get_minor_locator(), axis.get_minor_formatter())):
        locs = [loc for loc in locator() if lo <= loc <= hi]
        formatter.set_locs(locs)
        texts += [formatter(loc) for loc in locs if formatter(loc)]
    return texts


@pytest.mark.parametrize("figure", [
    lambda: dust_figure(read_dust(DATA / "rayleigh.dst"), None),
    lambda: spectra_figure(grid_results((2, 1, 3), I=[[[1e4]], [[10]]]), [0, 1]),
    lambda: inclination_figure(read_results(DATA / "sym7"), (None, None), 1e44, 20),
])
def test_every_axis_is_labelled_readably(figure):
    fig = figure()
    FigureCanvasAgg(fig).draw()
    axes = [ax for ax in fig.axes if ax.get_visible() and ax.get_ylabel()]
    logs = [ax for ax in axes if ax.get_yscale() == "log"]
    assert logs or "inclination" in axes[-1].get_xlabel()
    for ax in logs:
        assert len(_labels(ax.yaxis)) >= 2, ax.get_ylabel()
    for ax in axes:      # units in brackets, or a ratio
        assert "[" in ax.get_ylabel() or ax.get_ylabel() in ("albedo",) or "S_{1" in \
            ax.get_ylabel(), ax.get_ylabel()
    if "inclination" in axes[-1].get_xlabel():
        assert "erg s$^{-1}$ cm$^{-2}$" in axes[-1].get_ylabel()


@pytest.mark.parametrize("p_axis", ["shared", "own", "log"])
def test_small_multiples_degree_axes(p_axis):
    from conftest import grid_results
    from velmor.plot import spectra_figure
    # p from 0.5 to 30 %: one shared linear axis flattens the smallest.
    run = grid_results((6, 1, 4), 100.0, Q=np.linspace(0.5, 30, 6)[:, None, None])
    fig = spectra_figure(run, range(6), p_axis=p_axis)
    columns = 3                       # 6 bins: two blocks of three columns
    degree = [fig.axes[row * columns + c] for row in (1, 4) for c in range(columns)]
    limits = {ax.get_ylim() for ax in degree}
    assert (len(limits) == 6) == (p_axis == "own")
    assert {ax.get_yscale() for ax in degree} == {"log" if p_axis == "log" else "linear"}
    with pytest.raises(ValueError, match="p_axis must be one of"):
        spectra_figure(run, range(6), p_axis="row")
