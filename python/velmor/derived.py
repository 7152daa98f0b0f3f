"""Quantities derived from the sums, each returned as (value, error).

Every packet reaches the detector with weight 1 and I = 1, so a cell's I sum
is the number N of packets it caught and its Q, U, V sums are sums of N
per-packet values in [-1, 1]. The flux error is the Poisson error sqrt(N);
the errors of q = Q/I, u = U/I, v = V/I and of the polarisation degree are
the upper bound 1/sqrt(N) of the standard error of a mean of such values
(the files do not hold the sums of squares that a sharper estimate needs).
The degree is not corrected for its positive bias at low signal to noise.

Sign convention (the frame the program refers every escaping packet to):
Q > 0 is polarisation perpendicular to the projection of the model's z axis
on the sky, Q < 0 parallel to it. The angle 0.5 atan2(U, Q) lies in
[-90, 90] degrees: 0 is perpendicular to the projected axis, +-90 parallel
to it, and it grows from the direction of increasing azimuth towards the
direction of increasing polar angle - clockwise on the sky as the observer
sees it with the projected +z axis pointing up.

Empty cells give NaN (or infinite errors), with no warning.
"""

import numpy as np


def flux(results):
    """I per emitted photon, per steradian and per Angstrom."""
    scale = (results.params["photons_sampled"] * results.solid_angle[:, :, None]
             * results.lambda_widths)
    with np.errstate(divide="ignore", invalid="ignore"):
        return results.I / scale, np.sqrt(results.I) / scale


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
    """0.5 atan2(U, Q) in degrees, with its error (also degrees)."""
    p, p_error = linear_polarisation(results)
    with np.errstate(divide="ignore", invalid="ignore"):
        error = np.degrees(p_error / (2.0 * p))
    angle = np.degrees(0.5 * np.arctan2(results.U, results.Q))
    return np.where(np.isnan(p), np.nan, angle), error
