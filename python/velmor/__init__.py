"""Readers, derived quantities, plots and FITS export for Velmor's output files.

Import with PYTHONPATH pointing at the directory that holds this package;
plotting (velmor.plot) and FITS export (velmor.fits) are imported separately,
so reading needs only numpy.
"""

from .derived import (circular_polarisation, flux, linear_polarisation,
                      polarisation_angle, stokes_fractions)
from .dust import DustModel, read_dust
from .errors import FormatError
from .results import Results, read_results

__all__ = ["DustModel", "FormatError", "Results", "circular_polarisation", "flux",
           "linear_polarisation", "polarisation_angle", "read_dust", "read_results",
           "stokes_fractions"]
