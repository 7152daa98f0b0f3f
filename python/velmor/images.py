"""The images of a run with --peel-off --images N: read <OutputFile>_images.fits.

The primary array holds, per detector cell (direction), wavelength plane and
Stokes parameter, an N x N image: numpy axes [direction, plane, stokes,
north, east], FITS axes 5 to 1. Values are per emitted packet and steradian
towards the direction, per pixel, summed over the plane's wavelengths;
Q, U and V in the IAU convention (POLCCONV): north is the projected +z axis,
east lies to the left when north is up (column 0 is the east edge, row 0
the south edge), Q > 0 along north-south, position angles from north
through east. The extension ERRORS holds the standard error of every value
from batch means over the run's chunks, OUTSIDE the light of events that
fell outside the field, per direction and plane.
"""

import dataclasses

import numpy as np

STOKES = "IQUV"


@dataclasses.dataclass
class Images:
    stokes: np.ndarray       # [direction, plane, 4, north, east]
    errors: np.ndarray       # the same shape: standard errors
    outside: np.ndarray      # [direction, plane, 4]: light outside the field
    inclination: np.ndarray  # per direction, degrees from +z
    azimuth: np.ndarray      # per direction, degrees from +x towards +y
    bands: list              # per plane: (low, high) in Angstrom
    east: np.ndarray         # pixel centres' offsets towards east, pc (decreasing)
    north: np.ndarray        # pixel centres' offsets towards north, pc (increasing)
    header: dict
    path: str = ""

    @property
    def pixel(self):
        """Pixel size in pc."""
        return float(self.north[1] - self.north[0]) if len(self.north) > 1 else \
            float(self.header["FOV"])

    @property
    def extent(self):
        """(left, right, bottom, top) in pc for imshow with origin="lower":
        east on the left."""
        h = 0.5 * self.pixel
        return (self.east[0] + h, self.east[-1] - h, self.north[0] - h, self.north[-1] + h)

    def binned(self, factor):
        """Images of factor x factor blocks of pixels (the sums of their
        values, errors added in quadrature), the last incomplete blocks
        left out."""
        if factor == 1:
            return self
        n = (self.stokes.shape[-1] // factor) * factor
        shape = self.stokes.shape[:-2] + (n // factor, factor, n // factor, factor)
        s = self.stokes[..., :n, :n].reshape(shape).sum(axis=(-3, -1))
        e = np.sqrt((self.errors[..., :n, :n] ** 2).reshape(shape).sum(axis=(-3, -1)))
        centres = lambda a: a[:n].reshape(-1, factor).mean(axis=1)
        return dataclasses.replace(self, stokes=s, errors=e, east=centres(self.east),
                                   north=centres(self.north))

    def degree(self, direction, plane=0):
        """Linear polarisation p = sqrt(Q^2 + U^2) / I per pixel and its
        error by the delta method (the covariances of I, Q and U, which the
        file does not hold, left out); NaN where I is 0."""
        (i, q, u, _), (si, sq, su, _) = self.stokes[direction, plane], \
            self.errors[direction, plane]
        with np.errstate(divide="ignore", invalid="ignore"):
            p = np.hypot(q, u) / i
            pq = np.hypot(q, u)
            var = np.where(pq > 0, ((q * sq) ** 2 + (u * su) ** 2) / (pq * i) ** 2,
                           0.5 * (sq ** 2 + su ** 2) / i ** 2) + (p * si / i) ** 2
        p = np.where(i > 0, p, np.nan)
        return p, np.sqrt(var)

    def angle(self, direction, plane=0):
        """Position angle of the polarisation per pixel, degrees from north
        through east, in [-90, 90]."""
        q, u = self.stokes[direction, plane, 1], self.stokes[direction, plane, 2]
        return np.degrees(0.5 * np.arctan2(u, q))


def read_images(path):
    """The images of one FITS file written by velmor --images."""
    from astropy.io import fits

    with fits.open(path) as hdus:
        primary = hdus[0]
        header = dict(primary.header)
        if header.get("CTYPE3") != "STOKES" or primary.data is None or primary.data.ndim != 5:
            raise ValueError(f"{path}: not a velmor image file (no 5-D STOKES array)")
        stokes = np.array(primary.data, dtype=float)
        errors = np.array(hdus["ERRORS"].data, dtype=float)
        table = hdus["OUTSIDE"].data
        outside = np.stack([np.asarray(table[f"{s}OUT"], dtype=float).reshape(
            stokes.shape[0], stokes.shape[1]) for s in STOKES], axis=-1)
    cells, planes, _, ny, nx = stokes.shape
    try:
        return _assemble(path, header, stokes, errors, outside)
    except KeyError as missing:
        raise ValueError(f"{path}: keyword {missing} missing") from None


def _assemble(path, header, stokes, errors, outside):
    cells, planes, _, ny, nx = stokes.shape
    inclination = np.array([header[f"INCL{c + 1}"] for c in range(cells)], dtype=float)
    azimuth = np.array([header[f"AZIM{c + 1}"] for c in range(cells)], dtype=float)
    bands = [(header[f"BLO{p + 1}"], header[f"BHI{p + 1}"]) for p in range(planes)]
    # WCS: value = CRVAL + (index + 1 - CRPIX) * CDELT.
    axis = lambda k, n: header[f"CRVAL{k}"] + (np.arange(n) + 1 - header[f"CRPIX{k}"]) \
        * header[f"CDELT{k}"]
    return Images(stokes=stokes, errors=errors, outside=outside, inclination=inclination,
                  azimuth=azimuth, bands=bands, east=axis(1, nx), north=axis(2, ny),
                  header=header, path=str(path))
