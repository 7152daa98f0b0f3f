"""Runs of the real program: set VELMOR_EXE to the executable (and
VELMOR_EXAMPLE to an input file for the example run); skipped otherwise."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits

import velmor
from conftest import PACKAGE_DIR, run_tool
from velmor import flux, read_dust, read_results, stokes_fractions
from velmor.fits import write_fits

EXE = os.environ.get("VELMOR_EXE")
EXAMPLE = os.environ.get("VELMOR_EXAMPLE")
needs_exe = pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")


def run_program(directory, *options):
    subprocess.run([str(pathlib.Path(EXE).resolve()), *options], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL)
    (first,) = directory.glob("*I.vel")
    return read_results(first)


@needs_exe
@pytest.mark.skipif(not EXAMPLE, reason="VELMOR_EXAMPLE is not set")
def test_example_run_reads_plots_and_exports(tmp_path):
    shutil.copy(EXAMPLE, tmp_path / "input.par")
    results = run_program(tmp_path, "--seed", "7")
    params = results.params
    assert params["photons_sampled"] == params["photon_num"]
    assert 0 < results.I.sum() <= params["photons_sampled"]
    assert results.I.shape == (params["n_theta"], params["n_phi"], params["n_lambda"])
    done = run_tool("velmor.plot", results.prefix, "-o", tmp_path / "run.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "run-inclination.png").stat().st_size > 0
    done = run_tool("velmor.fits", results.prefix, "-o", tmp_path / "run.fits")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(fits.getdata(tmp_path / "run.fits", "NPACKETS"), results.I)
    for dust_file in tmp_path.glob("*.dst"):
        model = read_dust(dust_file)
        assert model.n_lambda == params["grain_lambda_num"]
        assert run_tool("velmor.plot", dust_file, "-o", tmp_path / "dust.png").returncode == 0
    assert any(tmp_path.glob("*.dst")) == any(c["dust"] for c in results.clouds)


# Light of a central point source scattered by electrons, in the IAU frame
# (north the projected +z axis, east the direction of decreasing azimuth).
# Equatorial matter polarises it along the projected axis (Q > 0, position
# angle 0), polar cones perpendicular to it (Q < 0, 90). A blob above the
# equator at +y, seen edge-on from +x, lies to the north-west of the
# source (east is -y); scattered light is polarised perpendicular to that
# direction, north-east to south-west (position angle 45, U > 0); its mirror
# blob below lies to the south-west (135, U < 0).
@needs_exe
@pytest.mark.parametrize("cloud, photons, n_phi, sign_q, sign_u, angle", [
    (velmor.Torus(10, 2, 2, "electrons", 1e5), 200000, 1, +1, 0, 0),
    (velmor.DoubleCone(1, 10, 30, "electrons", 1e5), 200000, 1, -1, 0, 90),
    (velmor.Sphere(0, 1.5, 1.5, 1.2, "electrons", 1e6), 1000000, 16, 0, +1, None),
    (velmor.Sphere(0, 1.5, -1.5, 1.2, "electrons", 1e6), 1000000, 16, 0, -1, None),
], ids=["equatorial-ring", "polar-cones", "blob-above", "blob-below"])
def test_iau_convention(tmp_path, cloud, photons, n_phi, sign_q, sign_u, angle):
    model = {"ContSource": velmor.ContSource(0, 0, 0, 1), "clouds": [cloud],
             "ThetaViewAng": 10, "PhiViewAng": n_phi, "SpectRes": 10}
    results = velmor.run(model, photons, seed=3, workdir=tmp_path, executable=EXE)
    # inclinations 53 to 127 degrees; azimuths within 22.5 degrees of +x
    views = results.sum_azimuth([0, n_phi - 1] if n_phi > 1 else None)
    iau = views.in_convention("IAU")
    I, Q, U, _ = iau.stokes[:, 2:8].sum(axis=(1, 2, 3))
    error = 1 / np.sqrt(I)   # bound on the error of q and u, as in velmor.derived
    for value, sign in ((Q / I, sign_q), (U / I, sign_u)):
        if sign:
            assert sign * value > 4 * error
    if angle is not None:    # U vanishes by symmetry: the angle is exact
        p = np.hypot(Q, U) / I
        chi = np.degrees(0.5 * np.arctan2(U, Q))
        assert abs((chi - angle + 90) % 180 - 90) < 4 * np.degrees(error / (2 * p))
        # the FITS file carries the same frame
        write_fits(views, tmp_path / "run.fits")
        cube = fits.getdata(tmp_path / "run.fits")[:, 2:8].sum(axis=(1, 2, 3))
        assert sign_q * cube[1] / cube[0] > 4 * error


SMALL = {
    "LambdaMin": 4000, "LambdaMax": 7000, "SpectRes": 12, "ThetaViewAng": 6,
    "PhiViewAng": 2, "ContSource": velmor.ContSource(0.01, 0.005, 0.005, 1, 100),
    "BLSource": velmor.BLSource(0.02, 0.01, 0.01, 6563, 300, 20),
    "clouds": [velmor.Cylinder(1, 0.5, 0.2, "electrons", 3e5, 200)],
    "OutputFile": ("small", 3),
}
SMALL_TEXT = """PhotonNum 20000
LambdaMin 4000
LambdaMax 7000
SpectRes 12
ThetaViewAng 6
PhiViewAng 2
ContSource 0.01 0.005 0.005 1 100
BLSource 0.02 0.01 0.01 6563 300 20 0
Cylinder 1 0.5 0.2 electrons 3e5 200
OutputFile small 3
"""


@needs_exe
@pytest.mark.parametrize("options, run_options", [
    (["--seed", "11"], dict(seed=11)),
    (["--seed", "12", "--threads", "2"], dict(seed=12, threads=2, progress=True)),
])
def test_run_from_python_equals_the_command_line(tmp_path, capsys, options, run_options):
    (tmp_path / "cli").mkdir()
    (tmp_path / "cli" / "input.par").write_text(SMALL_TEXT)
    by_hand = run_program(tmp_path / "cli", *options)
    results = velmor.run(SMALL, 20000, workdir=tmp_path / "api", executable=EXE,
                         **run_options)
    assert results.prefix == str(tmp_path / "api" / "small3")
    for letter in "IQUV":
        mine, theirs = (pathlib.Path(f"{r.prefix}{letter}.vel").read_text().split("\n")
                        for r in (results, by_hand))
        assert mine[1:] == theirs[1:]                 # all but the dated line
    assert results.params == by_hand.params and results.clouds == by_hand.clouds
    # The program's own progress bar ("\rphotons  12.5% ..."), shown through
    # a terminal when asked for; the closing summary line comes either way
    err = capsys.readouterr().err
    assert ("\rphotons" in err) == run_options.get("progress", False)
    assert "20000 photons in " in err and "; log in small3.log" in err


@needs_exe
def test_run_log_gives_the_seed_and_the_parameters(tmp_path):
    """A clock-seeded run's log names the seed that repeats it, and holds
    the parameters at full precision beside the files' 6-digit echo."""
    first = velmor.run(SMALL, 20000, workdir=tmp_path / "clock", executable=EXE)
    log = first.log
    assert log is not None and log.status == "finished"
    assert log.text("run", "SeedFrom") == "clock"
    assert log.photons_sampled == first.params["photons_sampled"] == 20000
    params = log.parameters
    assert params["PhotonNum"] == 20000 and params["SpectRes"] == 12
    assert params["LambdaMin"] == first.params["lambda_min"] == 4000
    assert params["Cloud1.Shape"] == "Cylinder" and params["Cloud1.Density"] == 3e5
    assert params["OutputFile"] == "small3"
    assert log.number("result", "AbsorbedFraction") == 0
    assert log.number("result", "ScatteringsPerPacket") > 0
    again = velmor.run(SMALL, 20000, seed=log.seed, workdir=tmp_path / "again", executable=EXE)
    assert again.log.seed == log.seed and again.log.text("run", "SeedFrom") == "command line"
    for letter in "IQUV":
        np.testing.assert_array_equal(getattr(first, letter), getattr(again, letter))


@needs_exe
def test_every_keyword_reaches_the_program(tmp_path):
    clouds = [velmor.Torus(1, 0.3, 0.4, "dust", 1e-8, 10),
              velmor.Cylinder(2, 0.5, 0.25, "electrons", 10, -20),
              velmor.DoubleCone(3, 6, 40, "electrons", 20, 30),
              velmor.Sphere(1, -2, 3, 0.5, "dust", 1e-9, 40)]
    model = {
        "LambdaMin": 3000, "LambdaMax": 9000, "SpectRes": 7,
        "ContSource": velmor.ContSource(0.1, 0.02, 0.03, 1.5, 50),
        "BLSource": dict(radius=0.2, half_height=0.04, half_width=0.05, line_centre=6563,
                         line_width=300, share=10, velocity=60),
        "NLSource": (2, 20, 30, 5007, 40, 5, 70),
        "clouds": clouds, "GrainRadMin": 0.01, "GrainRadMax": 0.2, "GrainSizeInd": -3,
        "GrainRadNum": 3, "GrainLambdaNum": 4, "DustComp": velmor.DustComp(20, 30, 50),
        "DustModel": "tiny", "Gap": 1e-8, "ThetaViewAng": 3, "PhiViewAng": 2,
        "PlaneSym": True, "OutputFile": velmor.OutputFile("all", 9),
    }
    r = velmor.run(model, 300, seed=1, workdir=tmp_path, executable=EXE)
    expected = dict(
        photon_num=300, lambda_min=3000, lambda_max=9000, n_lambda=7,
        cont_radius=0.1, cont_half_height=0.02, cont_half_width=0.03,
        cont_spectral_index=1.5, cont_velocity=50,
        blr_radius=0.2, blr_half_height=0.04, blr_half_width=0.05, blr_line_centre=6563,
        blr_line_half_width=150, blr_share=0.1, blr_velocity=60,
        nlr_r_inner=2, nlr_r_outer=20, nlr_half_angle_rad=0.523599, nlr_line_centre=5007,
        nlr_line_half_width=20, nlr_share=0.05, nlr_velocity=70,
        grain_rad_min=0.01, grain_rad_max=0.2, grain_size_index=-3, grain_rad_num=3,
        grain_lambda_num=4, comp_para_graphite=0.2, comp_ortho_graphite=0.3,
        comp_silicate=0.5, gap=1e-8, n_theta=3, n_phi=2, plane_symmetry=True, n_clouds=4)
    assert {k: r.params[k] for k in expected} == pytest.approx(expected)
    assert (r.name, r.dust_model) == ("all9", "tiny")
    for cloud, echoed in zip(clouds, r.clouds):
        fields = cloud.asdict()
        assert echoed.pop("dust") == (fields.pop("medium") == "dust")
        assert echoed.pop("shape") == cloud.KEYWORD
        assert echoed == pytest.approx(fields)


@needs_exe
def test_clumps_reach_the_program_as_spheres(tmp_path):
    from velmor.results import clump_positions
    rows = tmp_path / "rows.txt"
    rows.write_text("# x y z radius\n3 0 0 0.2\n-3 0 0 0.1\n")
    model = {"clouds": [velmor.Clumps(("Torus", 1, 0.3, 0.2), 40, 0.02, "electrons", 1e5, 0, 7),
                        velmor.ClumpFile(str(rows), "electrons", 1e4)]}
    r = velmor.run(model, 300, seed=1, workdir=tmp_path / "run", executable=EXE)
    assert r.params["n_clouds"] == 42
    assert [(c["shape"], c["count"]) for c in r.clouds] == [("Clumps", 40), ("Clumps", 2)]
    assert clump_positions(r, r.clouds[0], executable=EXE)[:, 3].tolist() == [0.02] * 40
    assert clump_positions(r, r.clouds[1], executable=EXE).tolist() == [
        [3, 0, 0, 0.2], [-3, 0, 0, 0.1]]
    assert r.clouds[1]["density"] == 1e4
    again = velmor.run(model, 300, seed=2, workdir=tmp_path / "again", executable=EXE)
    assert again.clouds == r.clouds      # the placement's seed is the line's, not the run's
    assert velmor.keywords.model_of(r)["clouds"] == model["clouds"]


SHARES = {"BLSource": (0.01, 0.005, 0.005, 6563, 300, 80),
          "NLSource": (2, 20, 30, 5007, 40, 50)}


@needs_exe
@pytest.mark.parametrize("model, strict, line", [
    ({"ThetaViewAng": 0}, False, "Error - input.par:3: 'ThetaViewAng' 0 must be at least 1!"),
    ({"LambdaMin": 5000, "LambdaMax": 5000}, False,
     "Error - 'LambdaMax' 5000 is not above 'LambdaMin' 5000!"),
    (SHARES, True, "Error - 'BLSource' and 'NLSource' shares 80 % and 50 % sum to 130 %, above 100 %"),
])
def test_refusal_raises_the_programs_error_line(tmp_path, model, strict, line):
    with pytest.raises(velmor.RunError) as caught:
        velmor.run(model, 10, workdir=tmp_path, executable=EXE, strict=strict)
    assert str(caught.value).startswith(line) and caught.value.status == 1
    assert caught.value.workdir == str(tmp_path) and "Program aborted" in caught.value.stdout


@needs_exe
def test_warnings_reach_standard_error(tmp_path, capsys):
    velmor.run(SHARES, 10, workdir=tmp_path, executable=EXE)
    assert capsys.readouterr().err.startswith("Warning - 'BLSource' and 'NLSource' shares")


@needs_exe
def test_grid_example_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, str(PACKAGE_DIR / "examples" / "grid.py"),
                           "--photons", "3000", "--executable", EXE, "-o", "grid.png"],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "grid.png").read_bytes().startswith(b"\x89PNG")
    assert len(list(tmp_path.glob("grid/*/cones*I.vel"))) == 6


# Two seeds of a model symmetric about the equator, read through the error
# files, folded and summed over azimuth so that the propagated covariances
# are what is compared: the differences of flux, q and u between the seeds,
# over their combined errors, are chi-square with one degree of freedom per
# bin (150 here, standard deviation of the ratio about 0.12, more with the
# errors estimated from 100 chunks). The bounds lie 4 of those out; the
# 1/sqrt(N) bound alone would give about 0.02.
@needs_exe
def test_errors_match_the_spread_between_seeds(tmp_path):
    runs = []
    for seed in (1, 2):
        directory = tmp_path / str(seed)
        directory.mkdir()
        (directory / "input.par").write_text(
            "PhotonNum 200000\nContSource 0 0 0 1 0\nDouble-cone 1 10 30 electrons 1e5 0\n"
            "Torus 3 1 1.5 electrons 1e5 0\nThetaViewAng 10\nPhiViewAng 4\nSpectRes 10\n"
            "OutputFile seeds 1\nend\n")
        subprocess.run([str(pathlib.Path(EXE).resolve()), "--seed", str(seed), "--threads", "4",
                        "--chunk", "2000"], cwd=directory, check=True, stdout=subprocess.DEVNULL)
        run = read_results(directory / "seeds1")
        assert run.has_error_files and (run.chunks > 20).all()
        runs.append(run.fold().sum_azimuth())
    ratios = []
    for quantity in (flux, lambda r: stokes_fractions(r)[0], lambda r: stokes_fractions(r)[1]):
        (a, a_err), (b, b_err) = (quantity(r) for r in runs)
        ratios.append(((a - b) ** 2 / (a_err ** 2 + b_err ** 2)).ravel())
    chi2 = np.concatenate(ratios)
    assert chi2.size == 150
    assert 0.55 < chi2.mean() < 1.55


# A --peel-off run: the three sets read alike, with their errors; without
# clouds the direct light of a point source is exactly the packets' share in
# every cell, with no spread between chunks, and the binned set agrees with
# it within its counting error.
@needs_exe
def test_peel_off_sets_read_with_their_errors(tmp_path):
    (tmp_path / "input.par").write_text(
        "PhotonNum 40000\nContSource 0 0 0 1 0\nSpectRes 1\nThetaViewAng 4\nPhiViewAng 2\n"
        "OutputFile free 1\nend\n")
    subprocess.run([str(pathlib.Path(EXE).resolve()), "--seed", "3", "--peel-off"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    binned, peel, direct = (read_results(tmp_path / "free1", kind)
                            for kind in ("binned", "peel", "direct"))
    assert [r.kind for r in (binned, peel, direct)] == ["binned", "peel", "direct"]
    assert peel.prefix == str(tmp_path / "free1_peel")
    share = 40000 / 8
    np.testing.assert_allclose(direct.I, share, rtol=1e-12)
    np.testing.assert_array_equal(peel.I, direct.I)
    assert direct.has_error_files
    assert np.all(np.abs(np.sqrt(np.abs(direct.cov[0, 0]))) < 1e-6 * share)
    count_error = np.sqrt(share * (1 - 1 / 8))
    assert np.all(np.abs(binned.I - share) < 5 * count_error)
    f, f_err = flux(direct)
    np.testing.assert_allclose(f, 1 / (4 * np.pi * 1.0 * (binned.lambda_widths[0])), rtol=1e-12)
    with pytest.raises(ValueError, match="unknown result set"):
        read_results(tmp_path / "free1", "scattered")


@needs_exe
def test_peel_off_sets_plot_and_combine_with_unknown_errors(tmp_path):
    (tmp_path / "input.par").write_text(
        "PhotonNum 20000\nContSource 0 0 0 1 0\nSphere 0 0 0 1 electrons 2e5 0\n"
        "SpectRes 4\nThetaViewAng 4\nPhiViewAng 2\nOutputFile ball 1\nend\n")
    subprocess.run([str(pathlib.Path(EXE).resolve()), "--seed", "5", "--peel-off"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    peel = read_results(tmp_path / "ball1", "peel")
    assert np.all(np.isfinite(peel.cov[:3, :3]))
    # One bin "combined" is still that bin; two bins of a peel-off set are
    # correlated beyond what the files hold.
    assert np.all(np.isfinite(peel.sum_azimuth([1]).cov[:3, :3]))
    with pytest.warns(velmor.uncertainty.PeelOffCombinationWarning):
        summed = peel.sum_azimuth()
    assert np.all(np.isnan(summed.cov))
    done = run_tool("velmor.plot", tmp_path / "ball1", "--set", "peel")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "ball1_peel.png").stat().st_size > 0
    assert (tmp_path / "ball1_peel-inclination.png").stat().st_size > 0
    assert done.stderr.count("note:") == 1, done.stderr
    done = run_tool("velmor.fits", tmp_path / "ball1", "--set", "peel")
    assert done.returncode == 0, done.stderr
    with fits.open(tmp_path / "ball1_peel.fits") as hdus:
        assert hdus[0].header["RESULTS"] == "peel"
        np.testing.assert_array_equal(hdus["NPACKETS"].data, peel.I)
