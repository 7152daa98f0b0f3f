"""velmor-fits: write a run's results as one FITS file.

    velmor-fits PREFIX [-o OUT.fits] [--overwrite] [--set S | --all] [--luminosity L [--distance D]]

The primary image holds the Stokes flux densities I, Q, U, V of every cell
as a cube [Stokes, polar bin, azimuth bin, wavelength bin] (FITS axes 4 to
1), with Q, U and V in the IAU convention (POLCCONV): per emitted photon
packet, per steradian and per Angstrom, or with the luminosity L of the
source (erg/s) in erg s-1 sr-1 Angstrom-1, and with the distance D (Mpc)
as well in erg s-1 cm-2 Angstrom-1 at the observer. The wavelength axis is
WAVE in Angstrom, the azimuth axis in degrees, the polar axis linear in
cos(theta) from +z down, the Stokes axis uses the standard values 1 to 4
for I, Q, U, V. The extension NPACKETS holds the packets each cell caught
(its raw I sum), on which the Monte Carlo errors rest. The run's parameters
are header keywords. A run read with its error files adds the extensions
ERRORS (the standard errors of the primary image, on its axes and in its
unit) and CHUNKS (the number of chunks behind each bin's estimate).
"""

import argparse
import datetime
import os
import sys

import numpy as np
from astropy.io import fits as pyfits

from . import derived, uncertainty
from .results import (CLOUD_TAIL, ECHO_ITEMS, SETS, SHAPES, Results, add_set_argument,
                      read_results, result_prefix)

IAU_COMMENTS = [
    "Stokes Q, U, V in the IAU convention (POLCCONV): north is the projection",
    "of the model's +z axis on the sky, east the direction of decreasing",
    "azimuth; Q > 0 along north-south, position angles 0.5*atan2(U,Q) from",
    "north through east (counter-clockwise as the observer sees the sky),",
    "V > 0 when the electric vector turns from north through east.",
    "The result files use a mirror-image frame: Q_IAU = -Q, U_IAU = U,",
    "V_IAU = -V. Q_IAU < 0 is polarisation perpendicular to the projected axis.",
]

# BUNIT and its comment for the three kinds of flux density.
_UNITS = {
    (False, False): ("sr-1 Angstrom-1", "per emitted photon packet"),
    (True, False): ("erg s-1 sr-1 Angstrom-1", "L_lambda per steradian towards the cell"),
    (True, True): ("erg s-1 cm-2 Angstrom-1", "F_lambda at the observer"),
}


def _axes(header, results):
    axes = [  # FITS axis 1 is the last numpy axis
        ("WAVE", "Angstrom", results.lambda_edges, "wavelength bin centres"),
        ("AZIMUTH", "deg", results.phi_edges, "azimuth from +x towards +y"),
        ("COSTHETA", "", results.cos_edges, "cos(polar angle from +z)"),
    ]
    for number, (ctype, unit, edges, comment) in enumerate(axes, start=1):
        # A bin count of zero leaves one edge; the axis is then empty anyway.
        width = edges[1] - edges[0] if len(edges) > 1 else 0.0
        header[f"CTYPE{number}"] = (ctype, comment)
        header[f"CRPIX{number}"] = 1.0
        header[f"CRVAL{number}"] = float(edges[0] + 0.5 * width)
        header[f"CDELT{number}"] = float(width)
        if unit:
            header[f"CUNIT{number}"] = unit


def run_date(results):
    """The time the run's I file was written, in UTC as ISO 8601. The file
    holds local time; it is read as this machine's local time."""
    local = datetime.datetime.strptime(results.date, "%a %b %d %H:%M:%S %Y")
    return local.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")


def header_for(results, luminosity=None, distance=None):
    header = pyfits.Header()
    _axes(header, results)
    header["CTYPE4"] = ("STOKES", "1 = I, 2 = Q, 3 = U, 4 = V")
    header["CRPIX4"], header["CRVAL4"], header["CDELT4"] = 1.0, 1.0, 1.0
    unit, comment = _UNITS[luminosity is not None, distance is not None]
    header["BUNIT"] = (unit, comment)
    header["POLCCONV"] = ("IAU", "polarisation convention, see the comments")
    header["DATE"] = (run_date(results), "UTC when the run wrote its results")
    if luminosity is not None:
        from astropy import units as u
        header["LUMINOS"] = (u.Quantity(luminosity, u.erg / u.s).value,
                             "[erg/s] luminosity of the whole source")
    if distance is not None:
        from astropy import units as u
        header["DISTANCE"] = (u.Quantity(distance, u.Mpc).value, "[Mpc] distance to the source")
    header["MIRRORED"] = (results.mirrored, "polar bins hold their mirror bins too")
    header["RESULTS"] = (results.kind, "which estimate: binned, peel or direct")
    provenance(header, results)
    header["RUNNAME"] = (results.name, "run name (output file prefix)")
    header["DUSTMOD"] = (results.dust_model, "dust model name")
    header["VELVERS"] = (results.version, "program version")
    header["RUNDATE"] = (results.date, "local time the I file was written")
    for name, _, key, comment in ECHO_ITEMS:
        header[key] = (results.params[name], comment)
    for number, cloud in enumerate(results.clouds, start=1):
        shape = next(v for v in SHAPES.values() if v[0] == cloud["shape"])
        header[f"C{number:02d}SHAPE"] = (cloud["shape"], f"cloud {number} shape")
        for index, (name, comment) in enumerate(shape[1], start=1):
            header[f"C{number:02d}P{index}"] = (cloud[name], f"{name}: {comment}")
        for name, _, comment in CLOUD_TAIL:
            header[f"C{number:02d}{name[:4].upper()}"] = (cloud[name], comment)
    for line in IAU_COMMENTS:
        header["COMMENT"] = line
    return header


def provenance(header, results):
    """ORIGIN, SEED and, from the run log, the revision, the status and the
    command that repeats the run. SEED is left undefined for a run without
    a log (older versions), whose seed nothing records."""
    header["ORIGIN"] = ("Velmor", "written by the velmor Python package")
    log = results.log
    seed = None
    if log is not None:
        try:
            seed = log.seed
        except (KeyError, ValueError):
            pass
    header["SEED"] = (seed, "random seed of the run" if seed is not None else
                      "unknown: the run left no log")
    if log is None:
        return
    for key, section, name, comment in _LOG_KEYS:
        value = log.sections.get(section, {}).get(name)
        if value is not None:
            header[key] = (value, comment) if comment else value
    status = header.get("STATUS", "finished")
    if status != "finished":
        header["COMMENT"] = (f"The run was {status} when these results were saved: they hold "
                             f"{results.params['photons_sampled']} of "
                             f"{results.params['photon_num']} photons.")


# Run log lines that go into every header: keyword, section, key, comment.
_LOG_KEYS = [
    ("REVISION", "run", "Revision", "source revision of the program"),
    ("STATUS", "result", "Status", "finished, running (a save), stopped by ..."),
    # Long enough to need CONTINUE cards, which keep no comment.
    ("REPEAT", "run", "Repeat", ""),
]


def error_hdus(results, axes_of, scale):
    """The extensions of a run read with its error files: ERRORS, the
    standard errors of the primary image's values (``scale`` turns raw sums
    into them), on its axes, and CHUNKS, the chunks that saw each bin
    (estimates from fewer than about 20 are themselves uncertain)."""
    if not results.has_error_files:
        return []
    # The diagonal does not change with the convention: a sign flip of Q or
    # V leaves their variances as they are.
    variances = np.moveaxis(np.diagonal(results.cov, axis1=0, axis2=1), -1, 0)
    axes = pyfits.Header()
    for key in axes_of:
        if key[:5] in ("CTYPE", "CRPIX", "CRVAL", "CDELT", "CUNIT"):
            axes[key] = (axes_of[key], axes_of.comments[key])
    if "BUNIT" in axes_of:
        axes["BUNIT"] = (axes_of["BUNIT"], axes_of.comments["BUNIT"])
    errors = pyfits.ImageHDU(np.ascontiguousarray(np.sqrt(np.maximum(variances, 0.0)) * scale,
                                                  dtype=np.float64),
                             header=axes.copy(), name="ERRORS")
    errors.header["COMMENT"] = ("Standard errors of the primary image, from the spread of the "
                                "run's chunks.")
    for key in [k for k in axes if k.endswith("4") or k == "BUNIT"]:
        del axes[key]
    chunks = pyfits.ImageHDU(np.ascontiguousarray(results.chunks, dtype=np.int32), header=axes,
                             name="CHUNKS")
    chunks.header["COMMENT"] = "Chunks of the run that put packets into each bin."
    return [errors, chunks]


def hdus_for(results, luminosity=None, distance=None):
    """The primary image, the NPACKETS extension and, for a run read with
    its error files, the ERRORS and CHUNKS extensions of ``results``."""
    scale = derived.flux_scale(results, luminosity, distance)
    scale = getattr(scale, "value", scale)      # a Quantity in the unit BUNIT names
    iau = results.in_convention("IAU")
    primary = pyfits.PrimaryHDU(np.ascontiguousarray(iau.stokes * scale, dtype=np.float64),
                                header=header_for(results, luminosity, distance))
    counts = pyfits.Header()
    _axes(counts, results)
    counts["COMMENT"] = ("Packets each cell caught: the raw I sum, as each packet adds I = 1."
                         if results.kind == "binned" else
                         "The raw I sum of the peel-off estimate: packets' worth, not packets.")
    packets = pyfits.ImageHDU(np.ascontiguousarray(results.I, dtype=np.float64),
                              header=counts, name="NPACKETS")
    return pyfits.HDUList([primary, packets, *error_hdus(results, primary.header, scale)])


def write_fits(results, path, overwrite=False, luminosity=None, distance=None):
    hdus_for(results, luminosity, distance).writeto(path, overwrite=overwrite)


# The other files of a run, taken into its one file as they are: suffix,
# the name their primary header takes, the prefix of their extensions'.
RUN_FILES = [("_batches.fits", "BATCHES"), ("_images.fits", "IMAGES"), ("_lags.fits", "LAGS")]


def _set_hdus(results, luminosity, distance, name):
    """A set's cube (flux densities, IAU frame) named ``name`` and its
    NPACKETS, ERRORS and CHUNKS, then its raw sums as the result files hold
    them (SUMS, the files' own frame) and their covariances (COVAR), so
    that the set can be rebuilt whole."""
    hdus = hdus_for(results, luminosity, distance)
    out = []
    for hdu in hdus:
        if isinstance(hdu, pyfits.PrimaryHDU):
            hdu = pyfits.ImageHDU(hdu.data, header=hdu.header)
            hdu.name = name
        elif name != "BINNED":
            hdu.name = f"{name}_{hdu.name}"
        out.append(hdu)
    tag = "" if name == "BINNED" else f"{name}_"
    axes = pyfits.Header()
    _axes(axes, results)
    sums = pyfits.ImageHDU(np.ascontiguousarray(results.stokes, dtype=np.float64),
                           header=axes.copy(), name=f"{tag}SUMS")
    sums.header["COMMENT"] = ("Raw sums I, Q, U, V (axis 4) as the result files hold them, "
                              "in their own frame (Q_IAU = -Q, V_IAU = -V).")
    out.append(sums)
    if results.cov is not None:
        covar = pyfits.ImageHDU(np.ascontiguousarray(results.cov, dtype=np.float64),
                                header=axes, name=f"{tag}COVAR")
        covar.header["COMMENT"] = ("Covariances of the raw sums, axes 5 and 4 the Stokes "
                                   "pair (I, Q, U, V), from the error files; NaN: not held.")
        out.append(covar)
    return out


def _copied(path, name):
    """Every HDU of the FITS file ``path``, its primary as an image
    extension ``name``, its extensions as ``name``_their name."""
    out = []
    with pyfits.open(path, memmap=False) as hdus:
        for number, hdu in enumerate(hdus):
            header = hdu.header.copy()
            data = None if hdu.data is None else hdu.data.copy()
            if number == 0:
                for key in ("SIMPLE", "EXTEND"):
                    header.remove(key, ignore_missing=True)
                copy = pyfits.ImageHDU(data, header=header)
                copy.name = name
            elif isinstance(hdu, pyfits.BinTableHDU):
                copy = pyfits.BinTableHDU(data, header=header)
                copy.name = f"{name}_{hdu.name}"
            else:
                copy = pyfits.ImageHDU(data, header=header)
                copy.name = f"{name}_{hdu.name}"
            copy.header["COMMENT"] = f"Taken as it is from {os.path.basename(path)}."
            out.append(copy)
    return out


def _lines_hdu(lines, name, comment):
    width = max([1] + [len(line.encode("utf-8")) for line in lines])
    table = pyfits.BinTableHDU.from_columns(
        [pyfits.Column(name="LINE", format=f"{width}A", array=np.array(lines, dtype=object))],
        name=name)
    table.header["COMMENT"] = comment
    return table


def run_hdus(source, luminosity=None, distance=None):
    """Every file of a run in one HDU list: ``source`` a run's prefix (or
    any of its result files) or any of its Results.

    PRIMARY the binned set's cube (as ``velmor-fits`` writes it) with the
    run's provenance; NPACKETS, ERRORS, CHUNKS, SUMS, COVAR of the binned
    set; PEEL and DIRECT with their PEEL_... and DIRECT_... extensions
    alike, when the run has them; the per-batch sums, the images and the
    transfer functions when present, copied as they are (BATCHES,
    BATCHES_BINNED, ..., IMAGES, IMAGES_ERRORS, ..., LAGS, LAGS_...); the
    run log (RUNLOG) and the model it records as an input.par (MODEL).
    """
    from .keywords import input_lines, model_of
    if isinstance(source, Results):
        prefix = source.run_prefix
        binned = source if source.kind == "binned" else read_results(prefix)
    else:
        prefix = result_prefix(source)
        binned = read_results(prefix)
    hdus = hdus_for(binned, luminosity, distance)
    primary = hdus[0]
    primary.header["RESULTS"] = ("binned", "the primary cube's set; the others follow")
    extensions = list(hdus[1:]) + _set_hdus(binned, luminosity, distance, "BINNED")[len(hdus):]
    sets = ["binned"]
    for kind in ("peel", "direct"):
        if not os.path.isfile(f"{prefix}{SETS[kind]}I.vel"):
            continue
        extensions += _set_hdus(read_results(prefix, kind), luminosity, distance, kind.upper())
        sets.append(kind)
    files = []
    for suffix, name in RUN_FILES:
        path = f"{prefix}{suffix}"
        if os.path.isfile(path):
            extensions += _copied(path, name)
            files.append(name)
    log = binned.log
    if log is not None:
        with open(log.path, encoding="utf-8", errors="replace") as text:
            extensions.append(_lines_hdu(text.read().splitlines(), "RUNLOG",
                                         f"The run log {os.path.basename(log.path)}, line by "
                                         "line."))
        try:
            model = model_of(log)
            lines = input_lines(model, log.parameters["PhotonNum"])
        except (KeyError, ValueError):
            lines = None
        if lines is not None:
            extensions.append(_lines_hdu(lines, "MODEL", "The model as the run read it, "
                                                         "an input.par that runs it again."))
    primary.header["SETS"] = (" ".join(sets), "result sets in the file")
    primary.header["RUNFILES"] = (" ".join(files) or "none", "other files of the run taken in")
    return pyfits.HDUList([primary, *extensions])


def read_run_fits(path, kind="binned"):
    """Set ``kind`` of a file ``write_run_fits`` wrote, as the Results
    ``read_results`` gives of the run's own files: the raw sums, their
    covariances and chunk counts, the per-batch sums when the file holds
    them, and the run log, so that every derived quantity, rebinning and
    band reads it alike. A group of clumps comes back as one cloud of
    shape "Clumps" with its count and medium (its line is in MODEL)."""
    import dataclasses
    from .runlog import parse_run_log
    from .uncertainty import BATCH_EXTENSIONS
    if kind not in SETS:
        raise ValueError(f"unknown result set {kind!r}: one of {', '.join(SETS)}")
    tag = "" if kind == "binned" else f"{kind.upper()}_"
    with pyfits.open(path, memmap=False) as hdus:
        sets = hdus[0].header.get("SETS")
        if sets is None:
            raise ValueError(f"{path}: no run file (velmor-fits --all writes one)")
        if kind not in sets.split():
            raise ValueError(f"{path}: no {kind} set; the file holds {sets}")
        header = hdus[0 if kind == "binned" else kind.upper()].header
        params = {name: cast(header[key]) for name, cast, key, _ in ECHO_ITEMS}
        clouds = []
        number = 1
        while f"C{number:02d}SHAPE" in header:
            shape = header[f"C{number:02d}SHAPE"]
            names = next(v[1] for v in SHAPES.values() if v[0] == shape)
            cloud = {"shape": shape}
            for index, (name, _) in enumerate(names, start=1):
                cloud[name] = header[f"C{number:02d}P{index}"]
            for name, cast, _ in CLOUD_TAIL:
                cloud[name] = cast(header[f"C{number:02d}{name[:4].upper()}"])
            clouds.append(cloud)
            number += 1
        data = lambda name: np.array(hdus[name].data, dtype=float) if name in hdus else None
        stokes, cov = data(f"{tag}SUMS"), data(f"{tag}COVAR")
        chunks = np.array(hdus[f"{tag}CHUNKS"].data) if f"{tag}CHUNKS" in hdus else None
        batches = data(f"BATCHES_{BATCH_EXTENSIONS[kind]}")
        photons = None
        if batches is not None:
            photons = np.asarray(hdus["BATCHES_BATCHES"].data["NPHOTONS"], dtype=float)
            shape = stokes.shape[1:]
            batches = np.moveaxis(batches.reshape(photons.size, shape[0], shape[1], 4,
                                                  shape[2]), 3, 1)
        log = None
        if "RUNLOG" in hdus:
            log = parse_run_log([str(line) for line in hdus["RUNLOG"].data["LINE"]],
                                f"{path}[RUNLOG]")
    n_theta, n_phi = params["n_theta"], params["n_phi"]
    steps = np.arange(n_theta + 1) / n_theta
    plane = params["plane_symmetry"]
    results = Results(
        prefix=f"{path}{SETS[kind]}", name=header["RUNNAME"], version=header["VELVERS"],
        dust_model=header["DUSTMOD"], date=header["RUNDATE"], params=params, clouds=clouds,
        I=stokes[0], Q=stokes[1], U=stokes[2], V=stokes[3],
        lambda_edges=np.linspace(params["lambda_min"], params["lambda_max"],
                                 params["n_lambda"] + 1),
        cos_edges=1.0 - steps if plane else 1.0 - 2.0 * steps,
        phi_edges=np.linspace(0.0, 360.0, n_phi + 1), mirrored=plane, kind=kind)
    return dataclasses.replace(results, cov=cov, chunks=chunks, log=log, batches=batches,
                               batch_photons=photons)


def write_run_fits(source, path, overwrite=False, luminosity=None, distance=None):
    """One FITS file holding every file of a run (see ``run_hdus``); returns
    ``path``."""
    run_hdus(source, luminosity, distance).writeto(path, overwrite=overwrite)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(prog="velmor-fits", description=__doc__.split("\n")[0])
    parser.add_argument("prefix", help="result prefix (or one of its .vel files)")
    parser.add_argument("-o", "--output", help="FITS file (default: the prefix with .fits)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing file")
    add_set_argument(parser)
    parser.add_argument("--all", action="store_true",
                        help="every file of the run in one FITS file (default: the prefix "
                             "with _run.fits): all sets with their sums and errors, the "
                             "batches, images and transfer functions, the run log, the model")
    derived.add_flux_arguments(parser)
    args = parser.parse_args(argv)
    derived.check_flux_arguments(parser, args)
    if args.all and args.set != "binned":
        parser.error("--all takes every set; --set chooses one")
    output = args.output or result_prefix(args.prefix) + (
        "_run" if args.all else SETS[args.set]) + ".fits"
    try:
        if os.path.exists(output) and not args.overwrite:
            raise ValueError(f"{output} already exists (--overwrite replaces it)")
        with uncertainty.notes_to_stderr("velmor-fits"):
            if args.all:
                write_run_fits(args.prefix, output, overwrite=args.overwrite,
                               luminosity=args.luminosity, distance=args.distance)
            else:
                results = read_results(args.prefix, args.set)
                write_fits(results, output, overwrite=args.overwrite,
                           luminosity=args.luminosity, distance=args.distance)
    except (OSError, ValueError) as error:
        print(f"velmor-fits: {error}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
