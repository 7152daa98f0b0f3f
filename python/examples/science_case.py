"""From models to an observation of a Seyfert 2 nucleus, end to end.

A grid of dusty tori of two thicknesses and two dust densities, with polar
electron cones above them, is run in parallel with peel-off and per-batch
sums. The polarisation of each model against inclination; one model's
peel-off spectrum at a type-2 inclination seen through a spectrograph of
resolving power R, rebinned to its pixels, with exact errors; the same
model's map in arcsec at the distance of NGC 1068 (14.4 Mpc), as measured
and through a PSF; and the model's geometry as the program resolves it.

    python3 science_case.py [--photons N] [--outdir docs] [--workdir science-case]
                            [--executable build/velmor] [--parallel 3]

With the defaults (1e6 photons a run) it takes a few minutes on four cores.
"""

import argparse
import concurrent.futures
import itertools
import os
import pathlib

import numpy as np
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

import velmor

DISTANCE = 14.4            # Mpc: NGC 1068
LUMINOSITY = 1e44          # erg/s over the run's 4000-8000 Angstrom
AXIS_PA = 30.0             # deg: the projected axis assumed on the sky
RESOLUTION = 150           # the spectrograph's lambda / FWHM
BAND = (5000.0, 7000.0)    # Angstrom: the continuum band of the grid figure
PSF_ARCSEC = 0.05          # FWHM of the PSF the map is seen through

THICKNESSES = (0.3, 0.5)   # torus vertical semi-axis [pc]
DUST = (5e-7, 5e-6)        # grains per cm^3 in the torus: tau(V) about 3 and 30 across


def torus_model(semi_axis_z, dust_density, name="torus", number=1, spect_res=400):
    """A nucleus whose continuum and broad H-alpha are hidden from equatorial
    views by a dusty torus and scattered into them by polar electron
    cones that open just above it."""
    half_angle = round(float(np.degrees(np.arctan2(1.0, semi_axis_z))) - 20.0, 1)
    return {
        "LambdaMin": 4000, "LambdaMax": 8000, "SpectRes": spect_res,
        "ContSource": velmor.ContSource(0.001, 0.0005, 0.0005, spectral_index=1),
        "BLSource": velmor.BLSource(0.01, 0.005, 0.005, 6563, 60, 20),
        "clouds": [velmor.Torus(1.0, semi_axis_z, 0.6, "dust", dust_density),
                   velmor.DoubleCone(1, 10, half_angle, "electrons", 3e4, velocity=500)],
        "ThetaViewAng": 9, "PlaneSym": True,
        "OutputFile": velmor.OutputFile(name, number),
    }


def grid_points():
    return list(itertools.product(THICKNESSES, DUST))


def run_grid(points, photons, workdir, executable=None, parallel=3, seed=1, images=64,
             batches=32, spect_res=400):
    """Every model of ``points`` run with peel-off, maps and per-batch sums,
    ``parallel`` at a time, each on its share of the cores; their Results
    in the order of ``points``."""
    threads = max(1, (os.cpu_count() or 1) // parallel)
    root = pathlib.Path(workdir)

    def one(numbered):
        number, (semi_axis_z, density) = numbered
        model = torus_model(semi_axis_z, density, number=number + 1, spect_res=spect_res)
        return velmor.run(model, photons, seed=seed, threads=threads, peel_off=True,
                          images=images, batches=batches, executable=executable,
                          workdir=root / f"a{semi_axis_z:g}-n{density:g}", progress=False)

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        return list(pool.map(one, enumerate(points)))


def instrument_spectrum(peel, resolution=RESOLUTION, axis_pa=AXIS_PA):
    """The peel-off spectra, summed over azimuth, as a spectrograph of
    ``resolution`` records them: on the sky with the model's axis at
    ``axis_pa``, convolved with its line-spread function and rebinned to
    pixels of half its FWHM in the middle of the range. The per-batch sums
    make the errors of both steps exact, although every bin of a peel-off
    spectrum shares light with the others. Returns (native, seen)."""
    native = peel.sum_azimuth().rotated(axis_pa)
    middle = 0.5 * (native.lambda_edges[0] + native.lambda_edges[-1])
    factor = max(1, int(round(middle / resolution / 2 / native.lambda_widths[0])))
    return native, native.convolve(resolution=resolution).rebin(factor=factor)


def grid_figure(points, runs, band=BAND):
    """Polarisation and relative flux against inclination for every model."""
    fig = Figure(figsize=(7.5, 6.5), constrained_layout=True)
    top, bottom = fig.subplots(2, 1, sharex=True)
    for number, ((semi_axis_z, density), results) in enumerate(zip(points, runs)):
        peel = results.peel.sum_azimuth().sum_wavelength(*band)
        p, p_err = velmor.linear_polarisation(peel)
        f, f_err = velmor.flux(peel)
        style = dict(fmt="o-" if density == DUST[0] else "s--", markersize=4, capsize=0,
                     color=f"C{THICKNESSES.index(semi_axis_z)}")
        label = (f"torus half height {semi_axis_z:g} pc, "
                 f"$n_d$ = {density:g} cm$^{{-3}}$")
        top.errorbar(peel.theta_centres, 100 * p[:, 0, 0], 100 * p_err[:, 0, 0],
                     label=label, **style)
        # 4 pi F / L in the band: the share of all the light an observer who
        # took the source as isotropic would infer.
        bottom.errorbar(peel.theta_centres, 4 * np.pi * f[:, 0, 0] * np.diff(band),
                        4 * np.pi * f_err[:, 0, 0] * np.diff(band), **style)
    top.set_ylabel(f"p, {band[0]:.0f}-{band[1]:.0f} " r"$\mathrm{\AA}$ [%]")
    top.set_ylim(bottom=0)
    top.legend(fontsize="small", loc="upper left")
    bottom.set_yscale("log")
    bottom.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    bottom.yaxis.set_minor_formatter(FuncFormatter(
        lambda v, _: f"{v:g}" if round(v / 10 ** np.floor(np.log10(v)), 6) in (2, 5) else ""))
    bottom.set_ylabel(r"apparent $L_\mathrm{band}$ / L")
    bottom.set_xlabel(r"inclination $\theta$ from the axis [deg]")
    bottom.set_xlim(0, 90)
    fig.suptitle("Peel-off: the exact inclinations, errors from 32 batches", fontsize="medium")
    return fig


def spectrum_figure(native, seen, cell, luminosity=LUMINOSITY, distance=DISTANCE):
    """Flux, debiased degree and position angle of polar ``cell`` in the
    native and the instrument's spectrum."""
    fig = Figure(figsize=(7.5, 8), constrained_layout=True)
    axes = fig.subplots(3, 1, sharex=True)
    for results, colour, label in ((native, "0.6", "model bins"),
                                   (seen, "C3", f"R = {RESOLUTION}, pixels")):
        edges, centres = results.lambda_edges, results.lambda_centres
        f, f_err = velmor.flux(results, luminosity=luminosity, distance=distance)
        p0, p_err, _ = velmor.debiased_polarisation(results)
        chi, chi_err = velmor.polarisation_angle(results, start=0)
        axes[0].stairs(f.value[cell, 0], edges, color=colour, label=label)
        axes[0].errorbar(centres, f.value[cell, 0], f_err.value[cell, 0], fmt="none",
                         color=colour, elinewidth=0.7)
        axes[1].stairs(100 * p0[cell, 0], edges, color=colour)
        axes[1].errorbar(centres, 100 * p0[cell, 0], 100 * p_err[cell, 0], fmt="none",
                         color=colour, elinewidth=0.7)
        axes[2].errorbar(centres, chi[cell, 0], chi_err[cell, 0], fmt="o", markersize=2,
                         color=colour, elinewidth=0.7)
    axes[0].set_ylabel(r"$F_\lambda$ [erg s$^{-1}$ cm$^{-2}$ $\mathrm{\AA}^{-1}$]")
    axes[0].legend(fontsize="small")
    axes[1].set_ylabel("p (Wardle-Kronberg) [%]")
    axes[1].set_ylim(bottom=0)
    axes[2].set_ylabel("position angle [deg]")
    axes[2].set_ylim(0, 180)
    axes[2].set_xlabel(r"wavelength [$\mathrm{\AA}$]")
    axes[2].set_xlim(native.lambda_edges[0], native.lambda_edges[-1])
    fig.suptitle(rf"Peel-off at $\theta$ = {native.theta_centres[cell]:.1f}$^\circ$, "
                 f"L = {luminosity:g} erg/s at {distance:g} Mpc, axis at PA {AXIS_PA:g}"
                 r"$^\circ$", fontsize="medium")
    return fig


def map_figure(images, direction, distance=DISTANCE, luminosity=LUMINOSITY,
               psf_arcsec=PSF_ARCSEC, axis_pa=0.0):
    """Surface brightness in arcsec at ``distance``, the model's axis at
    ``axis_pa`` on the sky (0: up, where the offsets read most easily), as
    modelled and through a Gaussian PSF, with polarisation vectors where p
    is three times its error."""
    fig = Figure(figsize=(10, 4.6), constrained_layout=True)
    wcs = images.wcs(distance, axis_pa=axis_pa)
    panels = ((images, "as modelled"),
              (images.convolved(fwhm_arcsec=psf_arcsec, distance=distance),
               f"through a PSF of FWHM {psf_arcsec:g}\""))
    block = 4
    for k, (maps, title) in enumerate(panels):
        ax = fig.add_subplot(1, 2, k + 1, projection=wcs)
        sb, _ = maps.in_units("surface-brightness", luminosity, distance)
        values = sb.value[direction, 0, 0]
        floor = values[values > 0].max() * 1e-4
        image = ax.imshow(np.log10(np.maximum(values, floor)), origin="lower", cmap="magma")
        fig.colorbar(image, ax=ax, shrink=0.8, label=r"log$_{10}$ erg s$^{-1}$ cm$^{-2}$ "
                                                     r"$\mathrm{\AA}^{-1}$ arcsec$^{-2}$")
        coarse = maps.binned(block)
        p, p_err = coarse.degree(direction)
        # The pixels stay in the model's frame (the WCS turns them onto the
        # sky), so the vectors are drawn at the model's own position angles:
        # from its axis (up) through east (to the left, lower columns).
        chi = np.radians(coarse.angle(direction))
        with np.errstate(invalid="ignore"):
            drawn = np.isfinite(p) & (p > 0) & (p >= 3 * p_err)
        rows, columns = np.indices(p.shape)
        x, y = block * columns + (block - 1) / 2, block * rows + (block - 1) / 2
        length = np.where(drawn, p, 0.0) * block      # a fully polarised block's vector spans it
        ax.quiver(x[drawn], y[drawn], (-length * np.sin(chi))[drawn],
                  (length * np.cos(chi))[drawn], angles="xy", scale_units="xy", scale=1,
                  pivot="middle", headwidth=0, headlength=0, headaxislength=0, width=0.005,
                  color="cyan")
        if axis_pa:
            ax.coords.grid(color="white", alpha=0.35, linestyle=":")
        ax.coords[0].set_axislabel("east offset [arcsec]")
        ax.coords[1].set_axislabel("north offset [arcsec]")
        ax.set_title(title, fontsize="medium")
    fig.suptitle(rf"$\theta$ = {images.inclination[direction]:.1f}$^\circ$, the model's axis "
                 + (rf"at PA {axis_pa:g}$^\circ$" if axis_pa else "north") + f", {distance:g} Mpc: "
                 f"{images.pixel_arcsec(distance) * 1e3:.1f} mas pixels", fontsize="medium")
    return fig


def geometry_figure(model, dust_file, executable=None, extent=3.0):
    """The model as the program resolves it, coloured by optical depth per
    pc at 5500 Angstrom (the grains' extinction from the run's dust file)."""
    dust = velmor.read_dust(dust_file)
    sigma = float(np.interp(5500.0, dust.lambda_centres, dust.sigma_ext))
    return velmor.plot_geometry(model, quantity="tau", dust_sigma_ext=sigma, extent=extent,
                                executable=executable or "velmor")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--photons", type=float, default=1e6)
    parser.add_argument("--outdir", default="docs", help="where the figures go")
    parser.add_argument("--workdir", default="science-case", help="where the runs go")
    parser.add_argument("--executable", help="the program (default: velmor on PATH)")
    parser.add_argument("--parallel", type=int, default=3, help="runs at a time")
    parser.add_argument("--spect-res", type=int, default=400, help="the model's bins")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.outdir)
    out.mkdir(parents=True, exist_ok=True)

    points = grid_points()
    runs = run_grid(points, args.photons, args.workdir, args.executable, args.parallel,
                    spect_res=args.spect_res)
    chosen = runs[points.index((THICKNESSES[-1], DUST[-1]))]
    type2 = len(chosen.theta_centres) - 3          # about 74 deg: behind the torus
    native, seen = instrument_spectrum(chosen.peel)
    dust_file = pathlib.Path(chosen.prefix).parent / f"{chosen.dust_model}.dst"
    figures = [("science-grid.png", grid_figure(points, runs)),
               ("science-spectrum.png", spectrum_figure(native, seen, type2)),
               ("science-map.png", map_figure(chosen.images, type2)),
               ("science-geometry.png",
                geometry_figure(torus_model(THICKNESSES[-1], DUST[-1]), dust_file,
                                args.executable))]
    written = []
    for name, fig in figures:
        fig.savefig(out / name)
        written.append(str(out / name))
    # The chosen run whole, in one file to archive or send.
    written.append(velmor.write_run_fits(chosen, f"{chosen.run_prefix}_run.fits",
                                         overwrite=True))
    print("\n".join(written))
    return runs


if __name__ == "__main__":
    main()
