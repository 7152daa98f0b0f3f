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
UNITS = ("sr-1", "flux", "surface-brightness", "relative", "f_nu", "lambda-f_lambda")


def _angle_per_pc(distance):
    """Arcseconds per pc at ``distance`` (Mpc, or a Quantity): the small
    angle size / D."""
    from astropy import units as u
    d = u.Quantity(distance, u.Mpc)
    return (u.pc / d).to(u.arcsec, equivalencies=u.dimensionless_angles())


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
    params: dict = None      # the run's echoed parameters, when read through Results

    def __repr__(self):
        cells, planes, _, ny, nx = self.stokes.shape
        return (f"<Images {self.path or '(in memory)'}: {cells} directions x {planes} planes "
                f"of {nx} x {ny} pixels of {self.pixel:g} pc>")

    def _repr_html_(self):
        import html
        cells, planes, _, ny, nx = self.stokes.shape
        rows = [("file", self.path), ("directions", f"{cells}: inclinations "
                                                   f"{', '.join(f'{i:g}' for i in self.inclination[:8])}"
                                                   f"{' ...' if cells > 8 else ''} deg"),
                ("planes", "; ".join(f"{lo:g}-{hi:g} A" for lo, hi in self.bands)),
                ("pixels", f"{nx} x {ny} of {self.pixel:g} pc")]
        body = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th>"
                       f"<td style='text-align:left'>{html.escape(str(v))}</td></tr>"
                       for k, v in rows)
        return f"<table><caption>velmor Images</caption>{body}</table>"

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

    @property
    def band_widths(self):
        """Width of each plane's band in Angstrom."""
        return np.array([hi - lo for lo, hi in self.bands], dtype=float)

    @property
    def band_centres(self):
        return np.array([0.5 * (lo + hi) for lo, hi in self.bands], dtype=float)

    def pixel_arcsec(self, distance):
        """Pixel size in arcsec at ``distance`` (Mpc, or an astropy Quantity)."""
        return float(self.pixel * _angle_per_pc(distance).value)

    def wcs(self, distance, centre=None, axis_pa=0.0):
        """The celestial WCS of a map at ``distance`` (Mpc or a Quantity).

        Without ``centre``, offsets from the nucleus in arcsec, east to the
        left (``OFFSET-E``, ``OFFSET-N``, CDELT1 < 0). With ``centre`` (an
        astropy SkyCoord, or (RA, Dec) in degrees) a gnomonic RA---TAN /
        DEC--TAN projection about it, in degrees. ``axis_pa`` puts the
        model's projected +z axis (the maps' north) at that position angle
        on the sky, from north through east (a PC rotation): pair it with
        ``Results.rotated`` or ``rotated`` here for the polarisation.
        """
        from astropy.wcs import WCS
        scale = self.pixel_arcsec(distance)
        theta = np.radians(axis_pa)
        c, s = np.cos(theta), np.sin(theta)
        w = WCS(naxis=2)
        # The origin (pixel of offset 0) in FITS's 1-based pixels.
        w.wcs.crpix = [1 + self.east[0] / self.pixel, 1 - self.north[0] / self.pixel]
        # Model east e = -di s and north n = dj s go on the sky to
        # E = e cos + n sin, N = -e sin + n cos.
        w.wcs.pc = [[c, -s], [s, c]]
        if centre is None:
            w.wcs.ctype = ["OFFSET-E", "OFFSET-N"]
            w.wcs.cunit = ["arcsec", "arcsec"]
            w.wcs.cdelt = [-scale, scale]
            w.wcs.crval = [0.0, 0.0]
        else:
            from astropy.coordinates import SkyCoord
            if not isinstance(centre, SkyCoord):
                centre = SkyCoord(*centre, unit="deg")
            centre = centre.icrs
            w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
            w.wcs.cunit = ["deg", "deg"]
            w.wcs.cdelt = [-scale / 3600.0, scale / 3600.0]
            w.wcs.crval = [centre.ra.deg, centre.dec.deg]
            w.wcs.radesys = "ICRS"
        return w

    def in_units(self, unit="flux", luminosity=None, distance=None):
        """The maps (and their errors) in ``unit``, as astropy Quantities
        (plain arrays for "sr-1" and "relative"), shaped as ``stokes``:

        - "sr-1": as stored, per emitted packet and steradian, per pixel;
        - "flux": per pixel, erg s^-1 cm^-2 Angstrom^-1 at the observer:
          L value / (D^2 band width), each packet carrying L / N;
        - "surface-brightness": the same per arcsec^2;
        - "f_nu": per pixel, erg s^-1 cm^-2 Hz^-1 (F_lambda lambda^2 / c at
          the band's centre); "lambda-f_lambda": erg s^-1 cm^-2 per pixel;
        - "relative": F / F_star, over the flux of the unobscured source in
          the plane's band seen from anywhere (an isotropic source would give
          a sum of 1 / (4 pi) sr-1 over the map, so it is 4 pi value over the
          source's share of the band; see ``source_share``).

        ``luminosity`` (erg/s or a Quantity) is the whole source's, over the
        run's wavelength range; ``distance`` in Mpc or a Quantity.
        """
        if unit not in UNITS:
            raise ValueError(f"unit must be one of {', '.join(UNITS)}, not {unit!r}")
        values, errors = self.stokes, self.errors
        if unit == "sr-1":
            return values, errors
        if unit == "relative":
            share = self.source_share()[None, :, None, None, None]
            return 4 * np.pi * values / share, 4 * np.pi * errors / share
        if luminosity is None or distance is None:
            raise ValueError(f"unit {unit!r} needs the luminosity and the distance")
        from astropy import constants, units as u
        lum = u.Quantity(luminosity, u.erg / u.s)
        d = u.Quantity(distance, u.Mpc)
        width = self.band_widths[None, :, None, None, None] * u.AA
        scale = (lum / d ** 2 / width / u.sr * u.sr).to(u.erg / u.s / u.cm ** 2 / u.AA)
        if unit == "surface-brightness":
            scale = scale / (self.pixel_arcsec(d) * u.arcsec) ** 2
        elif unit in ("f_nu", "lambda-f_lambda"):
            centre = self.band_centres[None, :, None, None, None] * u.AA
            scale = (scale * centre ** 2 / constants.c).to(u.erg / u.s / u.cm ** 2 / u.Hz) \
                if unit == "f_nu" else (scale * centre).to(u.erg / u.s / u.cm ** 2)
        return values * scale, errors * scale

    def source_share(self):
        """Share of the source's packets emitted in each plane's band, from
        the run's continuum (lambda^a drawn uniformly between the range's
        ends; ``params``, which ``Results.images`` fills in): 1 for the
        whole range; bands need a continuum-only run."""
        lo_run, hi_run = self.bands[0]
        shares = []
        for lo, hi in self.bands:
            if np.isclose(lo, lo_run) and np.isclose(hi, hi_run):
                shares.append(1.0)
                continue
            if not self.params or self.params.get("blr_share") or self.params.get("nlr_share"):
                raise ValueError("the source's share of a band needs the run's parameters "
                                 "(read the images as Results.images) and a continuum-only "
                                 "source")
            index = self.params["cont_spectral_index"]
            if index == 0:
                shares.append(np.log(hi / lo) / np.log(hi_run / lo_run))
            else:
                shares.append((hi ** index - lo ** index) / (hi_run ** index - lo_run ** index))
        return np.array(shares)

    def rotated(self, axis_pa):
        """Q and U turned to the observed sky's north, the model's projected
        +z axis at position angle ``axis_pa`` (the pixels stay where they
        are; ``wcs(..., axis_pa=)`` places them on the sky)."""
        c, s = np.cos(np.radians(2 * axis_pa)), np.sin(np.radians(2 * axis_pa))
        stokes = self.stokes.copy()
        q, u = self.stokes[:, :, 1], self.stokes[:, :, 2]
        stokes[:, :, 1], stokes[:, :, 2] = c * q - s * u, s * q + c * u
        errors = self.errors.copy()
        eq, eu = self.errors[:, :, 1], self.errors[:, :, 2]
        # Without the Q-U covariance (not in the file): the errors mix as if
        # independent.
        errors[:, :, 1] = np.hypot(c * eq, s * eu)
        errors[:, :, 2] = np.hypot(s * eq, c * eu)
        return dataclasses.replace(self, stokes=stokes, errors=errors)

    def convolved(self, fwhm_pc=None, fwhm_arcsec=None, distance=None):
        """The maps seen through a Gaussian point-spread function of FWHM
        ``fwhm_pc``, or ``fwhm_arcsec`` at ``distance``: the kernel sampled
        at the pixel centres and normalised to one, zero beyond the field
        (the light outside it is not in the maps). Errors as for pixels
        that share no light (they do share some: treat them as a guide)."""
        if (fwhm_pc is None) == (fwhm_arcsec is None):
            raise ValueError("give fwhm_pc, or fwhm_arcsec with the distance")
        if fwhm_arcsec is not None:
            if distance is None:
                raise ValueError("fwhm_arcsec needs the distance")
            fwhm_pc = fwhm_arcsec / _angle_per_pc(distance).value
        kernel = gaussian_kernel(fwhm_pc / self.pixel)
        # The transform leaves rounding of either sign where the variances
        # are zero.
        variances = np.maximum(convolve_maps(self.errors ** 2, kernel ** 2), 0.0)
        return dataclasses.replace(self, stokes=convolve_maps(self.stokes, kernel),
                                   errors=np.sqrt(variances))

    def spectral_cube(self, direction, distance=None, centre=None, axis_pa=0.0):
        """The planes after the first as a cube [Stokes, wavelength, north,
        east] with its WCS (celestial axes as ``wcs``, or pixel offsets in pc
        without a distance; a WAVE axis; STOKES), when --image-bands gave
        bands of equal width side by side, as an integral-field unit sees
        them. Values as stored (per packet and sr, per pixel, summed over
        each band)."""
        from astropy.wcs import WCS
        bands = np.array(self.bands[1:], dtype=float)
        if len(bands) < 1 or not np.allclose(bands[1:, 0], bands[:-1, 1]) or \
                not np.allclose(np.diff(bands, axis=1), bands[0, 1] - bands[0, 0]):
            raise ValueError("a spectral cube needs --image-bands of equal widths, side by side")
        width = bands[0, 1] - bands[0, 0]
        cube = np.moveaxis(self.stokes[direction, 1:], 1, 0)
        w = WCS(naxis=4)
        if distance is not None:
            sky = self.wcs(distance, centre, axis_pa)
            w.wcs.ctype = list(sky.wcs.ctype) + ["WAVE", "STOKES"]
            w.wcs.cunit = list(sky.wcs.cunit) + ["Angstrom", ""]
            w.wcs.cdelt = list(sky.wcs.cdelt) + [width, 1.0]
            w.wcs.crval = list(sky.wcs.crval) + [0.5 * (bands[0, 0] + bands[0, 1]), 1.0]
            w.wcs.crpix = list(sky.wcs.crpix) + [1.0, 1.0]
            pc = np.eye(4)
            pc[:2, :2] = sky.wcs.pc
            w.wcs.pc = pc
        else:
            w.wcs.ctype = ["EAST", "NORTH", "WAVE", "STOKES"]
            w.wcs.cunit = ["pc", "pc", "Angstrom", ""]
            w.wcs.cdelt = [-self.pixel, self.pixel, width, 1.0]
            w.wcs.crval = [self.east[0], self.north[0], 0.5 * (bands[0, 0] + bands[0, 1]), 1.0]
            w.wcs.crpix = [1.0, 1.0, 1.0, 1.0]
        return cube, w

    def angle(self, direction, plane=0):
        """Position angle of the polarisation per pixel, degrees from north
        through east, in [-90, 90]."""
        q, u = self.stokes[direction, plane, 1], self.stokes[direction, plane, 2]
        return np.degrees(0.5 * np.arctan2(u, q))


def gaussian_kernel(fwhm_pixels):
    """A Gaussian of ``fwhm_pixels`` sampled at pixel centres, out to 4
    sigma (odd size), normalised to one."""
    sigma = fwhm_pixels / (2 * np.sqrt(2 * np.log(2)))
    half = max(1, int(np.ceil(4 * sigma)))
    x = np.arange(-half, half + 1)
    g = np.exp(-0.5 * (x / sigma) ** 2)
    kernel = np.outer(g, g)
    return kernel / kernel.sum()


def convolve_maps(maps, kernel):
    """Maps [..., north, east] convolved with ``kernel`` (odd sizes), zero
    beyond their edges, by FFT; the same shape back."""
    ny, nx = maps.shape[-2:]
    ky, kx = kernel.shape
    shape = (ny + ky - 1, nx + kx - 1)
    full = np.fft.irfft2(np.fft.rfft2(maps, shape) * np.fft.rfft2(kernel, shape), shape)
    return full[..., ky // 2:ky // 2 + ny, kx // 2:kx // 2 + nx]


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
