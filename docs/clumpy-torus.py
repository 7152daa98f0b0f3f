"""The figure of the README's tori of clumps: examples/clumpy-nucleus.par (a
two-phase torus) against examples/agn.par by polar band (flux and Q/I),
and the direct light of the two-phase torus's centre against the escape
law of clumps in a smooth phase.

usage: python3 docs/clumpy-torus.py SMOOTH CLUMPY DIRECT EMPTY OUT.png
  SMOOTH, CLUMPY: the prefixes of the two examples' runs (1e6 packets,
  --seed 1); DIRECT: a --peel-off run of clumpy-nucleus.par with only the
  continuum (line shares 0) between LambdaMin 5500 and LambdaMax 6000,
  SpectRes 1, 5000 packets and PhiViewAng 360; EMPTY: the same without
  clouds, for the unobscured light of each direction. The smooth phase's
  equatorial depths at 5500 and 6000 Angstrom come from DIRECT's log.
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from velmor import read_results, read_run_log  # noqa: E402

N0, SIGMA, TAU = 5, np.radians(30), 20
CONE_ANGLE, CONE_TAU = np.radians(30), 1e4 * 6.6524587e-25 * 3.0856775814913673e18 * 9


def escape(mu, smooth=(0.0,)):
    """exp(-N0 g(beta) (1 - <e^-tau>)) at |sin beta| = mu, times the smooth
    phase's exp(-tau_smooth g(beta)) averaged over its equatorial depths
    ``smooth`` (the ends of the band), times the cone's electrons where the
    ray runs in a cone."""
    beta = np.arcsin(np.abs(mu))
    g = np.exp(-beta ** 2 / SIGMA ** 2)
    mean = 2 * (1 - (1 + TAU) * np.exp(-TAU)) / TAU ** 2
    p = np.exp(-N0 * g * (1 - mean)) * np.mean([np.exp(-t * g) for t in smooth], axis=0)
    return p * np.where(np.abs(mu) > np.cos(CONE_ANGLE), np.exp(-CONE_TAU), 1.0)


def bands(results):
    """Per polar band: flux relative to an isotropic source and Q/I, over
    the whole spectrum, and the band's mean polar angle (degrees)."""
    i, q = results.I.sum(axis=(1, 2)), results.Q.sum(axis=(1, 2))
    share = results.solid_angle.sum(axis=1) / (4 * np.pi)
    theta = np.degrees(np.arccos(0.5 * (results.cos_edges[:-1] + results.cos_edges[1:])))
    return theta, i / results.params["photons_sampled"] / share, q / i


def main(smooth, clumpy, direct, empty, out):
    s_theta, s_flux, s_q = bands(read_results(smooth))
    c_theta, c_flux, c_q = bands(read_results(clumpy))
    d, e = read_results(direct, kind="direct"), read_results(empty, kind="direct")
    k = int(np.searchsorted(d.lambda_edges, 5500, side="right")) - 1
    fraction = d.I[:, :, k].sum(axis=1) / e.I[:, :, k].sum(axis=1)
    log = read_run_log(direct + ".log")
    smooth_tau = [log.number("clumps", f"Clumps1.SmoothEquatorDepthAtLambda{end}")
                  for end in ("Min", "Max")]
    mu = np.linspace(1, -1, 2001)
    law, clumps_only = escape(mu, smooth_tau), escape(mu)
    # The direct set looks along each cell's centre direction: the law there.
    expected = escape(np.cos(np.radians(c_theta)), smooth_tau)

    fig, axes = plt.subplots(1, 3, figsize=(13, 4))
    axes[0].semilogy(s_theta, s_flux, "o-", label="smooth torus (agn.par)")
    axes[0].semilogy(c_theta, c_flux, "s-", label="two-phase torus (clumpy-nucleus.par)")
    axes[0].set(xlabel="polar angle of the band (deg)", ylabel="flux / isotropic source")
    axes[1].plot(s_theta, 100 * s_q, "o-", label="smooth torus")
    axes[1].plot(c_theta, 100 * c_q, "s-", label="two-phase torus")
    axes[1].set(xlabel="polar angle of the band (deg)", ylabel="Q/I (%), whole spectrum")
    axes[2].semilogy(np.degrees(np.arccos(mu)), law, "-", label="escape law, two phases")
    axes[2].semilogy(np.degrees(np.arccos(mu)), clumps_only, ":", color="grey",
                     label="escape law, the clumps alone")
    axes[2].semilogy(c_theta, np.maximum(fraction, 1e-8), "s",
                     label="direct light, 5500-6000 A, 360 azimuths")
    axes[2].set(xlabel="polar angle (deg)", ylabel="direct light / unobscured", ylim=(1e-8, 1.5))
    for ax in axes[:2]:
        ax.legend(fontsize=8)
    # Clear of the equatorial bands, whose direct light lies far below.
    axes[2].legend(fontsize=7, loc="lower left")
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print("| band | theta (deg) | flux, smooth | flux, two phases | Q/I smooth (%) "
          "| Q/I two phases (%) | direct, two phases | escape law |")
    print("|---|---|---|---|---|---|---|---|")
    for b in range(len(c_theta)):
        print(f"| {b} | {c_theta[b]:.0f} | {s_flux[b]:.3g} | {c_flux[b]:.3g} | {100 * s_q[b]:.2f} | "
              f"{100 * c_q[b]:.2f} | {fraction[b]:.3g} | {expected[b]:.3g} |")


if __name__ == "__main__":
    main(*sys.argv[1:6])
