"""A preview of a model's geometry before a long run: the clouds'
cross-sections in the x-z and x-y planes, coloured by density or by the
optical depth per pc, the sources marked.

The clouds are the model's own (a ``velmor.run`` model, an input.par, or a
run's Results), with the shapes as the main README defines them:

- Torus (radius R, semi-axes a along z and b along rho): ((rho - R)/b)^2 +
  (z/a)^2 <= 1, rho the distance from the z axis;
- Cylinder (mid radius R, half height h, half width w): |z| <= h and
  |rho - R| <= w;
- Double-cone (inner and outer radius, half-opening angle): r between the
  radii and within the angle of the +z or -z axis;
- Sphere (centre, radius).

``Clumps`` are placed by the program from their own seed, so here the host
is drawn hatched and the count named; a ``ClumpFile``'s spheres are read
from the file and drawn as spheres.
"""

import math
import pathlib

import numpy as np

from . import keywords

THOMSON_CM2 = 6.6524587e-25
PC_CM = 3.0856775814913673e18


def _field(record, name):
    return float(getattr(record, name))


def resolved_model(model, executable=None):
    """The model as the program resolves it, through ``velmor --check`` in
    a temporary directory: every clump group placed as its spheres, in the
    program's own order. ``model`` a ``velmor.run`` model or an input.par's
    path."""
    import subprocess
    import tempfile
    from .runlog import read_run_log
    from .runner import find_executable
    if isinstance(model, (str, pathlib.Path)):
        model = read_input(model)
    program = find_executable(executable)
    with tempfile.TemporaryDirectory(prefix="velmor-geometry-") as directory:
        here = pathlib.Path(directory)
        (here / "input.par").write_text("\n".join(keywords.input_lines(model, 1)) + "\n")
        done = subprocess.run([program, "--check"], cwd=here, capture_output=True, text=True)
        if done.returncode != 0:
            line = next((x for x in done.stdout.splitlines() if x.startswith("Error - ")),
                        done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "")
            raise ValueError(f"velmor --check refused the model: {line}")
        (here / "check.log").write_text(done.stdout)
        resolved = keywords.model_of(read_run_log(here / "check.log"))
        kinds = (*keywords.GROUPS.values(), *keywords.TORI)
        groups = [c for c in resolved["clouds"] if isinstance(c, kinds)]
        if groups:
            # The listing names each group by its line; the spheres come
            # from the program's own placement.
            subprocess.run([program, "--write-clumps", "clumps.txt"], cwd=here,
                           capture_output=True, check=True)
            rows, placed = [], []
            for line in (here / "clumps.txt").read_text().splitlines():
                if line.startswith("#"):
                    rows = []
                    placed.append(rows)
                else:
                    rows.append([float(w) for w in line.split()])
            spheres = iter(placed)
            clouds = []
            for c in resolved["clouds"]:
                if isinstance(c, kinds):
                    clouds += [keywords.Sphere(*row, c.medium, _clump_density(c, row[3]),
                                               c.velocity) for row in next(spheres)]
                else:
                    clouds.append(c)
            resolved["clouds"] = clouds
    return resolved


def _torus_count(torus):
    """The clumps of a ClumpTorus, as the program derives them: its number
    for a count, else N0 over the clumps along an equatorial ray per clump
    of the law n = A r^-q g(beta)."""
    if torus.amount == "count":
        return int(torus.number)
    inner, outer, q = torus.inner_radius, torus.inner_radius * torus.radial_ratio, torus.index

    def power(a):
        return math.log(outer / inner) if abs(a + 1) < 1e-12 else \
            (outer ** (a + 1) - inner ** (a + 1)) / (a + 1)
    angle, steep = math.radians(torus.angle), torus.steepness
    radial = power(2 - q)
    ray = torus.radius ** 2 * (power(2 - q) / inner ** 2 if torus.radius_law == "linear"
                               else power(-q))
    if torus.law == "Sharp":
        latitude = 2 * math.sin(angle)
    elif torus.law == "Disc":
        s = math.sin(angle)
        latitude = 2 * (1 - math.exp(-steep * s)) / steep if steep > 0 else 2 * s
    else:
        beta = np.linspace(-math.pi / 2, math.pi / 2, 4001)
        weights = np.where(np.arange(4001) % 2, 4.0, 2.0)
        weights[0] = weights[-1] = 1
        latitude = (weights * np.cos(beta) * np.exp(-beta ** 2 / angle ** 2)).sum() \
            * math.pi / 4000 / 3
    return int(round(torus.number / (ray / (2 * radial * latitude))))


def _clump_density(group, radius):
    """A clump's density: the group's, or of a ClumpTorus given by depth the
    electrons' for that depth through the centre (dust clumps by depth: 0,
    as their grains' extinction is the program's to know)."""
    if not isinstance(group, keywords.TORI):
        return group.density
    if group.amount == "count":
        return group.density_or_depth
    if group.medium == "electrons":
        return group.density_or_depth / (2 * radius * PC_CM * THOMSON_CM2)
    return 0.0


def clouds_of(model):
    """(clouds, clump hosts) of a model: each cloud a dict with its
    ``shape``, shape values as in ``Results.clouds``, ``dust`` and
    ``density``; each host (shape, sizes, count, radius, medium)."""
    if hasattr(model, "clouds") and hasattr(model, "params"):       # a Results
        return [dict(c) for c in model.clouds], []
    if isinstance(model, (str, pathlib.Path)):
        model = read_input(model)
    clouds, hosts = [], []
    for number, cloud in enumerate(model.get("clouds", []), 1):
        if isinstance(cloud, keywords.TORI):
            # Drawn as the shell its law fills, with the count the program
            # derives from it (a two-phase torus's smooth phase fills the
            # same shell).
            outer = cloud.inner_radius * cloud.radial_ratio
            hosts.append(dict(shape="Double-cone", sizes=[cloud.inner_radius, outer, 90.0],
                              count=_torus_count(cloud), radius=cloud.radius,
                              dust=cloud.medium == "dust",
                              density=_clump_density(cloud, cloud.radius)))
            continue
        record = keywords._as_cloud(cloud, number)
        if isinstance(record, keywords.Clumps):
            hosts.append(dict(shape=record.host[0], sizes=[float(v) for v in record.host[1:]],
                              count=record.count, radius=record.radius,
                              dust=record.medium == "dust", density=record.density))
        elif isinstance(record, keywords.ClumpFile):
            for row in pathlib.Path(record.file).read_text().splitlines():
                words = row.split("#", 1)[0].split()
                if words:
                    x, y, z, r = map(float, words)
                    clouds.append(dict(shape="Sphere", x=x, y=y, z=z, radius=r,
                                       dust=record.medium == "dust", density=record.density))
        else:
            fields = record.asdict()
            medium = fields.pop("medium")
            fields.pop("velocity")
            shape = "Double-cone" if record.KEYWORD == "Double-cone" else record.KEYWORD
            clouds.append(dict(shape=shape, dust=medium == "dust",
                               **{k: float(v) for k, v in fields.items()}))
    return clouds, hosts


def read_input(path):
    """The model of an input.par as ``velmor.run`` takes it (sources,
    clouds and single keywords; PhotonNum left out), for the preview."""
    words = []
    for line in pathlib.Path(path).read_text(encoding="latin-1").splitlines():
        for word in line.split():
            if word.startswith("#"):
                break
            words.append(word)
    model, clouds, i = {}, [], 0
    counts = {name: len(record.FIELDS) for name, record in keywords.RECORDS.items()}
    shapes = {**keywords.CLOUDS}
    while i < len(words):
        word = words[i]
        if word == "end":
            break
        if word in keywords.SINGLE or word == "PhotonNum":
            if word != "PhotonNum":
                kind = keywords.SINGLE[word]
                value = words[i + 1]
                model[word] = (value == "yes" if kind == keywords.FLAG else
                               int(float(value)) if kind == keywords.INT else
                               float(value) if kind == keywords.REAL else value)
            i += 2
        elif word in counts:
            n = counts[word]
            values = [_number_or_word(w) for w in words[i + 1:i + 1 + n]]
            model[word] = keywords.RECORDS[word](*values)
            i += 1 + n
        elif word in shapes:
            n = len(shapes[word].FIELDS) - 1       # the velocity is given too
            values = [_number_or_word(w) for w in words[i + 1:i + 2 + n]]
            values[n - 2] = "dust" if values[n - 2] == "dust" else "electrons"
            clouds.append(shapes[word](*values))
            i += 2 + n
        elif word == "Clumps":
            host = words[i + 1]
            sizes = len(keywords.CLOUDS[host].FIELDS) - 3
            values = [_number_or_word(w) for w in words[i + 2:i + 2 + sizes + 6]]
            medium = "dust" if values[sizes + 2] == "dust" else "electrons"
            clouds.append(keywords.Clumps((host, *values[:sizes]), int(values[sizes]),
                                          values[sizes + 1], medium, *values[sizes + 3:]))
            i += 2 + sizes + 6
        elif word in ("ClumpTorus", "TwoPhaseTorus"):
            n = 1 + len(keywords.GROUPS[word].FIELDS)
            clouds.append(keywords.group_record(" ".join(words[i:i + n])))
            i += n
        elif word == "ClumpFile":
            file, medium, density, velocity = words[i + 1:i + 5]
            file = str((pathlib.Path(path).parent / file)) if not pathlib.Path(file).is_absolute() \
                else file
            clouds.append(keywords.ClumpFile(file, "dust" if medium == "dust" else "electrons",
                                             float(density), float(velocity)))
            i += 5
        else:
            raise ValueError(f"{path}: {word!r} is not a keyword")
    model["clouds"] = clouds
    return model


def _number_or_word(word):
    try:
        return float(word)
    except ValueError:
        return word


def inside(cloud, x, y, z):
    """Whether the points (arrays) lie in ``cloud`` (a dict of
    ``clouds_of``)."""
    x, y, z = (np.asarray(a, dtype=float) for a in (x, y, z))
    rho = np.hypot(x, y)
    shape = cloud["shape"]
    if shape == "Torus":
        return ((rho - cloud["radius"]) / cloud["semi_axis_r"]) ** 2 + \
            (z / cloud["semi_axis_z"]) ** 2 <= 1.0
    if shape == "Cylinder":
        return (np.abs(z) <= cloud["half_height"]) & \
            (np.abs(rho - cloud["radius"]) <= cloud["half_width"])
    if shape == "Double-cone":
        r = np.sqrt(rho ** 2 + z ** 2)
        with np.errstate(invalid="ignore", divide="ignore"):
            within = np.abs(z) >= r * math.cos(math.radians(cloud["half_angle"]))
        return (r >= cloud["r_inner"]) & (r <= cloud["r_outer"]) & within
    if shape == "Sphere":
        return (x - cloud["x"]) ** 2 + (y - cloud["y"]) ** 2 + (z - cloud["z"]) ** 2 <= \
            cloud["radius"] ** 2
    raise ValueError(f"unknown shape {shape!r}")


def extent_of(clouds, hosts=()):
    """Half the side of a square that holds every cloud (pc)."""
    reach = [1.0]
    for c in clouds + [dict(h, **_host_cloud(h)) for h in hosts]:
        shape = c["shape"]
        if shape == "Torus":
            reach.append(max(c["radius"] + c["semi_axis_r"], c["semi_axis_z"]))
        elif shape == "Cylinder":
            reach.append(max(c["radius"] + c["half_width"], c["half_height"]))
        elif shape == "Double-cone":
            reach.append(c["r_outer"])
        elif shape == "Sphere":
            reach.append(max(abs(c["x"]), abs(c["y"]), abs(c["z"])) + c["radius"])
    return 1.05 * max(reach[1:] or reach)


def _host_cloud(host):
    record = keywords.CLOUDS[host["shape"]]
    names = [name for name, _, _ in record.FIELDS][:-3]
    shape = "Double-cone" if host["shape"] == "Double-cone" else host["shape"]
    return dict(zip(names, host["sizes"]), shape=shape)


def optical_depth_per_pc(cloud, dust_sigma_ext=None):
    """Optical depth per pc of a cloud's medium: density times the Thomson
    cross-section, or for dust the extinction cross-section per grain
    ``dust_sigma_ext`` (cm^2; NaN without it)."""
    sigma = THOMSON_CM2 if not cloud["dust"] else (dust_sigma_ext if dust_sigma_ext
                                                   else float("nan"))
    return cloud["density"] * sigma * PC_CM


def section(clouds, plane, extent, n=301, quantity="density", dust_sigma_ext=None):
    """The cross-section in ``plane`` ("xz": y = 0, or "xy": z = 0): the
    value of ``quantity`` ("density" or "tau", optical depth per pc) on an
    n x n grid over [-extent, extent]^2 (NaN outside every cloud). Where
    clouds overlap their media add, as in the transport: the optical
    depths per pc add, and so do the densities (grains and electrons in
    one number there: "tau" tells them apart). Returns (values[row,
    column], axis values)."""
    axis = np.linspace(-extent, extent, n)
    a, b = np.meshgrid(axis, axis)
    x, y, z = (a, b, 0 * a) if plane == "xy" else (a, 0 * a, b)
    values = np.full(a.shape, np.nan)
    for cloud in clouds:
        value = cloud["density"] if quantity == "density" else \
            optical_depth_per_pc(cloud, dust_sigma_ext)
        held = inside(cloud, x, y, z)
        values[held] = np.where(np.isnan(values[held]), 0.0, values[held]) + value
    return values, axis


def geometry_figure(model, extent=None, quantity="density", dust_sigma_ext=None, n=301,
                    executable=None):
    """The x-z and x-y cross-sections of ``model``'s clouds (see the module
    text), coloured by log density [cm^-3] or log optical depth per pc,
    with the continuum and line sources marked and clump hosts hatched.
    With ``executable`` (the program) the clouds are those the program
    resolves (``resolved_model``): clumps drawn where it places them."""
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle, Rectangle

    if isinstance(model, (str, pathlib.Path)):
        model = read_input(model)
    if executable is not None and isinstance(model, dict):
        model = resolved_model(model, executable)
    clouds, hosts = clouds_of(model)
    params = model if isinstance(model, dict) else {}
    extent = extent or extent_of(clouds, hosts)
    fig = Figure(figsize=(10, 4.6), constrained_layout=True)
    axes = fig.subplots(1, 2)
    label = "density [cm$^{-3}$]" if quantity == "density" else r"$\tau$ per pc"
    sections = [section(clouds, plane, extent, n, quantity, dust_sigma_ext)
                for plane in ("xz", "xy")]
    finite = np.concatenate([v[np.isfinite(v) & (v > 0)].ravel() for v, _ in sections])
    norm = LogNorm(finite.min(), finite.max() if finite.max() > finite.min() else
                   finite.min() * 10) if finite.size else None
    image = None
    for ax, plane, (values, axis) in zip(axes, ("xz", "xy"), sections):
        image = ax.imshow(np.where(values > 0, values, np.nan), origin="lower",
                          extent=(-extent, extent, -extent, extent), norm=norm,
                          cmap="viridis", interpolation="nearest")
        # Spheres smaller than a grid step still show as their outlines.
        for c in clouds:
            if c["shape"] == "Sphere":
                offset = c["y"] if plane == "xz" else c["z"]
                if abs(offset) < c["radius"]:
                    ax.add_patch(Circle((c["x"], c["z"] if plane == "xz" else c["y"]),
                                        math.sqrt(c["radius"] ** 2 - offset ** 2),
                                        fill=False, lw=0.3, color="k"))
        for h in hosts:
            host = _host_cloud(h)
            host.update(dust=h["dust"], density=h["density"])
            mask, _ = section([host], plane, extent, n)
            ax.contourf(axis, axis, np.isfinite(mask).astype(float), levels=[0.5, 1.5],
                        colors="none", hatches=["////"])
            ax.text(0.02, 0.02, f"{h['count']} clumps of {h['radius']:g} pc "
                                f"({'dust' if h['dust'] else 'electrons'}) in the hatched "
                                f"{h['shape']}", transform=ax.transAxes, fontsize="x-small")
        _sources(ax, params, plane, Rectangle)
        ax.set_xlabel("x [pc]")
        ax.set_ylabel("z [pc]" if plane == "xz" else "y [pc]")
        ax.set_title("x-z plane (y = 0)" if plane == "xz" else "x-y plane (z = 0)")
        ax.set_xlim(-extent, extent)
        ax.set_ylim(-extent, extent)
        ax.set_aspect("equal")
    if image is not None and norm is not None:
        fig.colorbar(image, ax=axes, label=label, shrink=0.85)
    return fig


def _sources(ax, model, plane, Rectangle):
    """The continuum ring, the broad-line ring and the narrow-line cones."""
    def record(name, kind):
        value = model.get(name) if isinstance(model, dict) else None
        return None if value is None else keywords._as_record(kind, value, name)

    cont = record("ContSource", keywords.ContSource)
    radius = cont.radius if cont else 0.0
    for sign in (1, -1):
        ax.plot(sign * radius, 0, marker="*", color="red", markersize=9, zorder=5,
                label="continuum" if sign == 1 else None)
    blr = record("BLSource", keywords.BLSource)
    if blr and blr.share > 0:
        for sign in (1, -1):
            ax.add_patch(Rectangle((sign * blr.radius - blr.half_width, -blr.half_height),
                                   2 * blr.half_width, 2 * blr.half_height, fill=False,
                                   color="orange", lw=1))
    nlr = record("NLSource", keywords.NLSource)
    if nlr and nlr.share > 0 and plane == "xz":
        t = math.radians(nlr.half_angle)
        for sx in (1, -1):
            for sz in (1, -1):
                ax.plot([sx * nlr.r_inner * math.sin(t), sx * nlr.r_outer * math.sin(t)],
                        [sz * nlr.r_inner * math.cos(t), sz * nlr.r_outer * math.cos(t)],
                        color="magenta", lw=0.8)


def plot_geometry(model, output=None, **options):
    """The geometry figure of ``model`` (a ``velmor.run`` model, the path of
    an input.par, or a Results); saved to ``output`` when given. Returns
    the figure."""
    fig = geometry_figure(model, **options)
    if output is not None:
        fig.savefig(output)
    return fig
