"""Transfer functions of a run with --lags N: read <OutputFile>_lags.fits.

Each set (``binned``, and with --peel-off ``peel`` and ``direct``) holds, per
detector cell (direction), Stokes parameter, band and delay bin, the light
that arrives that delay after the direct light of the centre: numpy axes
[direction, stokes, band, delay], FITS axes 4 to 1. Values are per emitted
packet and steradian towards the direction, summed over the delay bin and
the band (divide by the bin width for a transfer function per day); Q, U
and V in the IAU convention (POLCCONV). Band 0 is the run's whole range.
Each set has its standard errors from batch means, and the light outside
the delay range per direction and band.

Because every process is linear in the source, the transfer functions
predict the light curves of any continuum variation:
X(t) = sum over bins of Psi_X(tau) C(t - tau).
"""

import dataclasses

import numpy as np

STOKES = "IQUV"
SETS = {"binned": "LAGS", "peel": "LAGS_PEEL", "direct": "LAGS_DIRECT"}
OUTSIDE = {"binned": "OUTSIDE", "peel": "OUTSIDE_PEEL", "direct": "OUTSIDE_DIRECT"}
C_KM_S = 299792.0  # the program's speed of light


@dataclasses.dataclass
class LagSet:
    stokes: np.ndarray   # [direction, 4, band, delay], per bin
    errors: np.ndarray   # the same shape: standard errors
    outside: np.ndarray  # [direction, band, 4]: light outside the delay range


@dataclasses.dataclass
class Lags:
    sets: dict                # name -> LagSet
    edges: np.ndarray         # delay bin edges, days
    bands: list               # per band: (low, high) in Angstrom
    inclination: np.ndarray   # per direction, degrees from +z
    azimuth: np.ndarray       # per direction, degrees from +x towards +y
    header: dict
    path: str = ""

    @property
    def delays(self):
        """Delay bin centres, days."""
        return 0.5 * (self.edges[1:] + self.edges[:-1])

    @property
    def width(self):
        """Delay bin width, days."""
        return float(self.edges[1] - self.edges[0])

    def transfer(self, set="binned", direction=0, band=0):
        """Psi_I, Psi_Q, Psi_U and the polarised flux Psi_P = sqrt(Q^2 + U^2)
        per day, with their errors (P's by the delta method, without the
        covariance of Q and U, which the file does not hold): a dict of
        arrays over the delay bins, keys I, Q, U, P and sI, sQ, sU, sP."""
        s = self.sets[set]
        i, q, u = (s.stokes[direction, k, band] / self.width for k in range(3))
        si, sq, su = (s.errors[direction, k, band] / self.width for k in range(3))
        p, sp = polarised_flux(q, u, sq, su)
        return {"I": i, "Q": q, "U": u, "P": p, "sI": si, "sQ": sq, "sU": su, "sP": sp}


def polarised_flux(q, u, sq, su):
    """sqrt(Q^2 + U^2) and its error by the delta method (where Q = U = 0,
    the mean of the two errors)."""
    q, u, sq, su = (np.asarray(a, dtype=float) for a in (q, u, sq, su))
    p = np.hypot(q, u)
    with np.errstate(divide="ignore", invalid="ignore"):
        sp = np.where(p > 0, np.sqrt((q * sq) ** 2 + (u * su) ** 2) / p,
                      np.sqrt(0.5 * (sq ** 2 + su ** 2)))
    return p, sp


def read_lags(path):
    """The transfer functions of one FITS file written by velmor --lags."""
    from astropy.io import fits

    with fits.open(path) as hdus:
        names = [h.name for h in hdus]
        if "LAGS" not in names:
            raise ValueError(f"{path}: not a velmor transfer-function file (no LAGS extension)")
        header = dict(hdus["LAGS"].header)
        sets = {}
        for key, name in SETS.items():
            if name not in names:
                continue
            stokes = np.array(hdus[name].data, dtype=float)
            errors = np.array(hdus[name + "_ERR"].data, dtype=float)
            table = hdus[OUTSIDE[key]].data
            cells, _, planes, _ = stokes.shape
            outside = np.stack([np.asarray(table[f"{s}OUT"], dtype=float).reshape(cells, planes)
                                for s in STOKES], axis=-1)
            sets[key] = LagSet(stokes=stokes, errors=errors, outside=outside)
        bands_table = hdus["BANDS"].data
        bands = list(zip(np.asarray(bands_table["LOW"], dtype=float),
                         np.asarray(bands_table["HIGH"], dtype=float)))
    try:
        cells, _, _, bins = sets["binned"].stokes.shape
        # WCS: the centre of bin index k is CRVAL1 + (k + 1 - CRPIX1) CDELT1.
        width = header["CDELT1"]
        first = header["CRVAL1"] + (1 - header["CRPIX1"]) * width
        edges = first - 0.5 * width + width * np.arange(bins + 1)
        inclination = np.array([header[f"INCL{c + 1}"] for c in range(cells)], dtype=float)
        azimuth = np.array([header[f"AZIM{c + 1}"] for c in range(cells)], dtype=float)
    except KeyError as missing:
        raise ValueError(f"{path}: keyword {missing} missing") from None
    return Lags(sets=sets, edges=edges, bands=bands, inclination=inclination, azimuth=azimuth,
                header=header, path=str(path))


def _weights(lags, set, direction, band, quantity):
    t = lags.transfer(set, direction, band)
    return t[quantity], t["s" + quantity]


def _moment(delays, w, sw, keep):
    w, sw, delays = w[keep], sw[keep], delays[keep]
    total = w.sum()
    if not total > 0:
        return np.nan, np.nan
    mean = (delays * w).sum() / total
    # Each bin independent of the others (as batch-mean counts are).
    error = np.sqrt((((delays - mean) * sw) ** 2).sum()) / total
    return float(mean), float(error)


def mean_lag(lags, set="binned", direction=0, band=0, quantity="I"):
    """The mean delay of I (quantity "I") or of the polarised flux ("P") over
    the delay range, days, and its standard error."""
    w, sw = _weights(lags, set, direction, band, quantity)
    return _moment(lags.delays, w, sw, np.ones_like(w, dtype=bool))


def centroid_lag(lags, set="binned", direction=0, band=0, quantity="I", fraction=0.8):
    """The centroid of the bins at or above `fraction` of the peak, as
    reverberation mapping measures it, days, and its standard error (the
    choice of bins held fixed)."""
    w, sw = _weights(lags, set, direction, band, quantity)
    return _moment(lags.delays, w, sw, w >= fraction * np.max(w))


def velocity_delay(lags, line_centre, set="binned", direction=0, bands=None):
    """The wavelength-delay map of a line: the velocities (km/s, c (lambda /
    lambda0 - 1) at each band's centre), and per band and delay bin Psi_I
    per day with its errors. `bands` (indices) defaults to every band but
    the whole range (a run with --lag-bands all: every spectral bin)."""
    if bands is None:
        bands = np.arange(1, len(lags.bands))
    bands = np.asarray(bands)
    centres = np.array([0.5 * (lags.bands[b][0] + lags.bands[b][1]) for b in bands])
    s = lags.sets[set]
    psi = s.stokes[direction, 0, bands] / lags.width
    err = s.errors[direction, 0, bands] / lags.width
    return C_KM_S * (centres / line_centre - 1), psi, err


def light_curves(lags, times, continuum, set="binned", direction=0, band=0, at=None):
    """The I, Q, U light curves that a continuum light curve C(t) (given at
    `times`, days, interpolated linearly, held at its ends) drives through
    the transfer functions, at the times `at` (default `times`), and the
    polarisation angle (degrees, IAU: from north through east), unwrapped
    so that its swing shows: a dict with keys t, I, Q, U, angle."""
    times = np.asarray(times, dtype=float)
    continuum = np.asarray(continuum, dtype=float)
    at = times if at is None else np.asarray(at, dtype=float)
    s = lags.sets[set]
    shifted = np.interp(at[:, None] - lags.delays[None, :], times, continuum)
    curves = {"t": at}
    for k, name in enumerate("IQU"):
        curves[name] = shifted @ s.stokes[direction, k, band]
    twice = np.unwrap(np.arctan2(curves["U"], curves["Q"]))
    curves["angle"] = np.degrees(0.5 * twice)
    return curves


def plot_transfer(lags, set="binned", directions=None, band=0, fig=None,
                  quantities=("I", "Q", "U", "P"), log=False):
    """One panel per direction (default: up to four spread over all): the
    chosen transfer functions (Psi_I, Psi_Q, Psi_U, the polarised flux P)
    against delay, with their error bands; `log` draws them on a log scale
    (for I and P, which are not negative)."""
    import matplotlib.pyplot as plt

    cells = len(lags.inclination)
    if directions is None:
        directions = sorted({int(d) for d in np.linspace(0, cells - 1, min(cells, 4)).round()})
    fig = fig or plt.figure(figsize=(4.2 * len(directions), 3.4))
    axes = fig.subplots(1, len(directions), squeeze=False, sharey=True)[0]
    styles = {"I": ("k", "$\\Psi_I$"), "Q": ("tab:blue", "$\\Psi_Q$"),
              "U": ("tab:green", "$\\Psi_U$"), "P": ("tab:red", "polarised")}
    for ax, d in zip(axes, directions):
        t = lags.transfer(set, d, band)
        for name in quantities:
            colour, label = styles[name]
            y, e = t[name], t["s" + name]
            low = np.maximum(y - e, y * 1e-3) if log else y - e
            ax.step(lags.delays, y, where="mid", color=colour, lw=1, label=label)
            ax.fill_between(lags.delays, low, y + e, step="mid", color=colour, alpha=0.25, lw=0)
        if log:
            ax.set_yscale("log")
        else:
            ax.axhline(0, color="0.6", lw=0.5)
        ax.set_title(f"{lags.inclination[d]:.0f}$^\\circ$ from the axis")
        ax.set_xlabel("delay (days)")
    axes[0].set_ylabel("$\\Psi$ (sr$^{-1}$ day$^{-1}$ per packet)")
    axes[0].legend(fontsize="small")
    fig.tight_layout()
    return fig


def plot_velocity_delay(lags, line_centre, set="binned", direction=0, fig=None, log=True,
                        velocities=None, first=0):
    """The velocity-delay map of a line seen from one direction, over the
    bands whose velocities lie in `velocities` (low, high; default all) and
    the delay bins from `first` on (1 leaves out a first bin that holds the
    direct light)."""
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    v, psi, _ = velocity_delay(lags, line_centre, set, direction)
    if velocities is not None:
        keep = (v >= velocities[0]) & (v <= velocities[1])
        v, psi = v[keep], psi[keep]
    psi = psi[:, first:]
    edges = lags.edges[first:]
    fig = fig or plt.figure(figsize=(5.5, 4.2))
    ax = fig.subplots()
    positive = psi[psi > 0]
    norm = LogNorm(vmin=positive.max() * 1e-3, vmax=positive.max()) if log and positive.size \
        else None
    dv = np.diff(v).mean() if len(v) > 1 else 1.0
    mesh = ax.pcolormesh(np.append(v - dv / 2, v[-1] + dv / 2), edges, psi.T,
                         norm=norm, shading="flat", cmap="magma")
    fig.colorbar(mesh, ax=ax, label="$\\Psi_I$ (sr$^{-1}$ day$^{-1}$ per packet)")
    ax.set_xlabel("velocity (km/s)")
    ax.set_ylabel("delay (days)")
    ax.set_title(f"{lags.inclination[direction]:.0f}$^\\circ$ from the axis")
    fig.tight_layout()
    return fig
