"""The Monte Carlo errors of a run, read from its error files.

A run cuts its packets into chunks that draw from independent random
streams, and measures the error of every sum from the spread of the chunk
tallies (batch means). Beside the four result files it writes, in the same
layout (identification line, echo, separator, one value per wavelength bin):

    <prefix>I.err    standard error of the I sum
    <prefix>Q.err    standard error of Q/I (likewise U.err, V.err)
    <prefix>IQ.cov   covariance of the I and Q sums (likewise IU, IV, QU)
    <prefix>K.err    chunks that put packets into the bin

From these, every cell and bin gets the covariance matrix of its four sums
(I, Q, U, V); the Q-V and U-V entries are not written and stay NaN, as
nothing derived here needs them.

Sums over cells. A packet lands in one cell and wavelength bin only, so two
different bins are correlated only through the fixed packet count N:
Cov(S_a, S_b) = -S_a S_b / N. The moments A = Cov + S S^T / N therefore add
over bins, and a combined bin has Cov = (sum of A) - S S^T / N: azimuth
sums, folds and band sums propagate the errors exactly, with the
covariances between the bins they combine.

The estimates are themselves uncertain where few chunks saw the bin: below
about 20 (``RELIABLE_CHUNKS``) treat them with care; ``Results.chunks``
holds the count (for combined bins, the largest count among them).
"""

import contextlib
import os
import sys
import warnings

import numpy as np

RELIABLE_CHUNKS = 20

# (file suffix, what it holds), in the order they are read.
ERROR_FILES = [
    ("I.err", "standard error of the I sum"),
    ("Q.err", "standard error of Q/I"),
    ("U.err", "standard error of U/I"),
    ("V.err", "standard error of V/I"),
    ("IQ.cov", "covariance of the I and Q sums"),
    ("IU.cov", "covariance of the I and U sums"),
    ("IV.cov", "covariance of the I and V sums"),
    ("QU.cov", "covariance of the Q and U sums"),
    ("K.err", "chunks that put packets into the bin"),
]


class ErrorBoundWarning(UserWarning):
    """A run read without error files: its errors are upper bounds only."""


class PeelOffCombinationWarning(UserWarning):
    """Bins of a peel-off set added together: their errors are unknown."""


_NOTES = (ErrorBoundWarning, PeelOffCombinationWarning)


@contextlib.contextmanager
def notes_to_stderr(program):
    """Shows an ErrorBoundWarning or PeelOffCombinationWarning raised inside
    as one line "program: note: ..." on standard error (each once), as a
    command-line tool should; other warnings as usual."""
    caught = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            for kind in _NOTES:
                warnings.simplefilter("always", kind)
            yield
    finally:
        # Shown once recording has ended: shown while recording, they would
        # only be recorded again.
        shown = set()
        for w in caught:
            if not issubclass(w.category, _NOTES):
                warnings.showwarning(w.message, w.category, w.filename, w.lineno)
            elif str(w.message) not in shown:
                print(f"{program}: note: {w.message}", file=sys.stderr)
                shown.add(str(w.message))


def error_file_names(prefix):
    return [f"{prefix}{suffix}" for suffix, _ in ERROR_FILES]


def read_errors(prefix, results_file, sums, read_file, check_same_header):
    """The covariances (4, 4, polar, azimuth, wavelength) and chunk counts of
    a run whose result files hold ``sums``, or None (with an
    ErrorBoundWarning) when it has no error files or they do not belong to
    the same save as the result files."""
    from .errors import FormatError
    names = error_file_names(prefix)
    present = [os.path.exists(n) for n in names]
    if not any(present):
        warnings.warn(f"{prefix}: no error files ({prefix}I.err and others); the errors are "
                      "the upper bound 1/sqrt(N), not estimates", ErrorBoundWarning, stacklevel=3)
        return None
    try:
        if not all(present):
            raise FormatError(names[present.index(False)], 0,
                              "an error file beside the others, found none")
        data = []
        for (suffix, _), name in zip(ERROR_FILES, names):
            f = read_file(name, suffix[:suffix.index(".")])
            check_same_header(results_file, f)
            data.append(f["data"])
    except (OSError, FormatError) as error:
        warnings.warn(f"{error}; the error files are ignored and the errors are the upper "
                      "bound 1/sqrt(N)", ErrorBoundWarning, stacklevel=3)
        return None
    cov = covariance_from_files(sums, data[0], data[1:4], data[4:8])
    return cov, data[8].astype(np.int64)


def covariance_from_files(sums, err_i, err_fractions, covariances):
    """The covariance matrices of the four sums, from what the files hold.

    The files give the error of each fraction x = X / I; with the
    covariance C of X and I the variance of the sum X follows as
    Var(X) = Var(x) I^2 + 2 x C - x^2 Var(I).
    """
    i = sums[0]
    cov = np.full((4, 4) + i.shape, np.nan)
    cov[0, 0] = err_i ** 2
    c_iq, c_iu, c_iv, c_qu = covariances
    for q, (err, c) in enumerate(zip(err_fractions, (c_iq, c_iu, c_iv)), start=1):
        with np.errstate(divide="ignore", invalid="ignore"):
            x = sums[q] / i
            var = err ** 2 * i ** 2 + 2 * x * c - x ** 2 * cov[0, 0]
        # A bin without packets has every sum 0 in every chunk.
        cov[q, q] = np.where(i == 0, 0.0 * cov[0, 0], var)
        cov[0, q] = cov[q, 0] = c
    cov[1, 2] = cov[2, 1] = c_qu
    return cov


def additive(cov, stokes, photons):
    """A = Cov + S S^T / N, which adds over bins."""
    if photons <= 0:
        return cov.copy()
    return cov + stokes[:, None] * stokes[None, :] / photons


def from_additive(moments, stokes, photons):
    if photons <= 0:
        return moments
    return moments - stokes[:, None] * stokes[None, :] / photons


def fractions(results):
    """q, u, v and the variances of q, u, v and the covariance of q and u,
    by the delta method."""
    cov = results.cov
    i = results.I
    with np.errstate(divide="ignore", invalid="ignore"):
        x = [results.Q / i, results.U / i, results.V / i]
        var = [np.maximum((cov[k, k] - 2 * x[k - 1] * cov[0, k] + x[k - 1] ** 2 * cov[0, 0])
                          / i ** 2, 0.0) for k in (1, 2, 3)]
        cov_qu = (cov[1, 2] - x[0] * cov[0, 2] - x[1] * cov[0, 1]
                  + x[0] * x[1] * cov[0, 0]) / i ** 2
    return x, var, cov_qu


def batch_covariance(batches, photons):
    """The covariance [4, 4, ...] of the total of per-batch sums ``batches``
    [batch, 4, ...] of ``photons`` [batch] packets each, by batch means:
    N / (K - 1) (sum_k S_k S_k^T / n_k - S S^T / N), the weights 1/n_k
    keeping it unbiased for batches of unequal size. Batches of no packets
    (groups that got no chunk, in a run of fewer chunks than groups) hold
    nothing and are left out."""
    photons = np.asarray(photons, dtype=float)
    batches = np.asarray(batches)[photons > 0]
    photons = photons[photons > 0]
    k = photons.size
    if k < 2:
        return np.full((4, 4) + batches.shape[2:], np.nan)
    total, n = batches.sum(axis=0), photons.sum()
    weighted = batches / photons.reshape((-1,) + (1,) * (batches.ndim - 1))
    second = np.einsum("ka...,kb...->ab...", weighted, batches)
    return n / (k - 1) * (second - total[:, None] * total[None, :] / n)


# The per-batch sums a run may write beside its result files, from which the
# error of any combination of bins follows (batch means):
#
#   <OutputFile>_batches.fits
#   (written by `velmor --batches G`)
#     primary header: NSAMPLED (photons in the sums), NBATCH (batch groups
#       G), CHUNK, SEED, ORIGIN; chunk k belongs to group k mod G, so that a
#       resumed or extended run keeps every chunk in its group
#     image extensions BINNED, and with --peel-off PEEL and DIRECT: 64-bit
#       floats, FITS axes 1 to 4 = wavelength bin, Stokes (I, Q, U, V),
#       detector cell (the result files' order, polar bin first), group;
#       numpy shape [G, cells, 4, bins]; the raw sums, as the result files
#       hold them, of the group's chunks
#     binary table BATCHES: one row per group, NPHOTONS (int64, the packets
#       of its chunks), NCHUNKS (int64)
BATCH_FILE_SUFFIX = "_batches.fits"
BATCH_EXTENSIONS = {"binned": "BINNED", "peel": "PEEL", "direct": "DIRECT"}


def read_batches(run_prefix, kind, params):
    """The per-batch sums [G, 4, polar, azimuth, wavelength] of set ``kind``
    and the packets of each group, from <run_prefix>_batches.fits; None when
    there is no such file, and None with a warning when it does not fit the
    result files (another save, another grid)."""
    path = f"{run_prefix}{BATCH_FILE_SUFFIX}"
    if not os.path.isfile(path):
        return None
    try:
        from astropy.io import fits
    except ImportError:
        return None
    shape = (params["n_theta"], params["n_phi"], params["n_lambda"])
    try:
        with fits.open(path) as hdus:
            sampled = hdus[0].header.get("NSAMPLED")
            if sampled != params["photons_sampled"]:
                raise ValueError(f"of {sampled} photons, the result files of "
                                 f"{params['photons_sampled']}")
            name = BATCH_EXTENSIONS[kind]
            if name not in hdus:
                return None
            data = np.array(hdus[name].data, dtype=float)
            photons = np.asarray(hdus["BATCHES"].data["NPHOTONS"], dtype=float)
    except (OSError, KeyError, ValueError, TypeError) as error:
        warnings.warn(f"{path}: {error}; the per-batch sums are ignored", ErrorBoundWarning,
                      stacklevel=3)
        return None
    groups = photons.size
    if data.shape != (groups, shape[0] * shape[1], 4, shape[2]) or \
            photons.sum() != params["photons_sampled"]:
        warnings.warn(f"{path}: per-batch sums of shape {data.shape} and "
                      f"{photons.sum():g} photons do not fit the result files' "
                      f"{shape[0]} x {shape[1]} cells of {shape[2]} bins and "
                      f"{params['photons_sampled']} photons; they are ignored",
                      ErrorBoundWarning, stacklevel=3)
        return None
    batches = np.moveaxis(data.reshape(groups, shape[0], shape[1], 4, shape[2]), 3, 1)
    return batches, photons
