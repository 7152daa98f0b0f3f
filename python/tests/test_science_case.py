"""The science case of the README (examples/science_case.py) at a few
thousand packets: the whole chain from the grid to the figures runs, and
the spectra it draws carry errors."""

import importlib.util

import numpy as np
from astropy.io import fits

import velmor
from conftest import PACKAGE_DIR
from test_end_to_end import EXE, needs_exe


def load_script():
    found = importlib.util.spec_from_file_location(
        "science_case", PACKAGE_DIR / "examples" / "science_case.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@needs_exe
def test_science_case_runs_at_few_packets(tmp_path):
    case = load_script()
    runs = case.main(["--photons", "4000", "--outdir", str(tmp_path / "figures"),
                      "--workdir", str(tmp_path / "runs"), "--executable", EXE,
                      "--parallel", "2", "--spect-res", "40"])
    for name in ("grid", "spectrum", "map", "geometry"):
        assert (tmp_path / "figures" / f"science-{name}.png").read_bytes()[:4] == b"\x89PNG"
    assert len(runs) == len(case.grid_points())
    with fits.open(f"{runs[-1].run_prefix}_run.fits") as whole:
        assert {"PEEL", "BATCHES_PEEL", "IMAGES", "MODEL"} <= {h.name for h in whole}
    assert all(r.peel.batches is not None and r.peel.batches.shape[0] == 32 for r in runs)
    # The peel-off spectra on the sky, native and as the spectrograph sees
    # them: every bin with light has a finite error, the rebinned and
    # convolved ones from the batches.
    native, seen = case.instrument_spectrum(runs[-1].peel)
    assert seen.I.shape[-1] == native.I.shape[-1] // 2 or seen.I.shape[-1] == native.I.shape[-1]
    for results in (native, seen):
        lit = results.I > 0
        assert lit.any()
        for value, error in (velmor.flux(results), velmor.linear_polarisation(results)):
            assert np.isfinite(error[lit]).all()
