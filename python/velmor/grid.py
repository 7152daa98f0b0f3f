"""Density grids as FITS files: written from numpy arrays, read back to them.

Two meshes, told apart by the number of axes of the densities:

- Cartesian: ``density[ix, iy, iz]`` on uniform cells of the box
  ``extent = (xmin, xmax, ymin, ymax, zmin, zmax)`` in pc;
- axisymmetric (R, z): ``density[ir, iz]`` on uniform cells of
  ``extent = (rmin, rmax, zmin, zmax)`` in pc, or on the cells between
  given edges, ``extent = (r_edges, z_edges)`` (increasing, R from 0 up).

The file holds the densities x fastest (R fastest) in its primary image,
the box in the header keywords XMIN .. ZMAX (RMIN .. ZMAX), non-uniform
edges in a binary table EDGES of one row (columns R and Z), a second
medium in the image DENSITY2 and the velocities (km/s) in the images VX,
VY, VZ (VR, VPHI, VZ), each laid out like the densities. Densities given
as float32 are written as 4-byte floats, which the program then keeps as
such; everything else as doubles. Writing needs astropy.
"""

from collections import namedtuple

import numpy as np

_BOX = {3: ("XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX"), 2: ("RMIN", "RMAX", "ZMIN", "ZMAX")}
_VELOCITY = {3: ("VX", "VY", "VZ"), 2: ("VR", "VPHI", "VZ")}

GridData = namedtuple("GridData", "density extent edges density2 velocity")
GridData.__doc__ = """A grid read back: ``density`` indexed [ix, iy, iz] or [ir, iz];
``extent`` the box (xmin, xmax, ...) or (rmin, rmax, zmin, zmax); ``edges``
the cell edges along each axis (x, y, z or R, z); ``density2`` the second
medium or None; ``velocity`` a tuple of three arrays (km/s) or None."""


def _image(values, shape, what):
    array = np.asarray(values)
    if array.shape != shape:
        raise ValueError(f"{what} has the shape {array.shape}, not the {shape} of the densities")
    if not np.issubdtype(array.dtype, np.number) or np.iscomplexobj(array):
        raise ValueError(f"{what} must hold real numbers, not {array.dtype}")
    kept = np.float32 if array.dtype == np.float32 else np.float64
    # The file runs x (R) fastest: the transpose of an [ix, iy, iz] array.
    return np.ascontiguousarray(array.astype(kept).T)


def _edges(extent, shape):
    """The edges along each axis, and the header box (None for a table)."""
    if len(shape) == 2 and len(extent) == 2:
        edges = [np.asarray(e, dtype=np.float64) for e in extent]
        for e, n, name in zip(edges, shape, "RZ"):
            if e.ndim != 1 or len(e) != n + 1:
                raise ValueError(f"the {name} edges must be {n + 1} numbers for {n} cells")
            if not np.all(np.isfinite(e)) or not np.all(np.diff(e) > 0):
                raise ValueError(f"the {name} edges must be finite and increasing")
        if edges[0][0] < 0:
            raise ValueError("the R edges must start at 0 or above")
        return edges, None
    box = [float(v) for v in extent]
    if len(box) != 2 * len(shape):
        raise ValueError(f"extent must be {', '.join(_BOX[len(shape)]).lower()} "
                         f"({2 * len(shape)} numbers), not {len(box)} numbers")
    for lo, hi, name in zip(box[::2], box[1::2], _BOX[len(shape)][::2]):
        if not (np.isfinite(lo) and np.isfinite(hi) and hi > lo):
            raise ValueError(f"the extent along {name[0]} must be finite and positive, "
                             f"not {lo} to {hi}")
    if len(shape) == 2 and box[0] < 0:
        raise ValueError("rmin must be 0 or above")
    edges = [np.linspace(lo, hi, n + 1) for lo, hi, n in zip(box[::2], box[1::2], shape)]
    return edges, box


def write_grid(path, density, extent, velocity=None, density2=None):
    """Write a grid file for the Grid keyword (see the module's text).

    ``velocity`` is None (the cloud's radial outflow then moves it) or three
    arrays shaped like ``density``: vx, vy, vz, or vR, vphi, vz on the
    (R, z) mesh, in km/s. ``density2`` carries the other medium (dust with
    electrons, or the reverse). The arrays are checked for their shape
    only; the program checks their values.
    """
    from astropy.io import fits

    density = np.asarray(density)
    if density.ndim not in (2, 3):
        raise ValueError(f"density must have 3 axes (x, y, z) or 2 (R, z), not {density.ndim}")
    shape = density.shape
    edges, box = _edges(extent, shape)
    primary = fits.PrimaryHDU(_image(density, shape, "density"))
    if box is not None:
        for name, value in zip(_BOX[density.ndim], box):
            primary.header[name] = (value, "pc")
    hdus = [primary]
    if box is None:
        r, z = edges
        hdus.append(fits.BinTableHDU.from_columns(
            [fits.Column(name="R", format=f"{len(r)}D", unit="pc", array=r[np.newaxis]),
             fits.Column(name="Z", format=f"{len(z)}D", unit="pc", array=z[np.newaxis])],
            name="EDGES"))
    if density2 is not None:
        hdus.append(fits.ImageHDU(_image(density2, shape, "density2"), name="DENSITY2"))
    if velocity is not None:
        if len(velocity) != 3:
            names = ", ".join(_VELOCITY[density.ndim])
            raise ValueError(f"velocity must be three arrays ({names}),"
                             f" not {len(velocity)}")
        for name, v in zip(_VELOCITY[density.ndim], velocity):
            hdus.append(fits.ImageHDU(_image(v, shape, name).astype(np.float64), name=name))
    fits.HDUList(hdus).writeto(path, overwrite=True)


def _native(image):
    """An image as an [ix, iy, iz] array in the machine's byte order."""
    return np.ascontiguousarray(image.T, dtype=image.dtype.newbyteorder("="))


def read_grid(path):
    """A grid file back as numpy arrays: a GridData."""
    from astropy.io import fits

    with fits.open(path) as hdus:
        data = hdus[0].data
        if data is None or data.ndim not in (2, 3):
            raise ValueError(f"{path}: the densities must have 3 axes (x, y, z) or 2 (R, z)")
        ndim = data.ndim
        density = _native(data)
        names = [h.name for h in hdus]
        if ndim == 2 and "EDGES" in names:
            row = hdus["EDGES"].data
            edges = [np.array(row["R"]).ravel().astype(np.float64),
                     np.array(row["Z"]).ravel().astype(np.float64)]
            extent = (edges[0][0], edges[0][-1], edges[1][0], edges[1][-1])
        else:
            header = hdus[0].header
            extent = tuple(float(header[k]) for k in _BOX[ndim])
            edges = [np.linspace(lo, hi, n + 1)
                     for lo, hi, n in zip(extent[::2], extent[1::2], density.shape)]
        density2 = _native(hdus["DENSITY2"].data) if "DENSITY2" in names else None
        velocity = None
        if all(v in names for v in _VELOCITY[ndim]):
            velocity = tuple(_native(hdus[v].data) for v in _VELOCITY[ndim])
    return GridData(density, extent, edges, density2, velocity)


# -- the Grid line of a model ---------------------------------------------------

def _grid_record():
    import os

    from . import keywords

    base = keywords._record("Grid", "Grid", [
        ("file", keywords.WORD, keywords._REQUIRED), ("medium", keywords.MEDIUM, keywords._REQUIRED),
        ("scale", keywords.REAL, 1.0), ("velocity", keywords.REAL, 0.0)],
        "A density grid file (see velmor.grid; a relative path is made absolute, so that the "
        "run's directory need not hold it); the medium of its densities, the scale that makes "
        "them cm^-3, an outflow [km/s] where the file has no velocities.")

    class Grid(base):
        __doc__ = base.__doc__

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if isinstance(self.file, (str, os.PathLike)):
                path = os.path.abspath(os.fspath(self.file))
                object.__setattr__(self, "file", path)
                self._words[0] = keywords._check("Grid", "file", keywords.WORD, path)

    # A Grid goes in the model's list of clouds, like the groups of clumps.
    keywords.GROUPS["Grid"] = Grid
    keywords._NOT_IN_MODEL["Grid"] = "clouds go in the list under 'clouds'"
    return Grid


Grid = _grid_record()
