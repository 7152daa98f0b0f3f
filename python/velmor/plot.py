"""velmor-plot: figures of a run's results or of a dust model file.

    python3 -m velmor.plot PREFIX [-o OUT.png] [--theta 0 2] [--phi 1] [--fold]
                                  [--band LO HI]
    python3 -m velmor.plot MODEL.dst [-o OUT.pdf] [--wavelengths 2000 5500]

For a run it writes two figures: OUT with flux, polarisation degree and angle
against wavelength for each chosen polar bin (default all, summed over the
chosen azimuth bins, default all), and OUT with "-inclination" before the
suffix, with polarisation degree and flux against the polar angle, summed
over the band. For a dust model it writes one figure.
"""

import argparse
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import derived  # noqa: E402
from .dust import read_dust  # noqa: E402
from .results import read_results, result_prefix  # noqa: E402

FLUX_LABEL = r"$F_\lambda$ [photon$^{-1}$ sr$^{-1}$ $\AA^{-1}$]"
ANGLE_LABEL = "polarisation angle [deg]\n(0: perpendicular to axis)"


def _bin_label(results, t):
    lo, hi = results.theta_edges[t], results.theta_edges[t + 1]
    mirror = " and mirror" if results.mirrored else ""
    return rf"$\theta$ {lo:.0f}-{hi:.0f}$^\circ${mirror}"


def _unwrapped(angle, band_angle):
    """Angles in [-90, 90), or in [0, 180) when the band's angle lies nearer
    to +-90 than to 0, so that a curve near +-90 does not jump between ends."""
    centre = 90.0 if abs(band_angle) > 45.0 else 0.0
    return centre + (angle - centre + 90.0) % 180.0 - 90.0


def spectra_figure(results, theta_bins):
    """Spectra of the chosen polar bins of results summed over azimuth."""
    edges = results.lambda_edges
    f, f_err = derived.flux(results)
    p, p_err = derived.linear_polarisation(results)
    chi, chi_err = derived.polarisation_angle(results)
    band_chi, _ = derived.polarisation_angle(results.sum_wavelength())
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(7, 9), constrained_layout=True)
    for t in theta_bins:
        label = _bin_label(results, t)
        angle = _unwrapped(chi[t, 0], band_chi[t, 0, 0])
        # A degree cannot fall below 0, and an angle known to no better than
        # 90 degrees is not known at all: the bands stop there.
        for ax, value, error, low in (
                (axes[0], f[t, 0], f_err[t, 0], -np.inf),
                (axes[1], 100 * p[t, 0], 100 * p_err[t, 0], 0.0),
                (axes[2], angle, np.minimum(chi_err[t, 0], 90.0), -np.inf)):
            line = ax.stairs(value, edges, baseline=None, label=label)
            ax.stairs(value + error, edges, baseline=np.maximum(value - error, low),
                      fill=True, color=line.get_edgecolor(), alpha=0.2)
    axes[0].set_ylabel(FLUX_LABEL)
    axes[1].set_ylabel("linear polarisation [%]")
    axes[2].set_ylabel(ANGLE_LABEL)
    axes[2].set_xlabel(r"wavelength [$\AA$]")
    axes[2].set_xlim(edges[0], edges[-1])
    axes[0].legend(fontsize="small", ncol=2)
    axes[0].set_title(f"{results.name}: {results.params['photons_sampled']} photons")
    return fig


def inclination_figure(results, band):
    """Polarisation and flux against inclination, summed over the band."""
    banded = results.sum_wavelength(*band)
    theta = results.theta_centres
    f, f_err = derived.flux(banded)
    p, p_err = derived.linear_polarisation(banded)
    lo, hi = banded.lambda_edges
    fig, axes = plt.subplots(2, 1, sharex=True, figsize=(7, 6), constrained_layout=True)
    axes[0].errorbar(theta, 100 * p[:, 0, 0], 100 * p_err[:, 0, 0], fmt="o-", capsize=3)
    axes[1].errorbar(theta, f[:, 0, 0], f_err[:, 0, 0], fmt="o-", capsize=3)
    axes[0].set_ylabel("linear polarisation [%]")
    axes[1].set_ylabel(FLUX_LABEL)
    axes[1].set_xlabel(r"inclination $\theta$ from the +z axis [deg]")
    axes[1].set_xlim(0, 90 if results.mirrored else 180)
    axes[0].set_title(rf"{results.name}: {lo:g}-{hi:g} $\AA$")
    return fig


def dust_figure(model, wavelengths):
    centres = model.lambda_centres
    if wavelengths:
        chosen = sorted({int(np.abs(centres - w).argmin()) for w in wavelengths})
    else:
        chosen = sorted(set(np.linspace(0, model.n_lambda - 1, min(4, model.n_lambda))
                            .round().astype(int)))
    fig, axes = plt.subplots(2, 2, figsize=(10, 7), constrained_layout=True)
    axes[0, 0].plot(centres, model.albedo, "o-")
    axes[0, 0].set_ylabel("albedo")
    for key, label in (("sigma_ext", "extinction"), ("sigma_sca", "scattering"),
                       ("sigma_abs", "absorption")):
        axes[0, 1].plot(centres, getattr(model, key), "o-", label=label)
    axes[0, 1].set_yscale("log")
    axes[0, 1].set_ylabel(r"cross-section per grain [cm$^2$]")
    axes[0, 1].legend(fontsize="small")
    phase, polarisation = model.phase_function(), model.polarisation()
    for k in chosen:
        label = rf"{centres[k]:g} $\AA$"
        axes[1, 0].plot(model.angles, phase[k], label=label)
        axes[1, 1].plot(model.angles, polarisation[k], label=label)
    axes[1, 0].set_yscale("log")
    axes[1, 0].set_ylabel(r"phase function [sr$^{-1}$]")
    axes[1, 1].set_ylabel(r"$-S_{12}/S_{11}$")
    axes[1, 1].axhline(0, color="grey", linewidth=0.5)
    for ax in axes[0]:
        ax.set_xlabel(r"wavelength [$\AA$]")
    for ax in axes[1]:
        ax.set_xlabel("scattering angle [deg]")
        ax.set_xlim(0, 180)
        ax.legend(fontsize="small")
    fig.suptitle(f"dust model {model.name}: grains {model.grain_rad_min:g}-"
                 f"{model.grain_rad_max:g} micron, index {model.grain_size_index:g}")
    return fig


def _save(fig, path):
    fig.savefig(path)
    plt.close(fig)
    print(path)


def _check_bins(bins, count, what):
    bad = [b for b in bins if not 0 <= b < count]
    if bad:
        raise ValueError(f"{what} bin {bad[0]} out of range 0 to {count - 1}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="velmor-plot", description=__doc__.split("\n")[0])
    parser.add_argument("source", help="result prefix (or one of its .vel files), "
                                       "or a dust model .dst file")
    parser.add_argument("-o", "--output", help="output file, .png or .pdf "
                                               "(default: the prefix with .png)")
    parser.add_argument("--theta", type=int, nargs="+", help="polar bins (default all)")
    parser.add_argument("--phi", type=int, nargs="+",
                        help="azimuth bins to sum (default all)")
    parser.add_argument("--fold", action="store_true",
                        help="add each lower-hemisphere bin to its mirror bin")
    parser.add_argument("--band", type=float, nargs=2, metavar=("LO", "HI"),
                        default=(None, None),
                        help="wavelength band of the inclination figure [Angstrom]")
    parser.add_argument("--wavelengths", type=float, nargs="+",
                        help="dust model: wavelengths of the angle curves [Angstrom]")
    args = parser.parse_args(argv)
    try:
        if args.source.endswith(".dst"):
            output = args.output or str(pathlib.Path(args.source).with_suffix(".png"))
            _save(dust_figure(read_dust(args.source), args.wavelengths), output)
            return 0
        results = read_results(args.source)
        _check_bins(args.phi or [], results.I.shape[1], "azimuth")
        results = results.sum_azimuth(args.phi)
        if args.fold:
            results = results.fold()
        theta = args.theta if args.theta else range(results.I.shape[0])
        _check_bins(theta, results.I.shape[0], "polar")
        output = pathlib.Path(args.output or result_prefix(args.source) + ".png")
        _save(spectra_figure(results, theta), str(output))
        incl = output.with_name(f"{output.stem}-inclination{output.suffix}")
        _save(inclination_figure(results, args.band), str(incl))
    except (OSError, ValueError) as error:
        print(f"velmor-plot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
