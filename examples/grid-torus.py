#!/usr/bin/env python3
"""A torus as hydrodynamic simulations leave it, on an (R, z) mesh:
grid-torus.fits for grid-torus.par.

A flared dusty disc between the sublimation radius and 5 pc, denser
inwards, of scale height 0.3 R, broken into filaments by a lognormal
field (fixed seed), rotating at the Keplerian speed of 1e7 solar masses
and rising off the plane at 10 % of it, as a radiation-driven fountain
does. Cells are finer near the inner rim, where the light comes through.

    PYTHONPATH=python python3 examples/grid-torus.py [output.fits]
"""

import sys

import numpy as np

from velmor.grid import write_grid

R_IN, R_OUT, H_OVER_R = 0.4, 5.0, 0.3   # pc
DENSITY = 2e-6                            # grains per cm^3 at R_IN in the plane
G_MSUN_PC = 4.30091e-3                    # G in pc (km/s)^2 per solar mass

r_edges = np.concatenate([[0.0], np.geomspace(R_IN, R_OUT, 97)])
z_edges = np.linspace(-2.5, 2.5, 129)
r = 0.5 * (r_edges[1:] + r_edges[:-1])[:, np.newaxis]
z = 0.5 * (z_edges[1:] + z_edges[:-1])[np.newaxis, :]

rng = np.random.default_rng(2004)
# Filaments: a lognormal field smoothed along R and z (a few cells).
field = rng.normal(size=(len(r_edges) - 1, len(z_edges) - 1))
kernel = np.ones(5) / 5
for axis in (0, 1):
    field = np.apply_along_axis(np.convolve, axis, field, kernel, mode="same")
clumps = np.exp(1.2 * field / field.std() - 0.72)

height = H_OVER_R * r
density = DENSITY * (R_IN / r) * np.exp(-0.5 * (z / height) ** 2) * clumps
density[((r < R_IN) | (r > R_OUT))[:, 0], :] = 0

v_kepler = np.sqrt(G_MSUN_PC * 1e7 / r) * np.ones_like(z)
velocity = (np.zeros_like(density), v_kepler, 0.1 * v_kepler * np.sign(z))

write_grid(sys.argv[1] if len(sys.argv) > 1 else "grid-torus.fits",
           density, (r_edges, z_edges), velocity=velocity)
