"""Tools to compare a run with observations: the spectra at an instrument's
resolution (rebinning, a line-spread function), through a filter, the
degree of polarisation corrected for its bias, position angles on a chosen
range, the model turned to an observed axis.

Everything here acts on the raw Stokes sums, which are linear in the light,
before any ratio is taken: the polarisation of a convolved or filtered
spectrum is that of its convolved or filtered Q, U and I, as an instrument
sees it. Every map is a matrix over the wavelength bins
(``Results.map_wavelength``), so the errors follow exactly where the bins
share no packet (the binned set) and from the per-batch sums where the run
wrote them (see ``velmor.uncertainty``).
"""

import math

import numpy as np

from . import derived

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def _erf(x):
    return np.vectorize(math.erf, otypes=[float])(x)


def lsf_matrix(edges, fwhm=None, resolution=None, kernel=None):
    """The matrix [bin, bin] of a line-spread function on bins of
    ``edges``: row o holds the share of each bin's light that the
    instrument puts into bin o.

    ``fwhm`` (Angstrom) or ``resolution`` R (FWHM = lambda / R at each
    bin's centre) give a Gaussian, integrated over each bin; ``kernel``
    gives the weights per bin offset (odd length, centred: ``kernel[half
    + d]`` is the share of a bin's light that lands d bins further), for
    bins of equal width; away from the ends this is ``numpy.convolve(sums,
    kernel, "same")``. Each row is normalised to one, so at the range's ends the
    light of the bins there is averaged (the run has none beyond).
    """
    edges = np.asarray(edges, dtype=float)
    n = edges.size - 1
    centres = 0.5 * (edges[:-1] + edges[1:])
    if sum(x is not None for x in (fwhm, resolution, kernel)) != 1:
        raise ValueError("give one of fwhm, resolution or kernel")
    if kernel is not None:
        kernel = np.asarray(kernel, dtype=float)
        if kernel.ndim != 1 or kernel.size % 2 != 1 or not np.all(np.isfinite(kernel)) \
                or kernel.sum() <= 0:
            raise ValueError("a kernel must be a finite sequence of odd length with a "
                             "positive sum")
        widths = np.diff(edges)
        if not np.allclose(widths, widths[0], rtol=1e-9):
            raise ValueError("a kernel per bin needs bins of equal width")
        half = kernel.size // 2
        # kernel[half + d]: the share of a bin's light that lands d bins on.
        offsets = np.arange(n)[:, None] - np.arange(n)[None, :]
        matrix = np.where(np.abs(offsets) <= half,
                          kernel[np.clip(offsets + half, 0, kernel.size - 1)], 0.0)
    else:
        width = np.full(n, float(fwhm)) if fwhm is not None else centres / float(resolution)
        if not np.all(width > 0) or not np.all(np.isfinite(width)):
            raise ValueError("fwhm and resolution must be above 0")
        sigma = width / FWHM_PER_SIGMA
        z = (edges[None, :] - centres[:, None]) / (np.sqrt(2.0) * sigma[:, None])
        matrix = 0.5 * np.diff(_erf(z), axis=1)
    return matrix / matrix.sum(axis=1, keepdims=True)


def convolve(results, fwhm=None, resolution=None, kernel=None):
    """The results seen through a line-spread function (see ``lsf_matrix``),
    on the same bins. Its bins share light, so they are marked as not
    independent: sums of them afterwards have errors only from a run's
    per-batch sums (else nan, with a warning). Rebin first, convolve last."""
    matrix = lsf_matrix(results.lambda_edges, fwhm, resolution, kernel)
    return results.map_wavelength(matrix, results.lambda_edges, independent=False)


def _integral_over(x, y, lo, hi, power):
    """Integral of the piecewise linear curve (x, y), zero outside it, times
    lambda**power, from lo to hi, exactly (Simpson's rule on every piece,
    where the integrand is a polynomial of degree 2 at most)."""
    points = np.unique(np.concatenate([[lo, hi], x[(x > lo) & (x < hi)]]))
    a, b = points[:-1], points[1:]
    m = 0.5 * (a + b)
    f = lambda t: np.interp(t, x, y, left=0.0, right=0.0) * t ** power
    return float(np.sum((b - a) / 6.0 * (f(a) + 4.0 * f(m) + f(b))))


def band(results, wavelengths, transmission, weighting="photon"):
    """The results through a filter: one wavelength bin holding the
    filter-weighted sums, so that ``flux`` gives the band's mean F_lambda
    and ``linear_polarisation`` the band's polarisation as a broad-band
    polarimeter measures it.

    The curve (``wavelengths`` in Angstrom, increasing; ``transmission``)
    is linear between its points and zero beyond them, and must lie within
    the run's range. ``weighting`` "photon" (a photon-counting detector)
    weights F_lambda by T lambda, "energy" (a bolometer) by T:
    <F_lambda> = int F T lambda^k dlambda / int T lambda^k dlambda with
    k = 1 or 0, F taken constant over each of the run's bins. The new bin
    is centred on the mean wavelength int T lambda^(k+1) / int T lambda^k,
    and as wide as the filter's equivalent width in the weights' units.
    """
    power = {"photon": 1, "energy": 0}.get(weighting)
    if power is None:
        raise ValueError(f"weighting must be 'photon' or 'energy', not {weighting!r}")
    x = np.asarray(wavelengths, dtype=float)
    y = np.asarray(transmission, dtype=float)
    if x.ndim != 1 or x.shape != y.shape or x.size < 2 or np.any(np.diff(x) <= 0):
        raise ValueError("a filter curve needs two increasing wavelengths or more, one "
                         "transmission each")
    if np.any(y < 0) or not np.any(y > 0):
        raise ValueError("transmissions must not be negative, and not all zero")
    edges = results.lambda_edges
    inside = y > 0
    first, last = np.argmax(inside), len(y) - 1 - np.argmax(inside[::-1])
    low, high = x[max(first - 1, 0)], x[min(last + 1, len(x) - 1)]
    if low < edges[0] - 1e-9 * (edges[-1] - edges[0]) or \
            high > edges[-1] + 1e-9 * (edges[-1] - edges[0]):
        raise ValueError(f"the filter transmits from {low:g} to {high:g} Angstrom, beyond "
                         f"the run's {edges[0]:g} to {edges[-1]:g}")
    weight = np.array([_integral_over(x, y, a, b, power) for a, b in zip(edges[:-1], edges[1:])])
    per_sum = weight / np.diff(edges)        # F_i = S_i / (N dOmega width_i)
    scale = per_sum.max()
    width = weight.sum() / scale
    centre = sum(_integral_over(x, y, a, b, power + 1)
                 for a, b in zip(edges[:-1], edges[1:])) / weight.sum()
    return results.map_wavelength((per_sum / scale)[None, :],
                                  [centre - 0.5 * width, centre + 0.5 * width])


# Estimators of the degree of linear polarisation p0 from a measured p with
# error sigma, where q and u have errors sigma each. Their validity ranges
# come from simulated Rice-distributed measurements (4e5 draws per
# p0 / sigma; tests/test_observe.py checks them).
ESTIMATORS = {
    "wardle-kronberg": "Wardle & Kronberg (1974): sqrt(p^2 - sigma^2) where p > sigma, "
                       "else 0. Bias within 0.03 sigma for p0/sigma >= 1.5 (+0.12 sigma at "
                       "1, +0.76 sigma at 0): valid from p0/sigma of about 1.5, or a "
                       "measured p/sigma of about 2",
    "mas": "the modified asymptotic estimator of Plaszczynski et al. (2014): "
           "p - sigma^2 (1 - exp(-p^2/sigma^2)) / (2p). Bias within 0.06 sigma for "
           "p0/sigma >= 2 (+0.29 sigma at 1), a narrower spread than Wardle-Kronberg's "
           "below, and never 0",
    "none": "the measured p, biased high by about sigma^2 / (2 p0) (1.25 sigma at p0 = 0)",
}


def debias(p, sigma, estimator="wardle-kronberg"):
    """The estimate of p0 from measured ``p`` and its error ``sigma``
    (arrays alike) by ``estimator``, a key of ``ESTIMATORS``."""
    p, sigma = np.asarray(p, dtype=float), np.asarray(sigma, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        if estimator == "wardle-kronberg":
            return np.where(p > sigma, np.sqrt(np.maximum(p ** 2 - sigma ** 2, 0.0)), 0.0)
        if estimator == "mas":
            return np.where(p > 0, p - sigma ** 2 * (1.0 - np.exp(-(p / sigma) ** 2)) / (2 * p),
                            0.0)
        if estimator == "none":
            return p
    raise ValueError(f"unknown estimator {estimator!r}: one of {', '.join(ESTIMATORS)}")


def debiased_polarisation(results, estimator="wardle-kronberg"):
    """(p0 estimate, error, p / sigma): the degree of linear polarisation
    corrected for its bias by ``estimator`` (see ``ESTIMATORS``), its error
    that of the measured p, and the measured signal to noise, which tells
    where the estimator holds."""
    p, error = derived.linear_polarisation(results)
    with np.errstate(divide="ignore", invalid="ignore"):
        snr = p / error
    return debias(p, error, estimator), error, snr


def angle_range(angle, start=0.0):
    """Angles (degrees, period 180) taken into [start, start + 180)."""
    return start + np.mod(np.asarray(angle, dtype=float) - start, 180.0)


def continuous_angle(angle, axis=-1):
    """Angles (degrees, period 180) along ``axis`` made continuous: each
    differs from its neighbour by less than 90, the first in [0, 180).
    NaN (an unpolarised bin) is kept and skipped over."""
    angle = np.moveaxis(np.array(angle, dtype=float), axis, -1)
    out = np.full_like(angle, np.nan)
    flat, result = angle.reshape(-1, angle.shape[-1]), out.reshape(-1, angle.shape[-1])
    for row, target in zip(flat, result):
        finite = np.flatnonzero(np.isfinite(row))
        if finite.size:
            radians = np.unwrap(np.radians(2 * row[finite])) / 2
            values = np.degrees(radians)
            target[finite] = values - 180.0 * np.floor(values[0] / 180.0)
    return np.moveaxis(out, -1, axis)
