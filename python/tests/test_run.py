"""velmor.run's model checks and input file; runs of the real program are
in test_end_to_end.py."""

import pytest

import velmor
from velmor.keywords import input_lines

TORUS = dict(shape="Torus", radius=1, semi_axis_z=0.4, semi_axis_r=0.6, medium="dust",
             density=5e-7)


def test_input_file_holds_the_model_exactly():
    model = {
        "LambdaMin": 4000, "SpectRes": 100.0, "PlaneSym": False, "DustModel": "mix",
        "ContSource": velmor.ContSource(0.001, 0.0005, 0.0005, spectral_index=-1),
        "NLSource": [2, 20, 30, 5007, 40, 10, 300],
        "DustComp": dict(para_graphite=12.5, ortho_graphite=25, silicate=62.5),
        "clouds": [TORUS, velmor.DoubleCone(1, 10, 30, "electrons", 1e4, velocity=500),
                   velmor.Sphere(0, 0.1, 0.3, 1 / 3, "electrons", 1e4),
                   velmor.Clumps(("Torus", 1, 0.3, 0.2), 20000, 0.01, "dust", 1e4, velocity=0,
                                 seed=7),
                   dict(shape="ClumpFile", file="/data/c.txt", medium="electrons",
                        density=1e3, velocity=100)],
    }
    assert input_lines(model, 1e6) == [
        "# Written by velmor.run", "PhotonNum 1000000", "LambdaMin 4000.0", "SpectRes 100",
        "DustModel mix", "PlaneSym no", "ContSource 0.001 0.0005 0.0005 -1.0 0.0",
        "NLSource 2.0 20.0 30.0 5007.0 40.0 10.0 300.0", "DustComp 12.5 25.0 62.5",
        "Torus 1.0 0.4 0.6 dust 5e-07 0.0", "Double-cone 1.0 10.0 30.0 electrons 10000.0 500.0",
        "Sphere 0.0 0.1 0.3 0.3333333333333333 electrons 10000.0 0.0",
        "Clumps Torus 1.0 0.3 0.2 20000 0.01 dust 10000.0 0.0 7",
        "ClumpFile /data/c.txt electrons 1000.0 100.0", "end"]


@pytest.mark.parametrize("model, photons, message", [
    ({"Photonnum": 10}, 10, "'Photonnum' is not a keyword (did you mean 'PhotonNum'?)"),
    ({"PhotonNum": 10}, 10, "'PhotonNum' cannot be given in the model: give the photon"),
    ({"Torus": TORUS}, 10, "'Torus' cannot be given in the model: clouds go in the list"),
    ({}, 1.5, "photons must be an integer, not 1.5"),
    ({"SpectRes": 2.5}, 10, "SpectRes must be an integer, not 2.5"),
    ({"LambdaMin": float("nan")}, 10, "LambdaMin must be a number, not nan"),
    ({"LambdaMin": "4000"}, 10, "LambdaMin must be a number, not '4000'"),
    ({"PlaneSym": "yes"}, 10, "PlaneSym must be True or False, not 'yes'"),
    ({"DustModel": "mix.dst"}, 10, "DustModel 'mix.dst': give the name without '.dst'"),
    ({"OutputFile": ("my run", 1)}, 10, "OutputFile name must be one word without blanks"),
    ({"ContSource": (0, 0, 0)}, 10,
     "ContSource: missing a required argument: 'spectral_index'"),
    ({"BLSource": dict(radius=1, half_height=1, half_width=1, line_centre=6563,
                       line_width=300, shares=20)}, 10,
     "BLSource has no value 'shares' (did you mean 'share'?); its values are radius, "),
    ({"ContSource": 0}, 10, "ContSource must be a ContSource record, a dict of its fields"),
    ({"clouds": [dict(TORUS, medium="Dust")]}, 10,
     "Torus medium must be 'dust' or 'electrons', not 'Dust'"),
    ({"clouds": [TORUS, dict(TORUS, shape="torus")]}, 10,
     "cloud 2 needs a 'shape' of 'Torus', 'Cylinder', 'Double-cone', 'Sphere', 'Clumps', "
     "'Two-phase', 'ClumpFile', 'ClumpTorus', 'TwoPhaseTorus', 'Grid', "
     "not 'torus'"),
    ({"Clumps": velmor.Clumps(("Sphere", 0, 0, 0, 3), 30, 0.01, "electrons", 1, 0, 5)}, 10,
     "'Clumps' cannot be given in the model: clouds go in the list"),
    ({"clouds": [dict(shape="Clumps", host=("Torus", 1, 0.3), count=10, radius=0.01,
                      medium="dust", density=1, velocity=0, seed=1)]}, 10,
     "Clumps host Torus takes 3 sizes (radius, semi_axis_z, semi_axis_r), not 2"),
    ({"clouds": [dict(shape="Clumps", host=("Box", 1, 1, 1), count=10, radius=0.01,
                      medium="dust", density=1, velocity=0, seed=1)]}, 10,
     "Clumps host must be a shape keyword followed by its sizes"),
    ({"clouds": velmor.Torus(**{k: v for k, v in TORUS.items() if k != "shape"})}, 10,
     "'clouds' must be a list of clouds"),
    ([("LambdaMin", 4000)], 10, "the model must be a mapping from keyword to value"),
])
def test_bad_model_is_refused_before_anything_runs(tmp_path, model, photons, message):
    with pytest.raises(ValueError) as caught:
        velmor.run(model, photons, workdir=tmp_path / "run", executable="/no/such/velmor")
    assert str(caught.value).startswith(message)
    assert not (tmp_path / "run").exists()


def test_records_check_their_values_when_made():
    with pytest.raises(ValueError, match="Sphere density must be a number, not None"):
        velmor.Sphere(0, 0, 0, 1, "electrons", None)
    torus = velmor.Torus(1, 0.4, 0.6, "dust", 5e-7)
    assert torus == velmor.Torus(**{k: v for k, v in TORUS.items() if k != "shape"})
    assert torus.velocity == 0.0 and torus.asdict()["semi_axis_r"] == 0.6
    with pytest.raises(AttributeError):
        torus.density = 1


@pytest.mark.parametrize("options, message", [
    (dict(seed=-1), "seed must be an integer from 0 to 4294967295, not -1"),
    (dict(seed=2 ** 32), "seed must be an integer from 0 to 4294967295"),
    (dict(threads=1.5), "threads must be an integer of at least 0, not 1.5"),
])
def test_bad_options(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        velmor.run({}, 10, workdir=tmp_path, **options)


def test_missing_executable(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="no velmor executable '/no/such/velmor'"):
        velmor.run({}, 10, workdir=tmp_path, executable="/no/such/velmor")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError, match="put the directory that holds it"):
        velmor.run({}, 10, workdir=tmp_path)
