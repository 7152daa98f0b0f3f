"""Quantities derived from the sums, each returned as (value, error).

Every packet reaches the detector with weight 1 and I = 1, so a cell's I sum
is the number N of packets it caught and its Q, U, V sums are sums of N
per-packet values in [-1, 1]. The flux error is the Poisson error sqrt(N);
the errors of q = Q/I, u = U/I, v = V/I and of the polarisation degree are
the upper bound 1/sqrt(N) of the standard error of a mean of such values
(the files do not hold the sums of squares that a sharper estimate needs).
The degree is not corrected for its positive bias at low signal to noise.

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
    with np.errstate(divide="ignore", invalid="ignore"):
        return results.I * scale, np.sqrt(results.I) * scale


def _fraction(results, sums):
    with np.errstate(divide="ignore", invalid="ignore"):
        return sums / results.I, 1.0 / np.sqrt(results.I)


def linear_polarisation(results):
    """Degree of linear polarisation sqrt(Q^2 + U^2) / I."""
    return _fraction(results, np.hypot(results.Q, results.U))


def circular_polarisation(results):
    """V / I."""
    return _fraction(results, results.V)


def stokes_fractions(results):
    """(q, u, v) = (Q, U, V) / I, with their common error."""
    (q, error), (u, _), (v, _) = (_fraction(results, s)
                                  for s in (results.Q, results.U, results.V))
    return q, u, v, error


def polarisation_angle(results):
    """0.5 atan2(U, Q) in degrees, in [-90, 90], with its error (also
    degrees), in the frame of ``results.convention``."""
    p, p_error = linear_polarisation(results)
    with np.errstate(divide="ignore", invalid="ignore"):
        error = np.degrees(p_error / (2.0 * p))
    angle = np.degrees(0.5 * np.arctan2(results.U, results.Q))
    return np.where(np.isnan(p), np.nan, angle), error
