"""A grid of models run in parallel: polar electron cones of three opening
angles and two densities around a nucleus hidden by a dusty torus. Each
run gets a share of the cores; the figure shows the continuum's
polarisation against inclination for every model.

    python3 grid.py [--photons N] [-o grid.png] [--executable build/velmor]
"""

import argparse
import concurrent.futures
import itertools
import os

from matplotlib.figure import Figure

import velmor

parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
parser.add_argument("--photons", type=float, default=2e6)
parser.add_argument("-o", "--output", default="grid.png")
parser.add_argument("--executable", help="the program (default: velmor on PATH)")
args = parser.parse_args()

angles, densities = (30, 45, 60), (3e3, 3e4)      # cone half-opening [deg], electrons [cm^-3]
grid = list(itertools.product(angles, densities))
parallel = 3                                       # runs at a time
threads = max(1, (os.cpu_count() or 1) // parallel)


def model(angle, density):
    return {
        "LambdaMin": 4000, "LambdaMax": 8000, "SpectRes": 40,
        "ContSource": velmor.ContSource(0.001, 0.0005, 0.0005, spectral_index=1),
        "clouds": [velmor.Torus(1.0, 0.4, 0.6, "dust", 5e-7),
                   velmor.DoubleCone(1, 10, angle, "electrons", density)],
        "ThetaViewAng": 9, "PlaneSym": True,
        "OutputFile": velmor.OutputFile(f"cones{angle}-", int(density)),
    }


def run(point):
    return velmor.run(model(*point), args.photons, seed=1, threads=threads,
                      workdir=f"grid/{point[0]}-{point[1]:g}", executable=args.executable,
                      progress=False)


with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
    runs = list(pool.map(run, grid))

fig = Figure(figsize=(7, 4.5), constrained_layout=True)
ax = fig.subplots()
for (angle, density), results in zip(grid, runs):
    band = results.sum_azimuth().sum_wavelength(4500, 7500)
    p, p_err = velmor.linear_polarisation(band)
    ax.errorbar(results.theta_centres, 100 * p[:, 0, 0], 100 * p_err[:, 0, 0],
                fmt="o-" if density == densities[0] else "s--", markersize=4,
                color=f"C{angles.index(angle)}", capsize=0,
                label=f"cones {angle}$^\\circ$, $n_e$ = {density:g} cm$^{{-3}}$")
ax.set_xlabel(r"inclination $\theta$ from the axis [deg]")
ax.set_ylabel("linear polarisation, 4500-7500 $\\mathrm{\\AA}$ [%]")
ax.set_xlim(0, 90)
ax.set_ylim(bottom=0)
ax.legend(fontsize="small", loc="upper left")
fig.savefig(args.output)
print(args.output)
