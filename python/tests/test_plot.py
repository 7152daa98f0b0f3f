import pytest

from conftest import DATA, edit_lines, run_tool

PNG, PDF = b"\x89PNG", b"%PDF"


@pytest.mark.parametrize("source, options, outputs", [
    ("shapes1", [], {"out.png": PNG, "out-inclination.png": PNG}),
    ("shapes1V.vel", ["--theta", "0", "1", "--phi", "1", "--fold", "--band", "4500", "6000"],
     {"out.png": PNG, "out-inclination.png": PNG}),
    ("sym7", [], {"out.pdf": PDF, "out-inclination.pdf": PDF}),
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
    assert (done.returncode, done.stderr) == (1, f"velmor-plot: {message}\n")


@pytest.mark.parametrize("tool", ["velmor.plot", "velmor.fits"])
def test_malformed_file_gives_one_line_and_status_1(copy_run, tmp_path, tool):
    prefix = copy_run("shapes1")
    edit_lines(f"{prefix}Q.vel", lambda lines: lines[:8])
    done = run_tool(tool, prefix, "-o", tmp_path / "x.png")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert "shapes1Q.vel, line 9: expected" in done.stderr
    assert not (tmp_path / "x.png").exists()
