"""Quantities derived from the sums, each returned as (value, error).

Errors. A run's error files (see ``velmor.uncertainty``) give the covariance
of the four sums of every bin, measured from the spread of the run's
chunks; the errors here follow from it by the delta method, with the
covariance of each numerator and I, and of Q and U for the degree and the
angle. Summed bins (``sum_azimuth``, ``fold``, ``sum_wavelength``) carry
their propagated covariances. The degree is not corrected for its positive
bias at low signal to noise.

Without error files (``results.has_error_files`` False; reading warned) the
errors are only bounds: every packet reaches the detector with weight 1 and
I = 1, so a bin's I sum is the number N of packets it caught and its Q, U, V
sums are sums of N per-packet values in [-1, 1]; the flux error is then the
Poisson error sqrt(N), and the errors of q = Q/I, u = U/I, v = V/I and of
the degree the upper bound 1/sqrt(N) of the standard error of a mean of
such values, often several times the true error.

Q, U and V, and so the angle 0.5 atan2(U, Q), are in the frame the results
are referred to (``Results.convention``, described in
``velmor.results.CONVENTIONS``). In the files' own frame, "velmor", Q > 0 is
polarisation perpendicular to the projection of the model's z axis on the
sky and the angle 0 lies there; in the IAU frame (``in_convention("IAU")``)
Q > 0 is polarisation along the projected axis, taken as north, and the
angle is the position angle from north through east.

Empty cells give NaN (or infinite errors), with no warning.
"""

import numpy as np

from . import uncertainty


def add_flux_arguments(parser):
    """The --luminosity and --distance options of the command-line tools;
    ``check_flux_arguments`` refuses a distance alone."""
    parser.add_argument("--luminosity", type=float, metavar="L",
                        help="luminosity of the whole source [erg/s]: fluxes in erg/s")
    parser.add_argument("--distance", type=float, metavar="D",
                        help="distance [Mpc], with --luminosity: F_lambda at the observer")


def check_flux_arguments(parser, args):
    if args.distance is not None and args.luminosity is None:
        parser.error("--distance needs --luminosity")


def flux_scale(results, luminosity=None, distance=None):
    """The factor that turns a cell's raw sums into flux densities, shaped
    (polar, azimuth, wavelength) or broadcastable to it; see ``flux``."""
    per_packet = 1.0 / (results.params["photons_sampled"] * results.solid_angle[:, :, None]
                        * results.lambda_widths)
    if luminosity is None:
        if distance is not None:
            raise ValueError("a distance needs the luminosity of the source as well")
        return per_packet
    from astropy import units as u
    luminosity = u.Quantity(luminosity, u.erg / u.s)
    scale = luminosity * per_packet / (u.sr * u.AA)     # each packet carries L / N
    if distance is None:
        return scale.to(u.erg / u.s / u.sr / u.AA)
    # The intensity of a steradian spreads over D^2 at the observer.
    return (scale * u.sr / u.Quantity(distance, u.Mpc) ** 2).to(u.erg / u.s / u.cm**2 / u.AA)


def flux(results, luminosity=None, distance=None):
    """F_lambda of every cell, from its I sum.

    Without arguments, plain arrays per emitted photon packet, per
    steradian and per Angstrom. Given the luminosity L of the whole source
    (erg/s, or an astropy Quantity), each packet stands for L / N of it and
    the result is an astropy Quantity in erg s^-1 sr^-1 Angstrom^-1; given
    the distance D as well (Mpc, or a Quantity), the flux density at the
    observer, in erg s^-1 cm^-2 Angstrom^-1.

    Packets, not photons, share the luminosity equally: a continuum whose
    ``ContSource`` spectral index is a (lambda^a drawn uniformly) has
    F_lambda proportional to lambda^(a-1), so a = 1 is flat in F_lambda,
    a = 0 flat in lambda F_lambda, and a = -alpha - 1 gives F_nu
    proportional to nu^alpha.
    """
    scale = flux_scale(results, luminosity, distance)
    error = np.sqrt(results.I if results.cov is None else np.maximum(results.cov[0, 0], 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        return results.I * scale, error * scale


def _bound(results):
    with np.errstate(divide="ignore"):
        return 1.0 / np.sqrt(results.I)


def stokes_fractions(results):
    """(q, error), (u, error), (v, error): Q, U, V over I."""
    if results.cov is None:
        with np.errstate(divide="ignore", invalid="ignore"):
            return tuple((s / results.I, _bound(results))
                         for s in (results.Q, results.U, results.V))
    x, var, _ = uncertainty.fractions(results)
    return tuple((value, np.sqrt(v)) for value, v in zip(x, var))


def linear_polarisation(results):
    """Degree of linear polarisation sqrt(Q^2 + U^2) / I."""
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.hypot(results.Q, results.U) / results.I
    if results.cov is None:
        return p, _bound(results)
    (q, u, _), (var_q, var_u, _), cov_qu = uncertainty.fractions(results)
    with np.errstate(divide="ignore", invalid="ignore"):
        var = (q ** 2 * var_q + u ** 2 * var_u + 2 * q * u * cov_qu) / p ** 2
    # Where p is 0 the derivative has no direction: the spread of one component.
    var = np.where(p == 0, 0.5 * (var_q + var_u), var)
    return p, np.sqrt(np.maximum(var, 0.0))


def circular_polarisation(results):
    """V / I."""
    return stokes_fractions(results)[2]


def polarisation_angle(results, start=None):
    """0.5 atan2(U, Q) in degrees, in [-90, 90] or, given ``start``, in
    [start, start + 180) (``start=0``: position angles in [0, 180), as
    catalogues give them), with its error (also degrees), in the frame of
    ``results.convention`` (turned to the observed sky by
    ``Results.rotated``). ``velmor.observe.continuous_angle`` makes a
    spectrum of angles continuous."""
    p, p_error = linear_polarisation(results)
    angle = np.degrees(0.5 * np.arctan2(results.U, results.Q))
    angle = np.where(np.isnan(p), np.nan, angle)
    if start is not None:
        angle = start + np.mod(angle - start, 180.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        if results.cov is None:
            return angle, np.degrees(p_error / (2.0 * p))
        (q, u, _), (var_q, var_u, _), cov_qu = uncertainty.fractions(results)
        var = (q ** 2 * var_u + u ** 2 * var_q - 2 * q * u * cov_qu) / (4 * p ** 4)
        error = np.degrees(np.sqrt(np.maximum(var, 0.0)))
    # An unpolarised bin has no angle at all.
    return angle, np.where(p == 0, np.inf, error)
