"""Reader for the four result files of a run (<prefix>I.vel, Q.vel, U.vel, V.vel).

Each file holds an identification line, an empty line, the echo of the run
parameters, a separator and the raw weighted sums of one polarisation
parameter for every detector cell: one line per (polar bin, azimuth bin),
one value per wavelength bin, and an empty line after each polar bin.
"""

import dataclasses
import datetime
import functools
import os
import re
import warnings

import numpy as np

from . import uncertainty
from .errors import FormatError
from .runlog import RunLog, read_run_log

QUANTITIES = "IQUV"

# The echo line before the clouds, in file order: name, type, FITS keyword,
# description. The source values are echoed as the program stores them: the
# line half widths already halved, the shares as fractions, the narrow-line
# opening angle in radians.
ECHO_ITEMS = [
    ("photons_sampled", int, "NSAMPLED", "photons sampled so far"),
    ("photon_num", int, "PHOTNUM", "photons to sample in the run"),
    ("lambda_min", float, "LAMMIN", "lower end of wavelength range [Angstrom]"),
    ("lambda_max", float, "LAMMAX", "upper end of wavelength range [Angstrom]"),
    ("lambda_range", float, "LAMRANGE", "wavelength range [Angstrom]"),
    ("cont_radius", float, "CTRRAD", "continuum ring mid radius [pc]"),
    ("cont_half_height", float, "CTRHH", "continuum ring half height [pc]"),
    ("cont_half_width", float, "CTRHW", "continuum ring radial half width [pc]"),
    ("cont_spectral_index", float, "CTRINDEX", "continuum spectral index"),
    ("cont_velocity", float, "CTRVEL", "continuum outflow speed [km/s]"),
    ("blr_radius", float, "BLRRAD", "broad-line ring mid radius [pc]"),
    ("blr_half_height", float, "BLRHH", "broad-line ring half height [pc]"),
    ("blr_half_width", float, "BLRHW", "broad-line ring radial half width [pc]"),
    ("blr_line_centre", float, "BLRLINE", "broad line centre [Angstrom]"),
    ("blr_line_half_width", float, "BLRLHW", "broad line half width [Angstrom]"),
    ("blr_share", float, "BLRSHARE", "fraction of photons from broad-line source"),
    ("blr_velocity", float, "BLRVEL", "broad-line outflow speed [km/s]"),
    ("nlr_r_inner", float, "NLRRIN", "narrow-line cones inner radius [pc]"),
    ("nlr_r_outer", float, "NLRROUT", "narrow-line cones outer radius [pc]"),
    ("nlr_half_angle_rad", float, "NLRANGLE", "narrow-line cones half-opening angle [rad]"),
    ("nlr_line_centre", float, "NLRLINE", "narrow line centre [Angstrom]"),
    ("nlr_line_half_width", float, "NLRLHW", "narrow line half width [Angstrom]"),
    ("nlr_share", float, "NLRSHARE", "fraction of photons from narrow-line source"),
    ("nlr_velocity", float, "NLRVEL", "narrow-line outflow speed [km/s]"),
    ("n_phi", int, "NPHI", "azimuth bins"),
    ("n_theta", int, "NTHETA", "polar bins"),
    ("n_lambda", int, "NLAMBDA", "wavelength bins"),
    ("plane_symmetry", bool, "PLANESYM", "polar bins hold both hemispheres"),
    ("grain_rad_min", float, "GRADMIN", "smallest grain radius [micron]"),
    ("grain_rad_max", float, "GRADMAX", "largest grain radius [micron]"),
    ("grain_size_index", float, "GSIZEIND", "grain size power-law index"),
    ("comp_para_graphite", float, "CPARAGR", "fraction of para-graphite"),
    ("comp_ortho_graphite", float, "CORTHOGR", "fraction of ortho-graphite"),
    ("comp_silicate", float, "CSILICAT", "fraction of silicate"),
    ("grain_rad_num", int, "GRADNUM", "grain radius steps"),
    ("grain_lambda_num", int, "GLAMNUM", "wavelength bins of dust tables"),
    ("gap", float, "GAP", "step beyond cloud borders [pc]"),
    ("n_clouds", int, "NCLOUDS", "number of clouds"),
]

# Shape code -> name and the shape values that follow the code, in file order,
# with descriptions. Each cloud then ends with its dust flag, density, speed.
SHAPES = {
    0: ("Torus", [("radius", "tube centre distance from axis [pc]"),
                  ("semi_axis_z", "vertical semi-axis of tube [pc]"),
                  ("semi_axis_r", "radial semi-axis of tube [pc]")]),
    1: ("Cylinder", [("radius", "mid radius of shell [pc]"),
                     ("half_height", "half height [pc]"),
                     ("half_width", "radial half width [pc]")]),
    2: ("Double-cone", [("r_inner", "inner radius [pc]"),
                        ("r_outer", "outer radius [pc]"),
                        ("half_angle", "half-opening angle from axis [deg]")]),
    3: ("Sphere", [("x", "centre x [pc]"), ("y", "centre y [pc]"),
                   ("z", "centre z [pc]"), ("radius", "radius [pc]")]),
}
# A group of clumps (a Clumps, Two-phase or ClumpFile line) is one entry that stands for
# its clouds: code 4, the number of clouds, the words of its line, the digest
# of the clumps' centres and radii, and the tail that they all share.
GROUP_CODE = 4
SHAPES[GROUP_CODE] = ("Clumps", [("count", "clouds of the group of clumps")])
CLOUD_TAIL = [("dust", bool, "dust cloud (else electrons)"),
              ("density", float, "number density [cm^-3]"),
              ("velocity", float, "radial outflow speed [km/s]")]

_HEADER = re.compile(r"(\S+) Velmor version (\S+) (\S+) "
                     r"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4,})$")
_INTEGER = re.compile(r"[+-]?\d+$")
# The frames Q, U and V can be referred to. "Up" on the sky is the
# projection of the model's +z axis (north), "left" the direction of
# decreasing azimuth (east, as the observer sees the sky).
CONVENTIONS = {
    "velmor": "the result files' frame: Q > 0 perpendicular to the projected +z axis "
              "(east-west), Q < 0 along it; the angle 0.5 atan2(U, Q) counted from "
              "east-west clockwise on the sky as the observer sees it; the sign of V "
              "as in Bohren and Huffman",
    "IAU": "Q > 0 along the projected +z axis taken as north; the angle 0.5 atan2(U, Q) "
           "counted from north through east, counter-clockwise on the sky as the "
           "observer sees it; V > 0 when the electric vector turns from north "
           "through east",
}
_MIRROR_QV = np.array([1, -1, 1, -1])[:, None, None, None]

_SEPARATOR = ["", "*****", ""]      # lines 4 to 6
_FIRST_DATA_LINE = 7


@dataclasses.dataclass(frozen=True, eq=False)
class Results:
    """The sums of one run on its viewing grid.

    I, Q, U, V are arrays indexed [polar bin, azimuth bin, wavelength bin].
    Angles of the grid are in degrees, wavelengths in Angstrom. ``params``
    and ``clouds`` are the run parameters as the files echo them (a group
    of clumps as one cloud of shape "Clumps" standing for ``count`` clouds
    from number ``first`` on, with its ``line`` and ``digest``; see
    ``clump_positions``); after
    ``sum_azimuth``, ``fold`` or ``sum_wavelength`` the arrays and edges
    describe the combined bins while ``params`` still describes the run.

    ``convention`` names the frame Q, U and V are referred to (see
    ``CONVENTIONS``): the files' own, "velmor", or "IAU" after
    ``in_convention("IAU")``.

    ``kind`` says what a cell holds (see ``SETS``): "binned", the packets
    that escaped into it; "peel" or "direct" (runs with --peel-off), the
    peel-off estimate of all light or of the unscattered light for the
    cell's centre direction (``cos_centres``, ``phi_centres``) times the
    cell's solid angle. Every derived quantity reads alike for all three.
    """

    prefix: str
    name: str
    version: str
    dust_model: str
    date: str
    params: dict
    clouds: list
    I: np.ndarray
    Q: np.ndarray
    U: np.ndarray
    V: np.ndarray
    lambda_edges: np.ndarray
    cos_edges: np.ndarray       # descending from cos(theta) = 1 (+z)
    phi_edges: np.ndarray       # degrees from +x towards +y
    mirrored: bool              # each polar bin also holds its mirror bin below z = 0
    convention: str = "velmor"  # the frame of Q, U, V: a key of CONVENTIONS
    cov: np.ndarray = None      # [4, 4, polar, azimuth, wavelength], or None
    chunks: np.ndarray = None   # [polar, azimuth, wavelength], or None
    kind: str = "binned"        # a key of SETS: which estimate the cells hold
    log: RunLog = None          # the run log <prefix>.log when present, or None
    batches: np.ndarray = None  # per-batch sums [batch, 4, polar, azimuth, wavelength], or None
    batch_photons: np.ndarray = None    # packets of each batch
    bins_independent: bool = None       # None: as the kind says (see independent_bins)
    axis_pa: float = 0.0        # position angle of the projected +z axis (see rotated)

    def _summary(self):
        n_theta, n_phi, n_lambda = self.I.shape
        errors = ("errors from the error files" if self.cov is not None
                  else "error bounds only (no error files)")
        if self.batches is not None:
            errors += f" and {self.batches.shape[0]} batches"
        lo, hi = (self.lambda_edges[0], self.lambda_edges[-1]) if n_lambda else (0, 0)
        return [("set", self.kind), ("run", f"{self.name} (velmor {self.version}, dust "
                                            f"{self.dust_model})"),
                ("grid", f"{n_theta} polar x {n_phi} azimuth cells"
                         f"{' (both hemispheres)' if self.mirrored else ''}, {n_lambda} "
                         f"wavelength bins {lo:g}-{hi:g} A"),
                ("photons", f"{self.params['photons_sampled']} of "
                            f"{self.params['photon_num']}"),
                ("errors", errors),
                ("frame", self.convention + (f", axis at PA {self.axis_pa:g} deg"
                                             if self.axis_pa else "")),
                ("files", self.prefix)]

    def __repr__(self):
        items = dict(self._summary())
        return (f"<Results {items['set']} of {items['run']}: {items['grid']}; "
                f"{items['photons']} photons; {items['errors']}; frame {items['frame']}; "
                f"{items['files']}>")

    def _repr_html_(self):
        import html
        rows = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th>"
                       f"<td style='text-align:left'>{html.escape(str(v))}</td></tr>"
                       for k, v in self._summary())
        return f"<table><caption>velmor Results</caption>{rows}</table>"

    def to_table(self, luminosity=None, distance=None):
        """An astropy QTable, one row per cell and wavelength bin, with
        units: the bin's polar and azimuth range and centre (deg), wavelength
        range and centre (Angstrom), the flux (as ``flux``: per packet, or
        with ``luminosity`` and ``distance`` in erg/s/...), q, u, v, the
        degree p and the angle (deg, in this frame, [0, 180)), each with
        its error, and the chunks behind each estimate."""
        from astropy import units as u
        from astropy.table import QTable
        from . import derived
        n_theta, n_phi, n_lambda = self.I.shape
        t, f, lam = np.meshgrid(np.arange(n_theta), np.arange(n_phi), np.arange(n_lambda),
                                indexing="ij")
        t, f, lam = t.ravel(), f.ravel(), lam.ravel()
        theta, phi = self.theta_edges, self.phi_edges
        table = QTable()
        table["theta_lo"], table["theta_hi"] = theta[t] * u.deg, theta[t + 1] * u.deg
        table["theta"] = self.theta_centres[t] * u.deg
        table["phi_lo"], table["phi_hi"] = phi[f] * u.deg, phi[f + 1] * u.deg
        table["lambda_lo"] = self.lambda_edges[lam] * u.AA
        table["lambda_hi"] = self.lambda_edges[lam + 1] * u.AA
        table["lambda"] = self.lambda_centres[lam] * u.AA
        value, error = derived.flux(self, luminosity, distance)
        unit = 1 if luminosity is not None else 1 / (u.sr * u.AA)
        table["flux"], table["flux_err"] = value.ravel() * unit, error.ravel() * unit
        for name, (x, x_err) in zip("quv", derived.stokes_fractions(self)):
            table[name], table[f"{name}_err"] = x.ravel(), x_err.ravel()
        p, p_err = derived.linear_polarisation(self)
        table["p"], table["p_err"] = p.ravel(), p_err.ravel()
        chi, chi_err = derived.polarisation_angle(self, start=0)
        table["angle"], table["angle_err"] = chi.ravel() * u.deg, chi_err.ravel() * u.deg
        if self.chunks is not None:
            table["chunks"] = self.chunks.ravel()
        table.meta.update(set=self.kind, run=self.name, frame=self.convention,
                          axis_pa=self.axis_pa, photons=self.params["photons_sampled"])
        return table

    @property
    def has_error_files(self):
        """True when the errors are estimates from the run's error files,
        False when they are the 1/sqrt(N) upper bound."""
        return self.cov is not None

    @property
    def stokes(self):
        return np.stack([self.I, self.Q, self.U, self.V])

    @property
    def lambda_centres(self):
        return 0.5 * (self.lambda_edges[:-1] + self.lambda_edges[1:])

    @property
    def lambda_widths(self):
        return np.diff(self.lambda_edges)

    @property
    def cos_centres(self):
        return 0.5 * (self.cos_edges[:-1] + self.cos_edges[1:])

    @property
    def theta_edges(self):
        return np.degrees(np.arccos(self.cos_edges))

    @property
    def theta_centres(self):
        """Polar angle of each bin's centre in cos(theta), degrees."""
        return np.degrees(np.arccos(self.cos_centres))

    @property
    def phi_centres(self):
        return 0.5 * (self.phi_edges[:-1] + self.phi_edges[1:])

    @property
    def solid_angle(self):
        """Solid angle of each cell [polar, azimuth] in steradians, counting
        the mirror bin of the lower hemisphere where a bin holds it."""
        dcos = self.cos_edges[:-1] - self.cos_edges[1:]
        dphi = np.radians(np.diff(self.phi_edges))
        return np.outer(dcos, dphi) * (2.0 if self.mirrored else 1.0)

    @property
    def run_prefix(self):
        """The prefix of the run's own files (its binned set, log, images)."""
        suffix = SETS[self.kind]
        return self.prefix[:-len(suffix)] if suffix else self.prefix

    def _other_set(self, kind):
        prefix = self.run_prefix
        if not os.path.isfile(f"{prefix}{SETS[kind]}I.vel"):
            raise FileNotFoundError(f"{prefix}: no {kind} set ({prefix}{SETS[kind]}I.vel ...): "
                                    "a run with --peel-off (peel_off=True) writes it")
        return read_results(prefix, kind)

    @functools.cached_property
    def peel(self):
        """The run's peel-off set as written (``read_results(run_prefix,
        "peel")``): all the light seen from each cell's centre direction."""
        return self._other_set("peel")

    @functools.cached_property
    def direct(self):
        """The run's direct set as written: the light that arrives unscattered."""
        return self._other_set("direct")

    @functools.cached_property
    def images(self):
        """The maps of a run with --peel-off --images N (``velmor.images.Images``)."""
        from .images import read_images
        path = f"{self.run_prefix}_images.fits"
        if not os.path.isfile(path):
            raise FileNotFoundError(f"{path}: no images; a run with --peel-off --images N "
                                    "(peel_off=True, images=N) writes them")
        return dataclasses.replace(read_images(path), params=self.params)

    def _with(self, stokes, **changes):
        return dataclasses.replace(self, I=stokes[0], Q=stokes[1], U=stokes[2],
                                   V=stokes[3], **changes)

    def in_convention(self, convention):
        """The same results with Q, U and V referred to the frame of
        ``convention``, "velmor" or "IAU" (see ``CONVENTIONS``)."""
        if convention not in CONVENTIONS:
            raise ValueError(f"unknown polarisation convention {convention!r}: "
                             f"expected one of {', '.join(map(repr, CONVENTIONS))}")
        if convention == self.convention:
            return self
        if self.axis_pa != 0:
            raise ValueError(f"{self.prefix}: rotated to an observed axis (axis_pa "
                             f"{self.axis_pa:g}); the frames are those of the model's own axis")
        # The two frames are mirror images (their axes swapped): Q and V
        # change sign, U does not, either way round.
        return self._linear(lambda a: a * _MIRROR_QV,
                            lambda m: m * (_MIRROR_QV[:, None] * _MIRROR_QV[None, :]),
                            convention=convention)

    def rotated(self, axis_pa):
        """The results on the observed sky: the model's projected +z axis at
        position angle ``axis_pa`` (degrees from north through east), as an
        observed axis (a radio jet, the host's minor axis) is.

        Q, U (and their errors) are turned into the frame of true north, so
        every position angle grows by ``axis_pa``; I and V do not change.
        The results are taken to the IAU frame first, the only one with a
        north. ``axis_pa`` adds up over repeated rotations.
        """
        iau = self.in_convention("IAU") if self.convention != "IAU" else self
        c, s = np.cos(np.radians(2 * axis_pa)), np.sin(np.radians(2 * axis_pa))
        turn = np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]])

        def on_sums(a):
            return np.moveaxis(np.tensordot(turn, np.moveaxis(a, -4, 0), axes=1), 0, -4)

        def on_moments(m):
            # The error files hold no Q-V or U-V covariance (nan): only the
            # entries made from them stay unknown, not those that take them
            # with a weight of zero.
            unknown = np.isnan(m)
            out = np.einsum("ai,ij...,bj->ab...", turn, np.where(unknown, 0.0, m), turn)
            used = (turn != 0).astype(float)
            reached = np.einsum("ai,ij...,bj->ab...", used, unknown.astype(float), used) > 0
            return np.where(reached, np.nan, out)

        return iau._linear(on_sums, on_moments, axis_pa=iau.axis_pa + axis_pa)

    def _linear(self, on_sums, on_moments, **changes):
        """A map that takes every bin to one bin (no two added): the sums, the
        per-batch sums and the covariances go alike."""
        if self.cov is not None:
            changes["cov"] = on_moments(self.cov)
        if self.batches is not None:
            changes["batches"] = on_sums(self.batches)
        return self._with(on_sums(self.stokes), **changes)

    @property
    def independent_bins(self):
        """True when two bins share no packet (the binned set, as read): the
        error of any combination of bins follows exactly from the error
        files. False for the peel-off sets (every event peels into every
        bin) and after a convolution."""
        return self.kind == "binned" if self.bins_independent is None else self.bins_independent

    def _combined(self, on_sums, on_moments, chunks, merges=True, **changes):
        """The results with bins combined linearly: ``on_sums`` does it to
        arrays whose last four axes are Stokes, polar, azimuth, wavelength
        (the sums, the per-batch sums); ``on_moments`` to the additive
        moments [4, 4, ...] (with the weights squared); ``chunks`` to the
        chunk counts; ``merges`` says whether any two bins were added
        together.

        The errors: where the bins share no packet, exactly from the moments
        (``velmor.uncertainty``); where they do, from the spread of the
        per-batch sums when the run wrote them; else unknown (nan, with a
        warning) once bins are added together.
        """
        stokes = on_sums(self.stokes)
        if self.batches is not None:
            changes["batches"] = on_sums(self.batches)
        if self.cov is None:
            return self._with(stokes, **changes)
        photons = self.params["photons_sampled"]
        if merges and not self.independent_bins:
            if self.batches is not None:
                cov = uncertainty.batch_covariance(changes["batches"], self.batch_photons)
            else:
                why = (f"bins of a {self.kind} set added together; their errors need "
                       "covariances between bins" if self.kind != "binned" else
                       "convolved bins added together; their errors need the covariances "
                       "between bins that the convolution made and")
                # Every event peels into every cell and bin, so the sums of
                # two bins are correlated in ways the error files do not hold.
                warnings.warn(uncertainty.PeelOffCombinationWarning(
                    f"{self.prefix}: {why} that the error files do not hold (nan); "
                    f"a file {self.run_prefix}_batches.fits of per-batch sums would"))
                cov = np.full((4, 4) + stokes.shape[1:], np.nan)
        else:
            moments = on_moments(uncertainty.additive(self.cov, self.stokes, photons))
            cov = uncertainty.from_additive(moments, stokes, photons)
        return self._with(stokes, cov=cov, chunks=chunks(self.chunks), **changes)

    def sum_azimuth(self, bins=None):
        """Sum the chosen azimuth bins (default all) into one."""
        bins = np.arange(self.I.shape[1]) if bins is None else np.atleast_1d(bins)
        add = lambda a: a[..., bins, :].sum(axis=-2, keepdims=True)
        # The combined bin starts at the first chosen one and is as wide as all
        # of them, so its solid angle is right even for bins that do not touch.
        start = self.phi_edges[bins.min()]
        width = np.diff(self.phi_edges)[bins].sum()
        return self._combined(add, add, lambda k: k[:, bins].max(axis=1, keepdims=True),
                              merges=bins.size > 1, phi_edges=np.array([start, start + width]))

    def fold(self):
        """Add each polar bin of the lower hemisphere to its mirror bin above.

        For a model symmetric about the equator, a packet seen from below is
        the mirror image of one seen from above, and a reflection reverses
        the sense of rotation on the sky: its U and V change sign. The lower
        bins' U and V are therefore subtracted. (The program's plane-symmetric
        binning adds them as recorded, so there they cancel.) With an odd
        number of bins the bin across the equator is kept once, as recorded.
        """
        if self.mirrored:
            raise ValueError(f"{self.prefix}: the polar bins already hold both hemispheres")
        n = self.I.shape[0]
        upper = (n + 1) // 2
        signs = np.array([1, 1, -1, -1])

        def fold(values, reflection, add=np.add):
            folded = values[..., :upper, :, :].copy()
            folded[..., :n // 2, :, :] = add(folded[..., :n // 2, :, :],
                                             values[..., ::-1, :, :][..., :n // 2, :, :]
                                             * reflection)
            return folded

        edges = np.maximum(self.cos_edges[:upper + 1], 0.0)
        return self._combined(lambda a: fold(a, signs[:, None, None, None]),
                              lambda a: fold(a, np.multiply.outer(signs, signs)
                                             [:, :, None, None, None]),
                              lambda k: fold(k, 1, np.maximum), merges=n > 1,
                              cos_edges=edges, mirrored=True)

    def sum_wavelength(self, lo=None, hi=None):
        """Sum the wavelength bins whose centres lie in [lo, hi] into one."""
        centres = self.lambda_centres
        if centres.size == 0:
            raise ValueError(f"{self.prefix}: the run has no wavelength bins")
        lo = -np.inf if lo is None else lo
        hi = np.inf if hi is None else hi
        chosen = np.flatnonzero((centres >= lo) & (centres <= hi))
        if chosen.size == 0:
            raise ValueError(f"{self.prefix}: no wavelength bin has its centre "
                             f"between {lo:g} and {hi:g} Angstrom")
        add = lambda a: a[..., chosen].sum(axis=-1, keepdims=True)
        return self._combined(add, add, lambda k: k[..., chosen].max(axis=-1, keepdims=True),
                              merges=chosen.size > 1,
                              lambda_edges=self.lambda_edges[[chosen[0], chosen[-1] + 1]])

    def map_wavelength(self, matrix, lambda_edges, independent=None):
        """The results with new wavelength bins (``lambda_edges``), whose sums
        are ``matrix`` [new bins, old bins] times the old sums: the linear
        map under rebinning, convolution and band passes.

        Errors follow exactly where the old bins share no packet (the
        weights squared on the moments) and from the per-batch sums where
        they do. ``independent`` says whether the new bins still share no
        packet (default: when every old bin goes to one new bin at most).
        """
        matrix = np.asarray(matrix, dtype=float)
        edges = np.asarray(lambda_edges, dtype=float)
        if matrix.shape != (edges.size - 1, self.I.shape[-1]):
            raise ValueError(f"a map of {self.I.shape[-1]} wavelength bins to {edges.size - 1} "
                             f"must be of shape {(edges.size - 1, self.I.shape[-1])}, "
                             f"not {matrix.shape}")
        used = matrix != 0
        if independent is None:
            independent = bool((used.sum(axis=0) <= 1).all())
        merges = bool((used.sum(axis=1) > 1).any()) or not independent

        def counts(k):
            return np.where(used, k[..., None, :], 0).max(axis=-1)

        result = self._combined(lambda a: a @ matrix.T, lambda m: m @ (matrix ** 2).T, counts,
                                merges=merges, lambda_edges=edges)
        if not independent:
            result = dataclasses.replace(result, bins_independent=False)
        return result

    def rebin(self, edges=None, factor=None):
        """Wavelength bins combined whole into wider ones: ``factor`` k adds
        each k neighbouring bins (the last bin holds what remains), or
        ``edges`` (Angstrom, increasing) gives the new edges, each of which
        must be an edge of the present bins (a bin is never split: its
        packets cannot be shared out). Errors stay exact (see
        ``map_wavelength``)."""
        old = self.lambda_edges
        n = old.size - 1
        if (edges is None) == (factor is None):
            raise ValueError("rebin takes edges or factor, one of them")
        if factor is not None:
            if isinstance(factor, bool) or not isinstance(factor, (int, np.integer)) \
                    or factor < 1:
                raise ValueError(f"factor must be an integer of at least 1, not {factor!r}")
            index = np.append(np.arange(0, n, factor), n)
        else:
            edges = np.asarray(edges, dtype=float)
            tolerance = 1e-6 * np.diff(old).min()
            nearest = np.abs(edges[:, None] - old[None, :]).argmin(axis=1)
            off = np.abs(old[nearest] - edges) > tolerance
            if edges.size < 2 or np.any(np.diff(edges) <= 0):
                raise ValueError("edges must be two increasing wavelengths or more")
            if off.any():
                bad = edges[off][0]
                raise ValueError(f"edge {bad:g} Angstrom is no edge of the bins (nearest "
                                 f"{old[nearest[off][0]]:g}): a bin cannot be split")
            index = nearest
        matrix = np.zeros((index.size - 1, n))
        for new, (a, b) in enumerate(zip(index[:-1], index[1:])):
            matrix[new, a:b] = 1.0
        return self.map_wavelength(matrix, old[index])

    def convolve(self, fwhm=None, resolution=None, kernel=None):
        """Seen through a line-spread function: ``velmor.observe.convolve``."""
        from .observe import convolve
        return convolve(self, fwhm, resolution, kernel)

    def band(self, wavelengths, transmission, weighting="photon"):
        """Through a filter curve, as one bin: ``velmor.observe.band``."""
        from .observe import band
        return band(self, wavelengths, transmission, weighting)


# The result sets a run can write, by kind: the suffix of their prefix.
SETS = {"binned": "", "peel": "_peel", "direct": "_direct"}


def add_set_argument(parser):
    """The --set option of the command-line tools: which of SETS to read."""
    parser.add_argument("--set", choices=list(SETS), default="binned",
                        help="which result set of the run: binned (default), or of a "
                             "--peel-off run the peel-off (peel) or unscattered (direct) light")


def result_prefix(path):
    """The common prefix of a run's files, given the prefix or one of the files."""
    path = str(path)
    if path.endswith(".vel") and path[-5:-4] in QUANTITIES:
        return path[:-5]
    return path


def read_results(prefix, kind="binned"):
    """Read the four result files <prefix>I.vel ... <prefix>V.vel, or with
    ``kind`` "peel" or "direct" those of a --peel-off run's peel-off set
    <prefix>_peelI.vel ... or direct set <prefix>_directI.vel ... (``prefix``
    is the run's own in every case).

    They must agree on run name, version, dust model and every echoed
    parameter; the dates may differ, as each file is stamped when written.
    The error files beside them (``velmor.uncertainty``) are read when
    present and belong to the same save; otherwise an ErrorBoundWarning
    says that the errors are only the upper bound 1/sqrt(N). The run log
    <prefix>.log of the run, when present, becomes ``log``
    (``velmor.runlog``): the seed, the full-precision parameters and the
    run's outcome.
    """
    if kind not in SETS:
        raise ValueError(f"unknown result set {kind!r}: one of {', '.join(SETS)}")
    run_prefix = result_prefix(prefix)
    prefix = run_prefix + SETS[kind]
    files = [_read_file(f"{prefix}{q}.vel", q) for q in QUANTITIES]
    first = files[0]
    for other in files[1:]:
        _check_same_header(first, other)
    plane = first["params"]["plane_symmetry"]
    n_theta, n_phi = first["params"]["n_theta"], first["params"]["n_phi"]
    steps = np.arange(n_theta + 1) / n_theta
    errors = uncertainty.read_errors(prefix, first, np.stack([f["data"] for f in files]),
                                     _read_file, _check_same_header)
    cov, chunks = errors if errors else (None, None)
    batches = uncertainty.read_batches(run_prefix, kind, first["params"])
    batches, batch_photons = batches if batches else (None, None)
    # One log for the run, whichever set is read.
    log_path = f"{run_prefix}.log"
    log = read_run_log(log_path) if os.path.isfile(log_path) else None
    return Results(
        prefix=prefix, name=first["name"], version=first["version"],
        dust_model=first["dust_model"], date=first["date"],
        params=first["params"], clouds=first["clouds"],
        I=files[0]["data"], Q=files[1]["data"], U=files[2]["data"], V=files[3]["data"],
        lambda_edges=np.linspace(first["params"]["lambda_min"],
                                 first["params"]["lambda_max"],
                                 first["params"]["n_lambda"] + 1),
        cos_edges=1.0 - steps if plane else 1.0 - 2.0 * steps,
        phi_edges=np.linspace(0.0, 360.0, n_phi + 1),
        mirrored=plane, cov=cov, chunks=chunks, kind=kind, log=log, batches=batches,
        batch_photons=batch_photons)


def _check_same_header(first, other):
    path = other["path"]
    for key in ("name", "version", "dust_model"):
        if other[key] != first[key]:
            raise FormatError(path, 1, f"the {key.replace('_', ' ')} "
                              f"{first[key]!r} of {first['path']}", other[key])
    mine, theirs = first["echo"], other["echo"]
    for (name, token), (_, found) in zip(mine, theirs):
        if token != found:
            raise FormatError(path, 3, f"{name} {token} as in {first['path']}", found)
    if len(mine) != len(theirs):
        raise FormatError(path, 3, f"the {len(mine)} run parameters of {first['path']}",
                          len(theirs))


def _read_file(path, quantity):
    with open(path, encoding="latin-1") as stream:
        lines = stream.read().splitlines()
    if not lines:
        raise FormatError(path, 1, "the identification line", "an empty file")
    header = _HEADER.match(lines[0])
    if not header:
        raise FormatError(path, 1, "'<run><letter> Velmor version <v> <dust model> <date>'",
                          lines[0])
    stem, version, dust_model, date = header.groups()
    if not stem.endswith(quantity):
        raise FormatError(path, 1, f"the name of a {quantity} file (ending in {quantity})",
                          stem)
    try:
        datetime.datetime.strptime(date, "%a %b %d %H:%M:%S %Y")
    except ValueError:
        raise FormatError(path, 1, "a date like 'Fri Feb 13 23:31:30 2009'", date) from None
    _expect_line(path, lines, 2, "")
    if len(lines) < 3:
        raise FormatError(path, 3, "the run parameters", "end of file")
    params, clouds, echo = _parse_echo(path, lines[2])
    for number, text in enumerate(_SEPARATOR, start=4):
        _expect_line(path, lines, number, text)
    data = _parse_data(path, lines, params["n_theta"], params["n_phi"], params["n_lambda"])
    return dict(path=path, name=stem[:-len(quantity)], version=version, dust_model=dust_model,
                date=date, params=params, clouds=clouds, echo=echo, data=data)


def _expect_line(path, lines, number, text):
    found = lines[number - 1] if number <= len(lines) else None
    if found is None or found.strip() != text:
        what = "an empty line" if text == "" else repr(text)
        raise FormatError(path, number, what, "end of file" if found is None else found)


def _parse_echo(path, line):
    """Return the named parameters, the clouds, and (name, token) pairs of the line."""
    tokens = line.split()
    echo = []

    def take(kind, name):
        if len(echo) == len(tokens):
            raise FormatError(path, 3, f"a value for {name} (value {len(echo) + 1} "
                              "of the run parameters)", "end of line")
        token = tokens[len(echo)]
        echo.append((name, token))
        if kind is bool and token in ("0", "1"):
            return token == "1"
        if kind is int and _INTEGER.match(token):
            return int(token)
        if kind is float:
            try:
                return float(token)
            except ValueError:
                pass
        if kind is str:
            return token
        expected = {float: "a number", int: "an integer", bool: "0 or 1"}[kind]
        raise FormatError(path, 3, f"{expected} for {name} (value {len(echo)})", token)

    params = {name: take(kind, name) for name, kind, _, _ in ECHO_ITEMS}
    for name, least in (("n_theta", 1), ("n_phi", 1), ("n_lambda", 0), ("n_clouds", 0)):
        if params[name] < least:
            raise FormatError(path, 3, f"{name} of at least {least}", params[name])
    clouds = []
    number = 1
    while number <= params["n_clouds"]:
        code = take(int, f"the shape code of cloud {number}")
        if code not in SHAPES:
            raise FormatError(path, 3, f"a shape code 0 to 3 for cloud {number} (or 4 for a "
                              "group of clumps)", code)
        shape, values = SHAPES[code]
        cloud = {"shape": shape}
        if code == GROUP_CODE:
            cloud.update(_take_group(path, take, number, params["n_clouds"]))
            number += cloud["count"] - 1
        else:
            for name, _ in values:
                cloud[name] = take(float, f"cloud {number} {name}")
        for name, kind, _ in CLOUD_TAIL:
            cloud[name] = take(kind, f"cloud {number} {name}")
        clouds.append(cloud)
        number += 1
    if len(echo) < len(tokens):
        raise FormatError(path, 3, f"the end of the run parameters after "
                          f"{params['n_clouds']} clouds", tokens[len(echo)])
    return params, clouds, echo


def _take_group(path, take, number, n_clouds):
    count = take(int, f"the clump count of cloud {number}")
    if not 1 <= count <= n_clouds - number + 1:
        raise FormatError(path, 3, f"a clump count 1 to {n_clouds - number + 1} for cloud "
                          f"{number}", count)
    words = [take(str, f"word {k + 1} of the line of cloud {number}")
             for k in range(take(int, f"the number of words of cloud {number}"))]
    if not words or words[0] not in ("Clumps", "Two-phase", "ClumpFile", "ClumpTorus",
                                     "TwoPhaseTorus"):
        raise FormatError(path, 3, f"a Clumps, Two-phase, ClumpFile, ClumpTorus or "
                          f"TwoPhaseTorus line for cloud {number}",
                          " ".join(words))
    return {"count": count, "first": number, "keyword": words[0], "line": " ".join(words),
            "digest": take(str, f"the clump digest of cloud {number}")}


def clump_digest(clumps):
    """The digest the program gives a group: FNV-1a over the centres and
    radii as little-endian doubles, 16 hexadecimal digits."""
    h = 14695981039346656037
    for byte in np.ascontiguousarray(clumps, dtype="<f8").tobytes():
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def clump_positions(results, group, executable=None):
    """The clumps of a group of ``results.clouds`` (a cloud with shape
    "Clumps"), as an array of rows x, y, z, radius (pc): placed again by the
    program (``executable``, as ``velmor.runner.find_executable`` takes
    it) from the group's line with ``velmor --write-clumps``, the run's own
    code and seed, or read again from its clump file (relative names from
    the directory of the results). ValueError when the digest differs from
    the run's: another version's placement, or a changed clump file."""
    import subprocess
    import tempfile

    from .runner import find_executable

    if group.get("shape") != "Clumps":
        raise ValueError(f"not a group of clumps: {group!r}")
    words = group["line"].split()
    if words[0] == "ClumpFile":
        base = os.path.dirname(os.path.abspath(results.prefix))
        words[1] = os.path.join(base, words[1])
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "input.par"), "w") as f:
            f.write("PhotonNum 1\n" + " ".join(words) + "\nend\n")
        done = subprocess.run([find_executable(executable), "--write-clumps", "clumps.txt"],
                              cwd=work, capture_output=True, text=True)
        if done.returncode != 0:
            raise ValueError(f"the group's line {group['line']!r} was refused: "
                             f"{done.stdout.strip()} {done.stderr.strip()}")
        clumps = np.loadtxt(os.path.join(work, "clumps.txt"), ndmin=2)
    if len(clumps) != group["count"] or clump_digest(clumps) != group["digest"]:
        raise ValueError(f"the clumps of {group['line']!r} placed again differ from the "
                         f"run's (digest {clump_digest(clumps)}, the run's {group['digest']})")
    return clumps


def _parse_data(path, lines, n_theta, n_phi, n_lambda):
    start = _FIRST_DATA_LINE - 1
    end = start + n_theta * (n_phi + 1)
    if len(lines) < end:
        raise FormatError(path, len(lines) + 1, f"{n_theta} x {n_phi} data lines, each "
                          "polar bin followed by an empty line", "end of file")
    if len(lines) > end:
        raise FormatError(path, end + 1, "the end of the file after the data block",
                          lines[end])
    rows = []
    for number in range(start + 1, end + 1):
        text = lines[number - 1]
        if (number - start) % (n_phi + 1) == 0:
            if text.strip():
                raise FormatError(path, number, "an empty line after the polar bin", text)
        elif len(text.split()) != n_lambda:
            raise FormatError(path, number, f"{n_lambda} values (one per wavelength bin)",
                              len(text.split()))
        else:
            rows.append((number, text))
    try:
        values = np.array(" ".join(text for _, text in rows).split(), dtype=float)
    except ValueError:
        for number, text in rows:
            for token in text.split():
                try:
                    float(token)
                except ValueError:
                    raise FormatError(path, number, "numbers", token) from None
        raise
    return values.reshape(n_theta, n_phi, n_lambda)
