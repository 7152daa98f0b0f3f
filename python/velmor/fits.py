"""velmor-fits: write a run's result files as one FITS file.

    python3 -m velmor.fits PREFIX [-o OUT.fits] [--overwrite]

The primary image holds the raw sums as a cube [Stokes, polar bin, azimuth
bin, wavelength bin] (FITS axes 4 to 1). The wavelength axis is WAVE in
Angstrom, the azimuth axis in degrees, the polar axis linear in cos(theta)
from +z down, the Stokes axis uses the standard values 1 to 4 for I, Q, U, V.
The echoed run parameters are header keywords.
"""

import argparse
import sys

import numpy as np
from astropy.io import fits as pyfits

from .results import CLOUD_TAIL, ECHO_ITEMS, SHAPES, read_results, result_prefix

CONVENTION = [
    "Raw weighted packet sums, not normalised by photons, solid angle or bin.",
    "Q > 0: polarised perpendicular to the projected z axis; Q < 0: parallel.",
    "Angle 0.5*atan2(U,Q) grows from the direction of increasing azimuth",
    "towards that of increasing polar angle.",
]


def header_for(results):
    header = pyfits.Header()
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
    header["CTYPE4"] = ("STOKES", "1 = I, 2 = Q, 3 = U, 4 = V")
    header["CRPIX4"], header["CRVAL4"], header["CDELT4"] = 1.0, 1.0, 1.0
    header["MIRRORED"] = (results.mirrored, "polar bins hold their mirror bins too")
    header["RUNNAME"] = (results.name, "run name (output file prefix)")
    header["DUSTMOD"] = (results.dust_model, "dust model name")
    header["VELVERS"] = (results.version, "program version")
    header["RUNDATE"] = (results.date, "time the I file was written")
    for name, _, key, comment in ECHO_ITEMS:
        header[key] = (results.params[name], comment)
    for number, cloud in enumerate(results.clouds, start=1):
        shape = next(v for v in SHAPES.values() if v[0] == cloud["shape"])
        header[f"C{number:02d}SHAPE"] = (cloud["shape"], f"cloud {number} shape")
        for index, (name, comment) in enumerate(shape[1], start=1):
            header[f"C{number:02d}P{index}"] = (cloud[name], f"{name}: {comment}")
        for name, _, comment in CLOUD_TAIL:
            header[f"C{number:02d}{name[:4].upper()}"] = (cloud[name], comment)
    for line in CONVENTION:
        header["COMMENT"] = line
    return header


def write_fits(results, path, overwrite=False):
    hdu = pyfits.PrimaryHDU(np.ascontiguousarray(results.stokes, dtype=np.float64),
                            header=header_for(results))
    hdu.writeto(path, overwrite=overwrite)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="velmor-fits", description=__doc__.split("\n")[0])
    parser.add_argument("prefix", help="result prefix (or one of its .vel files)")
    parser.add_argument("-o", "--output", help="FITS file (default: the prefix with .fits)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing file")
    args = parser.parse_args(argv)
    output = args.output or result_prefix(args.prefix) + ".fits"
    try:
        write_fits(read_results(args.prefix), output, overwrite=args.overwrite)
    except (OSError, ValueError) as error:
        print(f"velmor-fits: {error}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
