"""velmor-plot: figures of a run's results or of a dust model file.

    velmor-plot PREFIX [-o OUT.png] [--theta 0 2] [--phi 1] [--fold] [--band LO HI]
                       [--luminosity L [--distance D]]
    velmor-plot MODEL.dst [-o OUT.pdf] [--wavelengths 2000 5500]
    velmor-plot IMAGES.fits [-o OUT.png] [--directions 0 5] [--plane 0] [--block 5]
    velmor-plot --geometry input.par [-o OUT.png] [--extent PC] [--executable velmor]

For a run it writes two figures: OUT with flux, polarisation degree and angle
against wavelength for each chosen polar bin (default all, summed over the
chosen azimuth bins, default all): up to three bins drawn over each other,
more as one column of panels each. OUT with "-inclination" before the
suffix has polarisation degree, angle and flux against the polar angle,
summed over the band. Angles are position angles in the IAU convention,
from the projected +z axis through east; an angle is drawn only where the
degree is at least twice its error. For a dust model it writes one figure.
For the images of a run (velmor --peel-off --images N) it writes a map per
chosen direction (default: up to six, spread over all): the intensity in
log scale, north (the projected +z axis) up and east to the left, with
polarisation vectors of length proportional to p at their position angle,
on blocks of pixels (--block, default about 20 vectors across), drawn only
where p is at least twice its error.
"""

import argparse
import pathlib
import sys

import numpy as np
from matplotlib.figure import Figure
from matplotlib.ticker import LogFormatterSciNotation, LogLocator, MultipleLocator

from . import derived, uncertainty
from .dust import read_dust
from .images import read_images
from .results import add_set_argument, read_results

OVERLAID_MAX = 3        # more polar bins get one column of panels each
COLUMNS_MAX = 5
SIGNIFICANCE = 2.0      # an angle is drawn where p >= SIGNIFICANCE * sigma_p
ANGLE_LABEL = "position angle [deg, IAU]"
DEGREE_LABEL = "linear polarisation [%]"
SHORT_LABELS = {ANGLE_LABEL: "PA [deg, IAU]", DEGREE_LABEL: "p [%]"}    # for panels
WAVELENGTH_LABEL = r"wavelength [$\mathrm{\AA}$]"
_FLUX_LABELS = {
    (False, False): r"$F_\lambda$ [packet$^{-1}$ sr$^{-1}$ $\mathrm{\AA}^{-1}$]",
    (True, False): r"$dL_\lambda/d\Omega$ [erg s$^{-1}$ sr$^{-1}$ $\mathrm{\AA}^{-1}$]",
    (True, True): r"$F_\lambda$ [erg s$^{-1}$ cm$^{-2}$ $\mathrm{\AA}^{-1}$]",
}


def flux_label(luminosity=None, distance=None):
    return _FLUX_LABELS[luminosity is not None, distance is not None]


def _bin_label(results, t):
    mirror = " and mirror" if results.mirrored else ""
    if results.kind != "binned":   # peel-off: the light of the bin's centre direction
        return rf"$\theta$ = {results.theta_centres[t]:.1f}$^\circ${mirror}"
    lo, hi = results.theta_edges[t], results.theta_edges[t + 1]
    return rf"$\theta$ {lo:.0f}-{hi:.0f}$^\circ${mirror}"


def _unwrapped(angle, centre):
    """Angles in [centre - 90, centre + 90)."""
    return centre + (angle - centre + 90.0) % 180.0 - 90.0


def _window_centre(results):
    """0 or 90: the centre of the angle axis that keeps the best measured
    band angle away from the ends, so that its curve does not jump."""
    band = results.sum_wavelength().in_convention("IAU")
    p, p_err = derived.linear_polarisation(band)
    chi, _ = derived.polarisation_angle(band)
    with np.errstate(invalid="ignore"):
        signal = np.nan_to_num(p / p_err, nan=-1.0)
    best = chi.flat[int(np.argmax(signal))]
    return 90.0 if abs(best) > 45.0 else 0.0


def _values(results, luminosity, distance):
    """Flux, degree (%) and IAU angle with errors; angles masked where the
    degree is not significant."""
    f, f_err = derived.flux(results, luminosity, distance)
    f, f_err = getattr(f, "value", f), getattr(f_err, "value", f_err)
    p, p_err = derived.linear_polarisation(results)
    chi, chi_err = derived.polarisation_angle(results.in_convention("IAU"))
    with np.errstate(invalid="ignore"):
        # An unknown error (nan: combined bins of a peel-off set) hides nothing.
        significant = ~(p < SIGNIFICANCE * p_err)
    chi = np.where(significant, chi, np.nan)
    return (f, f_err), (100 * p, 100 * p_err), (chi, np.where(significant, chi_err, np.nan))


def _angle_axis(ax, centre, annotate=True):
    """The window [centre - 90, centre + 90], with guide lines and, off the
    data on the right, labels where the polarisation runs along the
    projected axis and perpendicular to it."""
    lo, hi = centre - 90, centre + 90
    ax.set_ylim(lo, hi)
    ax.yaxis.set_major_locator(MultipleLocator(45))
    levels = [level for level in (-90, 0, 90, 180) if lo <= level <= hi]
    for level in levels:
        ax.axhline(level, color="0.75", linewidth=0.6, zorder=0)
    if annotate:
        guide = ax.secondary_yaxis("right")
        guide.set_yticks(levels, ["\u22a5 axis" if level % 180 else "\u2225 axis"
                                  for level in levels])
        guide.tick_params(length=0, labelsize="x-small", labelcolor="0.4")


def _readable_log(axis):
    """A log axis spanning less than two decades carries labels between its
    powers of ten as well (at 2 and 5, or at 3), never just one label."""
    lo, hi = axis.get_view_interval()
    if not 0 < lo < hi:
        return
    decades = np.log10(hi / lo)
    if decades < 2.5:
        axis.set_minor_locator(LogLocator(subs=(2.0, 5.0) if decades < 1 else (3.0,)))
        axis.set_minor_formatter(LogFormatterSciNotation(
            labelOnlyBase=False, minor_thresholds=(np.inf, np.inf)))


def _flux_axis(ax, values):
    """Logarithmic when the curves span more than a factor of 30, from 0
    otherwise."""
    positive = values[np.isfinite(values) & (values > 0)]
    if positive.size and positive.max() > 30 * positive.min():
        ax.set_yscale("log")
        ax.set_ylim(positive.min() / 1.5, positive.max() * 1.5)
        _readable_log(ax.yaxis)
    else:
        ax.set_ylim(bottom=0)
        ax.ticklabel_format(axis="y", style="sci", scilimits=(-3, 4), useMathText=True)


def _stairs(ax, value, error, edges, color=None, low=-np.inf, label=None):
    line = ax.stairs(value, edges, baseline=None, label=label, color=color, linewidth=1.0)
    error = np.where(np.isfinite(error), error, 0.0)   # no band where the error is unknown
    ax.stairs(value + error, edges, baseline=np.maximum(value - error, low), fill=True,
              color=line.get_edgecolor(), alpha=0.25, linewidth=0)


def _angle_stairs(ax, angle, error, edges, centre, color=None):
    # A point per bin: significant bins are often isolated, and a stair
    # would not show a bin alone.
    centres = 0.5 * (edges[:-1] + edges[1:])
    drawn = np.isfinite(angle)
    error = np.where(np.isfinite(error), error, 0.0)   # no bar where the error is unknown
    ax.errorbar(centres[drawn], _unwrapped(angle[drawn], centre), yerr=error[drawn], fmt="o",
                markersize=2.5, elinewidth=0.8, color=color, capsize=0)


_SET_TITLES = {"binned": "", "peel": ", peel-off", "direct": ", direct light (peel-off)"}


def _title(results):
    return (f"{results.name}: {results.params['photons_sampled']:,} photons"
            f"{_SET_TITLES[results.kind]}{_unfinished(results)}")


def _unfinished(results):
    """A run stopped (or still running, or killed during a save) saves
    fewer photons than it was asked for: say so where the results are
    shown, as nothing else on the figure would."""
    status = None
    if results.log is not None:
        try:
            status = results.log.status
        except KeyError:
            status = None
    asked = results.params.get("photon_num")
    short = asked is not None and results.params["photons_sampled"] < asked
    if status not in (None, "finished"):
        return f" of {asked:,}, {status}" if short else f", {status}"
    return f" of {asked:,}" if short else ""


P_AXES = ("shared", "own", "log")


def spectra_figure(results, theta_bins, luminosity=None, distance=None, p_axis="shared"):
    """Spectra of the chosen polar bins of results summed over azimuth.
    ``p_axis`` for more than OVERLAID_MAX bins (one column each): "shared"
    (one degree axis for all, to compare at a glance), "own" (each panel
    its own, for degrees of very different size), "log" (shared, in log
    scale)."""
    theta_bins = list(theta_bins)
    if p_axis not in P_AXES:
        raise ValueError(f"p_axis must be one of {', '.join(P_AXES)}, not {p_axis!r}")
    if len(theta_bins) > OVERLAID_MAX:
        return _spectra_panels(results, theta_bins, luminosity, distance, p_axis)
    edges = results.lambda_edges
    (f, f_err), (p, p_err), (chi, chi_err) = _values(results, luminosity, distance)
    centre = _window_centre(results)
    fig = Figure(figsize=(7, 9), constrained_layout=True)
    axes = fig.subplots(3, 1, sharex=True)
    for number, t in enumerate(theta_bins):
        colour = f"C{number}"
        _stairs(axes[0], f[t, 0], f_err[t, 0], edges, colour, label=_bin_label(results, t))
        _stairs(axes[1], p[t, 0], p_err[t, 0], edges, colour, low=0.0)
        _angle_stairs(axes[2], chi[t, 0], chi_err[t, 0], edges, centre, colour)
    _flux_axis(axes[0], f[theta_bins, 0])
    axes[1].set_ylim(bottom=0)
    _angle_axis(axes[2], centre)
    axes[0].set_ylabel(flux_label(luminosity, distance))
    axes[1].set_ylabel(DEGREE_LABEL)
    axes[2].set_ylabel(ANGLE_LABEL)
    axes[2].set_xlabel(WAVELENGTH_LABEL)
    axes[2].set_xlim(edges[0], edges[-1])
    # Above the data, where it hides no curve.
    axes[0].legend(loc="lower left", bbox_to_anchor=(0, 1.0), ncol=len(theta_bins),
                   frameon=False, fontsize="small", borderaxespad=0.2)
    fig.suptitle(_title(results))
    return fig


def _spectra_panels(results, theta_bins, luminosity, distance, p_axis="shared"):
    """One column per polar bin, rows flux, degree and angle; the columns
    wrap into blocks of at most COLUMNS_MAX. Each row shares its axis, so
    that panels compare at a glance."""
    edges = results.lambda_edges
    (f, f_err), (p, p_err), (chi, chi_err) = _values(results, luminosity, distance)
    centre = _window_centre(results)
    blocks = -(-len(theta_bins) // COLUMNS_MAX)
    columns = -(-len(theta_bins) // blocks)
    fig = Figure(figsize=(1.2 + 2.5 * columns, 0.6 + 4.6 * blocks), constrained_layout=True)
    axes = fig.subplots(3 * blocks, columns, sharex=True, squeeze=False)
    own = lambda row: p_axis == "own" and row % 3 == 1
    for row in range(3, 3 * blocks):        # one y axis per quantity for all blocks
        if not own(row):
            axes[row, 0].sharey(axes[row % 3, 0])
    for row in range(3 * blocks):
        for ax in axes[row, 1:]:
            if not own(row):
                ax.sharey(axes[row, 0])
                ax.tick_params(which="both", labelleft=False)
    for slot in range(blocks * columns):
        block, column = divmod(slot, columns)
        top, middle, bottom = axes[3 * block:3 * block + 3, column]
        if slot >= len(theta_bins):
            for ax in (top, middle, bottom):
                ax.set_visible(False)
            continue
        t = theta_bins[slot]
        _stairs(top, f[t, 0], f_err[t, 0], edges, "C0")
        _stairs(middle, p[t, 0], p_err[t, 0], edges, "C0", low=0.0)
        _angle_stairs(bottom, chi[t, 0], chi_err[t, 0], edges, centre, "C0")
        top.set_title(_bin_label(results, t), fontsize="medium")
        bottom.tick_params(labelbottom=True)     # under every block
    _flux_axis(axes[0, 0], f[theta_bins, 0])
    for ax in axes[1::3].ravel() if p_axis == "own" else [axes[1, 0]]:
        if p_axis == "log":
            ax.set_yscale("log")
        else:
            ax.set_ylim(bottom=0)
    if p_axis == "log":
        axes[1, 0].set_yscale("log")
    for block in range(blocks):
        for column, ax in enumerate(axes[3 * block + 2]):
            _angle_axis(ax, centre, annotate=column == columns - 1)
        axes[3 * block, 0].set_ylabel(flux_label(luminosity, distance))
        axes[3 * block + 1, 0].set_ylabel(SHORT_LABELS[DEGREE_LABEL])
        axes[3 * block + 2, 0].set_ylabel(SHORT_LABELS[ANGLE_LABEL])
    axes[-1, 0].set_xlim(edges[0], edges[-1])
    fig.supxlabel(WAVELENGTH_LABEL, fontsize="medium")
    fig.suptitle(_title(results))
    return fig


def inclination_figure(results, band, luminosity=None, distance=None):
    """Polarisation degree, angle and flux against inclination, summed over
    the band."""
    banded = results.sum_wavelength(*band)
    theta, edges = results.theta_centres, results.theta_edges
    theta_err = np.abs([theta - edges[:-1], edges[1:] - theta])   # the bins' extents
    if results.kind != "binned":
        theta_err = np.zeros_like(theta_err)   # peel-off: the exact directions
    (f, f_err), (p, p_err), (chi, chi_err) = _values(banded, luminosity, distance)
    centre = _window_centre(banded)
    lo, hi = banded.lambda_edges
    fig = Figure(figsize=(7, 8), constrained_layout=True)
    axes = fig.subplots(3, 1, sharex=True)
    for ax, value, error in ((axes[0], p, p_err), (axes[1], _unwrapped(chi, centre), chi_err),
                             (axes[2], f, f_err)):
        drawn = np.isfinite(value[:, 0, 0])
        error = np.where(np.isfinite(error), error, 0.0)   # no bar where unknown
        ax.errorbar(theta[drawn], value[drawn, 0, 0], error[drawn, 0, 0],
                    theta_err[:, drawn], fmt="o", capsize=0, markersize=4, elinewidth=1)
    axes[0].set_ylim(bottom=0)
    _angle_axis(axes[1], centre)
    _flux_axis(axes[2], f[:, 0, 0])
    axes[0].set_ylabel(DEGREE_LABEL)
    axes[1].set_ylabel(ANGLE_LABEL)
    axes[2].set_ylabel(flux_label(luminosity, distance))
    axes[2].set_xlabel(r"inclination $\theta$ from the +z axis [deg]")
    axes[2].set_xlim(0, 90 if results.mirrored else 180)
    axes[2].xaxis.set_major_locator(MultipleLocator(15 if results.mirrored else 30))
    mirror = ", both hemispheres" if results.mirrored else ""
    fig.suptitle(rf"{results.name}: {lo:g}-{hi:g} $\mathrm{{\AA}}${mirror}{_unfinished(results)}")
    return fig


def dust_figure(model, wavelengths):
    centres = model.lambda_centres
    if wavelengths:
        chosen = sorted({int(np.abs(centres - w).argmin()) for w in wavelengths})
    else:
        chosen = sorted(set(np.linspace(0, model.n_lambda - 1, min(4, model.n_lambda))
                            .round().astype(int)))
    fig = Figure(figsize=(10, 7), constrained_layout=True)
    axes = fig.subplots(2, 2)
    axes[0, 0].plot(centres, model.albedo, "o-", markersize=3)
    axes[0, 0].set_ylabel("albedo")
    for key, label in (("sigma_ext", "extinction"), ("sigma_sca", "scattering"),
                       ("sigma_abs", "absorption")):
        axes[0, 1].plot(centres, getattr(model, key), "o-", markersize=3, label=label)
    axes[0, 1].set_yscale("log")
    axes[0, 1].set_ylabel(r"cross-section per grain [cm$^2$]")
    axes[0, 1].legend(fontsize="small")
    phase, polarisation = model.phase_function(), model.polarisation()
    for k in chosen:
        label = rf"{centres[k]:g} $\mathrm{{\AA}}$"
        axes[1, 0].plot(model.angles, phase[k], label=label)
        axes[1, 1].plot(model.angles, polarisation[k], label=label)
    axes[1, 0].set_yscale("log")
    axes[1, 0].set_ylabel(r"phase function [sr$^{-1}$]")
    axes[1, 1].set_ylabel(r"$-S_{12}/S_{11}$ (polarisation of scattered light)")
    axes[1, 1].axhline(0, color="grey", linewidth=0.5)
    for ax in axes[0]:
        ax.set_xlabel(WAVELENGTH_LABEL)
    for ax in axes[1]:
        ax.set_xlabel("scattering angle [deg]")
        ax.set_xlim(0, 180)
        ax.xaxis.set_major_locator(MultipleLocator(30))
        ax.legend(fontsize="small")
    for ax in (axes[0, 1], axes[1, 0]):
        ax.autoscale_view()
        _readable_log(ax.yaxis)
    fig.suptitle(f"dust model {model.name}: grains {model.grain_rad_min:g}-"
                 f"{model.grain_rad_max:g} micron, index {model.grain_size_index:g}")
    return fig


MAPS_DEFAULT = 6   # directions drawn when none are chosen
VECTORS_ACROSS = 20


def map_figure(images, directions, plane=0, block=None):
    """Maps of I (log scale) with polarisation vectors, one panel per
    direction, on the sky as the observer sees it: north up, east left."""
    n = images.stokes.shape[-1]
    block = block or max(1, n // VECTORS_ACROSS)
    coarse = images.binned(block)
    columns = min(len(directions), 3)
    rows = -(-len(directions) // columns)
    fig = Figure(figsize=(4.2 * columns, 4.0 * rows), layout="constrained")
    lo, hi = images.bands[plane]
    fig.suptitle(f"{pathlib.Path(images.path).name}: {lo:.0f}-{hi:.0f} "
                 r"$\mathrm{\AA}$, vectors: p where p $\geq$ "
                 f"{SIGNIFICANCE:g}" r"$\sigma_p$", fontsize="medium")
    step = coarse.pixel
    for k, d in enumerate(directions):
        ax = fig.add_subplot(rows, columns, k + 1)
        I = images.stokes[d, plane, 0]
        positive = I[I > 0]
        if positive.size:
            floor = max(positive.min(), positive.max() * 1e-6)
            shown = np.log10(np.where(I > 0, np.maximum(I, floor), floor))
        else:
            shown = np.zeros_like(I)
        im = ax.imshow(shown, origin="lower", extent=images.extent, cmap="magma",
                       interpolation="nearest")
        fig.colorbar(im, ax=ax, shrink=0.8, label=r"log$_{10}$ I [packet$^{-1}$ sr$^{-1}$]")
        p, p_error = coarse.degree(d, plane)
        chi = np.radians(coarse.angle(d, plane))
        with np.errstate(invalid="ignore"):
            shown_vectors = np.isfinite(p) & (p > 0) & (p >= SIGNIFICANCE * p_error)
        east, north = np.meshgrid(coarse.east, coarse.north)
        # Length p times the block: a fully polarised block's vector spans it.
        length = np.where(shown_vectors, p, 0.0) * step
        ax.quiver(east[shown_vectors], north[shown_vectors],
                  (length * np.sin(chi))[shown_vectors], (length * np.cos(chi))[shown_vectors],
                  angles="xy", scale_units="xy", scale=1, pivot="middle", headwidth=0,
                  headlength=0, headaxislength=0, width=0.006, color="cyan")
        ax.set_title(rf"$\theta$ {images.inclination[d]:.1f}$^\circ$, "
                     rf"$\phi$ {images.azimuth[d]:.1f}$^\circ$", fontsize="medium")
        ax.set_xlabel("east [pc]")
        ax.set_ylabel("north [pc]")
    return fig


def _default_directions(count):
    if count <= MAPS_DEFAULT:
        return list(range(count))
    return sorted({round(i * (count - 1) / (MAPS_DEFAULT - 1)) for i in range(MAPS_DEFAULT)})


def _save(fig, path):
    fig.savefig(path)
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
    derived.add_flux_arguments(parser)
    add_set_argument(parser)
    parser.add_argument("--wavelengths", type=float, nargs="+",
                        help="dust model: wavelengths of the angle curves [Angstrom]")
    parser.add_argument("--directions", type=int, nargs="+",
                        help="images: directions (detector cells, from 0) to map")
    parser.add_argument("--plane", type=int, default=0,
                        help="images: wavelength plane (0: the whole range)")
    parser.add_argument("--block", type=int,
                        help="images: pixels per side of a polarisation vector's block")
    parser.add_argument("--p-axis", choices=P_AXES, default="shared",
                        help="more than three polar bins: one degree axis for all panels "
                             "(shared), one each (own), or shared in log scale (log)")
    parser.add_argument("--geometry", action="store_true",
                        help="SOURCE is an input.par: draw the clouds' cross-sections")
    parser.add_argument("--extent", type=float, metavar="PC",
                        help="geometry: half the side of the drawn square [pc]")
    parser.add_argument("--executable", metavar="VELMOR",
                        help="geometry: clouds as this program resolves them (clumps placed)")
    args = parser.parse_args(argv)
    derived.check_flux_arguments(parser, args)
    units = dict(luminosity=args.luminosity, distance=args.distance)
    try:
        if args.geometry:
            from .geometry import plot_geometry
            output = args.output or str(pathlib.Path(args.source).with_name(
                pathlib.Path(args.source).stem + "-geometry.png"))
            fig = plot_geometry(args.source, extent=args.extent, executable=args.executable)
            _save(fig, output)
            return 0
        if args.source.endswith(".fits"):
            images = read_images(args.source)
            cells, planes = images.stokes.shape[:2]
            directions = args.directions or _default_directions(cells)
            _check_bins(directions, cells, "direction")
            _check_bins([args.plane], planes, "plane")
            if args.block is not None and not 1 <= args.block <= images.stokes.shape[-1]:
                raise ValueError(f"block of {args.block} pixels out of range 1 to "
                                 f"{images.stokes.shape[-1]}")
            output = args.output or str(pathlib.Path(args.source).with_suffix(".png"))
            _save(map_figure(images, directions, args.plane, args.block), output)
            return 0
        if args.source.endswith(".dst"):
            output = args.output or str(pathlib.Path(args.source).with_suffix(".png"))
            _save(dust_figure(read_dust(args.source), args.wavelengths), output)
            return 0
        with uncertainty.notes_to_stderr("velmor-plot"):
            results = read_results(args.source, args.set)
            _check_bins(args.phi or [], results.I.shape[1], "azimuth")
            output = pathlib.Path(args.output or results.prefix + ".png")
            results = results.sum_azimuth(args.phi)
            if args.fold:
                results = results.fold()
            theta = args.theta if args.theta else range(results.I.shape[0])
            _check_bins(theta, results.I.shape[0], "polar")
            _save(spectra_figure(results, theta, p_axis=args.p_axis, **units), str(output))
            incl = output.with_name(f"{output.stem}-inclination{output.suffix}")
            _save(inclination_figure(results, args.band, **units), str(incl))
    except (OSError, ValueError) as error:
        print(f"velmor-plot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
