import shutil

import numpy as np
import pytest

from conftest import DATA, edit_lines
from velmor import FormatError, read_dust


@pytest.fixture(scope="module")
def model():
    return read_dust(DATA / "rayleigh.dst")


def test_parameters_and_tables(model):
    assert (model.name, model.version, model.created) == (
        "rayleigh", "1.0", "Tue Apr  1 08:30:00 2025")
    assert (model.lambda_min, model.lambda_max, model.n_lambda) == (1000, 10000, 2)
    assert (model.grain_rad_min, model.grain_rad_max, model.grain_size_index,
            model.grain_rad_num) == (0.01, 0.2, -3.5, 3)
    assert (model.para_graphite, model.ortho_graphite, model.silicate) == (12.5, 25, 62.5)
    np.testing.assert_array_equal(model.lambda_centres, [3250, 7750])
    np.testing.assert_array_equal(model.sigma_ext, [2e-10, 1e-10])
    np.testing.assert_array_equal(model.sigma_abs, [1e-10, 2.5e-11])
    np.testing.assert_array_equal(model.albedo, [0.5, 0.75])
    assert model.S11.shape == model.S34.shape == (2, 181)
    # Rows are "S11 <angle>  <bin 0> <bin 1>"; the fixture scales bin 1 by 2
    assert (model.S11[0, 0], model.S11[1, 0], model.S11[1, 1]) == (2, 4, 3.99939)
    assert (model.S12[1, 90], model.S33[0, 180]) == (-2, -2)


def test_phase_function_and_polarisation(model):
    # The fixture holds the electron (Rayleigh) matrix: 3 (1 + cos^2) / (16 pi)
    theta = np.radians(model.angles)
    np.testing.assert_allclose(model.phase_function(),
                               np.tile(3 * (1 + np.cos(theta) ** 2) / (16 * np.pi), (2, 1)),
                               rtol=1e-4)
    np.testing.assert_allclose(model.polarisation()[:, [0, 90]], [[0, 1], [0, 1]], atol=1e-5)


def replace(number, text):
    def edit(lines):
        lines[number - 1] = text
        return lines
    return edit


@pytest.mark.parametrize("edit, message", [
    (replace(12, "Ortho-Graphite 25"), "line 12: expected a line starting 'Ortho-Graphit'"),
    (replace(15, "GrainLambdaNum 2.5"), "line 15: expected an integer, found '2.5'"),
    (replace(15, "GrainLambdaNum 0"), "line 15: expected at least one wavelength bin"),
    (replace(21, "albedo 0.5 "), "line 21: expected 2 values, one per wavelength bin"),
    (replace(18, "sigma_ext 2e-10 abc "), "line 18: expected numbers, found 'abc'"),
    (replace(30, "S11 7  1 2 "), "line 30: expected a line starting 'S11 6'"),
    (lambda lines: lines[:-3] + [""], "line 746: expected the line 'S34 179'"),
    (lambda lines: lines[:-1] + ["S11 181  1 1 ", ""], "line 748: expected the end of the file"),
])
def test_refuses_malformed_files(tmp_path, edit, message):
    path = tmp_path / "rayleigh.dst"
    shutil.copy(DATA / "rayleigh.dst", path)
    edit_lines(path, edit)
    with pytest.raises(FormatError) as caught:
        read_dust(path)
    assert str(caught.value).startswith(f"{path}, line") and message in str(caught.value)
