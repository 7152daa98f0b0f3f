import pathlib

import numpy as np
import pytest

from conftest import DATA, edit_lines
from velmor import FormatError, read_results, read_run_log


def test_header_and_parameters():
    r = read_results(DATA / "shapes1")
    assert (r.name, r.version, r.dust_model, r.date) == (
        "shapes1", "1.0", "mix", "Mon Mar  3 09:05:07 2025")
    expected = dict(
        photons_sampled=1000, photon_num=2000, lambda_min=4000.0, lambda_max=6000.0,
        lambda_range=2000.0, cont_radius=0.5, cont_half_height=0.2, cont_half_width=0.1,
        cont_spectral_index=1.0, cont_velocity=0.0, blr_line_half_width=150.0,
        blr_share=0.3, blr_velocity=1500.0, nlr_r_inner=10.0, nlr_r_outer=100.0,
        nlr_half_angle_rad=0.523599, nlr_line_centre=5007.0, nlr_velocity=-800.0,
        n_phi=2, n_theta=3, n_lambda=2, plane_symmetry=False, grain_size_index=-3.5,
        comp_para_graphite=0.125, comp_silicate=0.625, grain_rad_num=100,
        grain_lambda_num=100, gap=1e-09, n_clouds=4)
    assert {k: r.params[k] for k in expected} == expected
    assert type(r.params["n_theta"]) is int and r.params["plane_symmetry"] is False


def test_clouds_of_every_shape():
    assert read_results(DATA / "shapes1").clouds == [
        dict(shape="Torus", radius=10, semi_axis_z=2, semi_axis_r=3, dust=False,
             density=1e4, velocity=0),
        dict(shape="Cylinder", radius=4, half_height=2, half_width=1, dust=False,
             density=6e5, velocity=200),
        dict(shape="Double-cone", r_inner=1, r_outer=10, half_angle=30, dust=False,
             density=1e5, velocity=1000),
        dict(shape="Sphere", x=1.5, y=-2, z=0, radius=0.75, dust=True, density=1e-8,
             velocity=0),
    ]


def test_sums_indexed_polar_azimuth_wavelength():
    r = read_results(DATA / "shapes1")
    assert r.I.shape == r.V.shape == (3, 2, 2)
    assert r.I[1, 0, 1] == 16 and r.I[2, 1, 0] == 3
    assert r.Q[0, 1, 1] == -6 and r.U[2, 1, 1] == 2.5 and r.V[2, 1, 1] == 1e-6


@pytest.mark.parametrize("name, cos_edges, lambda_edges, phi_edges, mirrored", [
    ("shapes1", [1, 1 / 3, -1 / 3, -1], [4000, 5000, 6000], [0, 180, 360], False),
    ("sym7", [1, 0.5, 0], [1000, 4000, 7000, 10000], [0, 360], True),
    ("flat0", [1, 0.5, 0, -0.5, -1], [1000], [0, 360], False),
])
def test_grids(name, cos_edges, lambda_edges, phi_edges, mirrored):
    r = read_results(DATA / name)
    np.testing.assert_allclose(r.cos_edges, cos_edges)
    np.testing.assert_allclose(r.lambda_edges, lambda_edges)
    np.testing.assert_allclose(r.phi_edges, phi_edges)
    assert r.mirrored is mirrored
    assert r.I.shape == (len(cos_edges) - 1, len(phi_edges) - 1, len(lambda_edges) - 1)
    assert r.solid_angle.sum() == pytest.approx(4 * np.pi)


def test_centres():
    r = read_results(DATA / "sym7")
    np.testing.assert_allclose(r.lambda_centres, [2500, 5500, 8500])
    np.testing.assert_allclose(r.cos_centres, [0.75, 0.25])
    np.testing.assert_allclose(r.theta_centres, np.degrees(np.arccos([0.75, 0.25])))


def test_any_of_the_four_files_names_the_run():
    assert read_results(DATA / "shapes1Q.vel").prefix == str(DATA / "shapes1")


def replace(number, text):
    def edit(lines):
        lines[number - 1] = text
        return lines
    return edit


def retoken(index, token):
    def edit(lines):
        words = lines[2].split()
        words[index] = token
        lines[2] = " ".join(words) + " "
        return lines
    return edit


# Echo line token indices of the shapes1 fixture
N_THETA, N_CLOUDS, CLOUD1, DUST1 = 25, 37, 38, 42


@pytest.mark.parametrize("letter, edit, message", [
    ("I", replace(1, "shapes1I Velmor 1.0 mix Mon Mar  3 09:05:07 2025"),
     "line 1: expected '<run><letter> Velmor version"),
    ("U", replace(1, "shapes1Q Velmor version 1.0 mix Mon Mar  3 09:05:07 2025"),
     "line 1: expected the name of a U file"),
    ("I", replace(1, "shapes1I Velmor version 1.0 mix Mon Mar 33 09:05:07 2025"),
     "line 1: expected a date"),
    ("I", replace(2, "x"), "line 2: expected an empty line"),
    ("V", lambda lines: lines[:2] + [" ".join(lines[2].split()[:-3])] + lines[3:],
     "line 3: expected a value for cloud 4 dust"),
    ("I", retoken(N_THETA, "3.0"), "line 3: expected an integer for n_theta"),
    ("I", retoken(N_THETA, "0"), "line 3: expected n_theta of at least 1"),
    ("I", retoken(CLOUD1, "5"), "line 3: expected a shape code 0 to 3 for cloud 1"),
    ("I", retoken(DUST1, "2"), "line 3: expected 0 or 1 for cloud 1 dust"),
    ("I", retoken(N_CLOUDS, "3"), "expected the end of the run parameters after 3 clouds"),
    ("I", replace(5, "****"), "line 5: expected '*****'"),
    ("I", replace(8, "25 36 49 "), "line 8: expected 2 values"),
    ("Q", replace(10, "1 x "), "line 10: expected numbers, found 'x'"),
    ("I", replace(9, "0 0 "), "line 9: expected an empty line after the polar bin"),
    ("I", lambda lines: lines[:-2] + [""], "line 15: expected 3 x 2 data lines"),
    ("I", lambda lines: lines[:-1] + ["1 2 ", ""], "line 16: expected the end of the file"),
    ("Q", retoken(0, "999"), "line 3: expected photons_sampled 1000 as in"),
    ("V", replace(1, "shapes1V Velmor version 1.0 other Mon Mar  3 09:05:07 2025"),
     "line 1: expected the dust model 'mix'"),
])
def test_refuses_malformed_files(copy_run, letter, edit, message):
    prefix = copy_run("shapes1")
    edit_lines(f"{prefix}{letter}.vel", edit)
    with pytest.raises(FormatError) as caught:
        read_results(prefix)
    text = str(caught.value)
    assert f"shapes1{letter}.vel, line" in text and message in text
    assert "\n" not in text
    assert isinstance(caught.value, ValueError)


def test_missing_file(copy_run):
    prefix = copy_run("shapes1")
    (prefix.parent / "shapes1U.vel").unlink()
    with pytest.raises(FileNotFoundError):
        read_results(prefix)


def test_run_log_sections_numbers_and_refusals(tmp_path):
    path = tmp_path / "r1.log"
    path.write_text("# comment\n[run]\nSeed = 42\nCommandLine = velmor --seed=42 'a b'\n"
                    "[parameters]\nPhotonNum = 1000\nGap = 1e-09 pc\nPlaneSym = no\n"
                    "Cloud1.Density = 1000000 cm^-3\n[warnings]\nWarning = 'Gap' = odd\n"
                    "[result]\nStatus = stopped by SIGINT\nPhotonsSampled = 300\n"
                    "WallTime = 1.500 s\n")
    log = read_run_log(path)
    assert (log.seed, log.status, log.photons_sampled) == (42, "stopped by SIGINT", 300)
    assert log.text("run", "CommandLine") == "velmor --seed=42 'a b'"
    assert log.parameters == {"PhotonNum": 1000, "Gap": 1e-09, "PlaneSym": "no",
                              "Cloud1.Density": 1000000}
    assert type(log.parameters["PhotonNum"]) is int
    assert log.number("result", "WallTime") == 1.5
    assert log.warnings == ["'Gap' = odd"]
    with pytest.raises(ValueError):
        log.number("parameters", "PlaneSym")
    path.write_text("[run]\nSeed 42\n")
    with pytest.raises(FormatError, match="line 2"):
        read_run_log(path)
    path.write_text("Seed = 42\n")
    with pytest.raises(FormatError, match="line 1"):
        read_run_log(path)


def test_results_carry_the_run_log_when_present(copy_run):
    prefix = copy_run("shapes1")
    assert read_results(prefix).log is None
    pathlib.Path(f"{prefix}.log").write_text("[run]\nSeed = 9\n")
    assert read_results(prefix).log.seed == 9
