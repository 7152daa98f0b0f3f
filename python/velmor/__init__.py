"""Readers, derived quantities, plots, FITS export and runs of Velmor.

Reading and running need only numpy; plotting (velmor.plot) and FITS
export (velmor.fits) are imported separately.
"""

from .derived import (circular_polarisation, flux, flux_scale, linear_polarisation,
                      polarisation_angle, stokes_fractions)
from .dust import DustModel, read_dust
from .errors import FormatError
from .grid import Grid, read_grid, write_grid
from .lags import Lags, read_lags
from .keywords import (BLSource, ClumpFile, Clumps, ClumpTorus, ContSource, Cylinder, DoubleCone,
                       DustComp, NLSource, OutputFile, Sphere, Torus, TwoPhase, TwoPhaseTorus,
                       model_of)
from .observe import ESTIMATORS, continuous_angle, debias, debiased_polarisation
from .results import CONVENTIONS, SETS, Results, read_results
from .runlog import RunLog, read_run_log
from .runner import RunError, resume, run


def plot_geometry(model, output=None, **options):
    """The clouds' cross-sections of a model: ``velmor.geometry.plot_geometry``."""
    from .geometry import plot_geometry as plot
    return plot(model, output, **options)

def write_run_fits(source, path, overwrite=False, luminosity=None, distance=None):
    """Every file of a run in one FITS file: ``velmor.fits.write_run_fits``."""
    from .fits import write_run_fits as write
    return write(source, path, overwrite, luminosity, distance)


def read_run_fits(path, kind="binned"):
    """A set of a run's one FITS file as Results: ``velmor.fits.read_run_fits``."""
    from .fits import read_run_fits as read
    return read(path, kind)


__version__ = "1.0"

__all__ = ["BLSource", "CONVENTIONS", "ClumpFile", "ClumpTorus", "Clumps", "ContSource", "Cylinder", "DoubleCone", "DustComp",
           "DustModel", "ESTIMATORS", "FormatError", "NLSource", "OutputFile", "Results", "RunError", "RunLog",
           "SETS",
           "Sphere", "Torus", "TwoPhase", "TwoPhaseTorus", "circular_polarisation", "continuous_angle", "debias",
           "debiased_polarisation", "flux", "flux_scale",
           "linear_polarisation", "model_of", "polarisation_angle", "read_dust", "read_results",
           "plot_geometry", "read_run_log", "resume", "run",
           "read_run_fits", "stokes_fractions", "write_run_fits"]
