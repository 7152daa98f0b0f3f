"""velmor.run with the program's options, velmor.resume, and the child
process on every way out of Python. Runs of the real program: skipped
unless VELMOR_EXE is set."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from astropy.io import fits

import velmor
from conftest import PACKAGE_DIR
from test_end_to_end import EXE, SMALL, SMALL_TEXT, needs_exe

# Lines of the run log that say when, where, how and on how many threads a
# run went, not what it computed.
_CIRCUMSTANCES = ("CommandLine", "WorkingDirectory", "Repeat", "Threads", "Start", "End",
                  "WallTime", "CPUTime", "PeakMemory", "SeedFrom", "ResumedAfter",
                  "PhotonsSampledHere")


def _comparable(path):
    """A result file's bytes without what differs between two runs of the
    same computation: the dated first line of the text files, the DATE card
    of a FITS file, the circumstances in the log."""
    data = path.read_bytes()
    if path.suffix in (".vel", ".err", ".cov"):
        return data.split(b"\n", 1)[1]
    if path.suffix == ".log":
        return b"\n".join(line for line in data.split(b"\n")
                          if line.split(b" = ")[0].decode() not in _CIRCUMSTANCES)
    if path.suffix == ".fits":
        with fits.open(path) as hdus:
            for hdu in hdus:
                hdu.header.pop("DATE", None)
            return b"".join(hdu.header.tostring().encode() + hdu.data.tobytes()
                            for hdu in hdus)
    return data


def assert_same_files(mine, theirs, ignore=("input.par",)):
    names = sorted(p.name for p in mine.iterdir() if p.name not in ignore)
    assert names == sorted(p.name for p in theirs.iterdir() if p.name not in ignore)
    for name in names:
        assert _comparable(mine / name) == _comparable(theirs / name), name


def command_line_run(directory, text, *options):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "input.par").write_text(text)
    subprocess.run([str(pathlib.Path(EXE).resolve()), *options], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@needs_exe
@pytest.mark.parametrize("options, run_options", [
    (["--seed", "4", "--peel-off", "--images", "64"], dict(seed=4, peel_off=True, images=64)),
    (["--seed", "4", "--threads", "2", "--chunk", "2000", "--peel-off", "--images", "16",
      "--fov", "3", "--image-bands", "4000,5500,7000", "--no-checkpoint"],
     dict(seed=4, threads=2, chunk=2000, peel_off=True, images=16, fov=3,
          image_bands=[4000, 5500, 7000], no_checkpoint=True)),
    (["--rng", "libc", "--seed", "9", "--strict"], dict(rng="libc", seed=9, strict=True)),
    (["--seed", "2", "--chunk", "5000"], dict(extra_args=["--seed", "2", "--chunk=5000"])),
], ids=["peel-off-images", "every-option", "libc", "extra-args"])
def test_options_give_the_command_lines_files(tmp_path, options, run_options):
    command_line_run(tmp_path / "cli", SMALL_TEXT, *options)
    results = velmor.run(SMALL, 20000, workdir=tmp_path / "api", executable=EXE,
                         progress=False, **run_options)
    assert_same_files(tmp_path / "api", tmp_path / "cli")
    if run_options.get("peel_off"):
        assert results.peel.kind == "peel" and results.direct.kind == "direct"
        np.testing.assert_array_equal(results.peel.I,
                                      velmor.read_results(tmp_path / "cli" / "small3", "peel").I)
        assert results.peel.run_prefix == results.prefix
        planes = len(run_options.get("image_bands", [0])) or 1
        assert results.images.stokes.shape == (12, planes, 4, run_options["images"],
                                                run_options["images"])
    else:
        with pytest.raises(FileNotFoundError, match="--peel-off"):
            results.peel
        with pytest.raises(FileNotFoundError, match="images"):
            results.images


@pytest.mark.parametrize("run_options, message", [
    (dict(images=8), "images need peel_off=True"),
    (dict(peel_off=True, fov=2), "fov needs images=N"),
    (dict(peel_off=True, images=5000), "images must be an integer from 1 to 4096"),
    (dict(peel_off=True, images=8, fov=-1), "fov must be a length in pc above 0"),
    (dict(peel_off=True, images=8, image_bands=[4000]), "image_bands must be a sequence"),
    (dict(chunk=0), "chunk must be an integer of at least 1"),
    (dict(rng="philox"), "rng must be 'libc'"),
    (dict(extra_args="--seed 1"), "extra_args must be a sequence of strings"),
])
def test_bad_options_are_refused_before_anything_runs(tmp_path, run_options, message):
    with pytest.raises(ValueError, match=message):
        velmor.run({}, 10, workdir=tmp_path / "run", executable="/no/such/velmor",
                   **run_options)
    assert not (tmp_path / "run").exists()


def test_photon_count_is_replaced_where_the_program_reads_it():
    from velmor.runner import _input_output_prefix, _with_photon_count
    cases = [
        ("PhotonNum 100\nSpectRes 4\n", "PhotonNum 500\nSpectRes 4\n"),
        ("# PhotonNum 7\nPhotonNum\n  100 # more\nend\nPhotonNum 3\n",
         "# PhotonNum 7\nPhotonNum\n  500 # more\nend\nPhotonNum 3\n"),
        ("PhotonNum 1 PhotonNum 2\n", "PhotonNum 1 PhotonNum 500\n"),
        ("SpectRes 4\n", "PhotonNum 500\nSpectRes 4\n"),
    ]
    for text, expected in cases:
        assert _with_photon_count(text, "500") == expected
    assert _input_output_prefix("OutputFile a 1\n# OutputFile b 2\nOutputFile c 3 end "
                                "OutputFile d 4") == "c3"
    assert _input_output_prefix("SpectRes 4") == "empty-space1"


@needs_exe
def test_resume_extends_a_run_to_the_uninterrupted_files(tmp_path):
    first = velmor.run(SMALL, 20000, seed=6, peel_off=True, images=8,
                       workdir=tmp_path / "api", executable=EXE, progress=False)
    chunk = first.log.number("run", "Chunk")
    extended = velmor.resume(tmp_path / "api", photons=40000, threads=3, executable=EXE,
                             progress=False)
    assert extended.params["photons_sampled"] == 40000
    assert extended.log.number("result", "ResumedAfter") == 20000
    command_line_run(tmp_path / "cli", SMALL_TEXT.replace("20000", "40000"), "--seed", "6",
                     "--peel-off", "--images", "8", "--chunk", str(chunk))
    assert_same_files(tmp_path / "api", tmp_path / "cli")


def test_resume_needs_a_run(tmp_path):
    with pytest.raises(FileNotFoundError, match="no input.par"):
        velmor.resume(tmp_path)
    (tmp_path / "input.par").write_text("OutputFile x 1\n")
    with pytest.raises(FileNotFoundError, match="no run log x1.log"):
        velmor.resume(tmp_path)


@needs_exe
def test_relative_clump_file_is_copied_into_the_run(tmp_path, monkeypatch):
    exe = str(pathlib.Path(EXE).resolve())
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rows.txt").write_text("3 0 0 0.2\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "rows.txt").write_text("-3 0 0 0.1\n")
    model = {"clouds": [velmor.ClumpFile("rows.txt", "electrons", 1e4),
                        velmor.ClumpFile("sub/rows.txt", "electrons", 1e4),
                        velmor.ClumpFile("./rows.txt", "electrons", 1e4)]}
    with pytest.raises(FileNotFoundError, match="ClumpFile 'gone.txt': no such file"):
        velmor.run({"clouds": [velmor.ClumpFile("gone.txt", "electrons", 1)]}, 10,
                   workdir="gone", executable=exe)
    r = velmor.run(model, 100, seed=1, workdir="run", executable=exe, progress=False)
    from velmor.results import clump_positions
    placed = [clump_positions(r, c, executable=exe).tolist() for c in r.clouds]
    assert placed == [[[3, 0, 0, 0.2]], [[-3, 0, 0, 0.1]], [[3, 0, 0, 0.2]]]
    assert "ClumpFile rows.txt electrons" in (tmp_path / "run" / "input.par").read_text()
    assert "ClumpFile rows-1.txt" in (tmp_path / "run" / "input.par").read_text()


# -- the child process on every way out ----------------------------------------

LONG = """import signal, sys, threading, time, concurrent.futures
signal.signal(signal.SIGINT, signal.default_int_handler)   # as a notebook has it
import velmor
exe, base = sys.argv[1], sys.argv[2]
model = {"ContSource": velmor.ContSource(0, 0, 0, 1),
         "clouds": [velmor.Sphere(0, 0, 0, 1, "electrons", 2e5)],
         "SpectRes": 2, "ThetaViewAng": 2}
def one(i):
    return velmor.run(model, 10**9, seed=i, threads=1, chunk=10000, workdir=f"{base}/{i}",
                      executable=exe, progress=False)
"""

WAYS_OUT = {
    # A SIGINT to Python alone (a notebook's interrupt) in a thread-pool grid.
    "interrupt-in-a-grid": (3, signal.SIGINT, """
with concurrent.futures.ThreadPoolExecutor(3) as pool:
    list(pool.map(one, range(3)))
"""),
    # SIGTERM kills Python at once, without a handler: the kernel tells the child.
    "sigterm-to-python": (1, signal.SIGTERM, "one(0)\n"),
    "sigkill-to-python": (1, signal.SIGKILL, "one(0)\n"),
    # The interpreter ends with a run in a daemon thread.
    "exit-with-a-daemon-run": (1, None, """
threading.Thread(target=one, args=(0,), daemon=True).start()
import os
while not os.path.exists(f"{base}/0/empty-space1.log"):
    time.sleep(0.05)
time.sleep(0.5)
"""),
}


def _children(pid):
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            pass
    return found


def _alive(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except OSError:
        return False


@needs_exe
@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs /proc")
@pytest.mark.parametrize("way", WAYS_OUT)
def test_no_run_outlives_python(tmp_path, way):
    runs, sent, body = WAYS_OUT[way]
    script = tmp_path / "script.py"
    script.write_text(LONG + textwrap.dedent(body))
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    python = subprocess.Popen([sys.executable, str(script), str(pathlib.Path(EXE).resolve()),
                               str(tmp_path)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True)
    logs = [tmp_path / str(i) / "empty-space1.log" for i in range(runs)]
    children = []
    try:
        deadline = time.monotonic() + 30
        while not all(log.exists() for log in logs) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(log.exists() for log in logs), python.stderr.read1().decode()
        children = _children(python.pid)
        assert len(children) == runs
        time.sleep(0.5)         # the log comes just before the stop handlers
        if sent is not None:
            os.kill(python.pid, sent)
        python.wait(timeout=30)
        deadline = time.monotonic() + 30
        while any(_alive(c) for c in children) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(_alive(c) for c in children)
    finally:
        for pid in [python.pid] + children:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)
        python.wait()
    stop = "SIGINT" if sent == signal.SIGINT else "SIGTERM"
    for log in logs:
        assert velmor.read_run_log(log).status == f"stopped by {stop}"
    if way == "interrupt-in-a-grid":
        assert b"KeyboardInterrupt" in python.stderr.read()
        # Each stopped run resumes; cut to a chunk more, it is the
        # uninterrupted run of that many photons.
        merged = velmor.read_run_log(logs[1]).photons_sampled
        resumed = velmor.resume(tmp_path / "1", photons=merged + 10000, executable=EXE,
                                progress=False)
        assert resumed.params["photons_sampled"] == merged + 10000
        text = (tmp_path / "1" / "input.par").read_text().replace(
            f"PhotonNum {merged + 10000}", "PhotonNum 1000000000")
        assert text == (tmp_path / "0" / "input.par").read_text()
        command_line_run(tmp_path / "cli", (tmp_path / "1" / "input.par").read_text(),
                         "--seed", "1", "--chunk", "10000")
        assert_same_files(tmp_path / "1", tmp_path / "cli", ignore=("input.par",))
