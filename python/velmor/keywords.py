"""The keywords of input.par as Python values, and the file they make.

A model is a mapping from keyword to value, with the clouds as a list
under "clouds", in the order the program is to number them:

    model = {
        "LambdaMin": 4000, "LambdaMax": 8000, "SpectRes": 100,
        "ContSource": ContSource(0.001, 0.0005, 0.0005, spectral_index=-1),
        "NLSource": dict(r_inner=2, r_outer=20, half_angle=30, line_centre=5007,
                         line_width=40, share=10, velocity=300),
        "clouds": [Torus(1.0, 0.4, 0.6, "dust", 5e-7),
                   DoubleCone(1, 10, 30, "electrons", 1e4, velocity=500)],
        "ThetaViewAng": 10, "PlaneSym": True,
    }

A keyword with several values takes its record (``ContSource(...)``), a
dict of the record's fields, or a sequence of the values in input order.
Values are in the units of input.par: parsec, Angstrom, km/s, degrees,
percent, per cm^3, micrometres; the line widths are full widths, the
shares percentages of all packets, as in the file. Only the form is
checked here (known keywords, the right kind and number of values); the
program checks the ranges.
"""

import difflib
import inspect
import math
import numbers
from collections.abc import Mapping, Sequence

INT, REAL, WORD, FLAG, MEDIUM = "an integer", "a number", "a word", "True or False", \
    "'dust' or 'electrons'"
HOST = "a shape keyword followed by its sizes, like ('Torus', 1, 0.3, 0.2)"


def _check(owner, name, kind, value):
    """The word input.par holds for value, or ValueError naming owner and name."""
    what = f"{owner} {name}" if name else owner
    if kind in (INT, REAL) and isinstance(value, numbers.Real) and not isinstance(value, bool):
        value = float(value) if kind == REAL else value
        if kind == INT:
            if isinstance(value, numbers.Integral):
                return str(int(value))
            if math.isfinite(value) and float(value).is_integer():    # 1e6
                return str(int(value))
        elif math.isfinite(value):
            return repr(value)      # the shortest text that reads back exactly
    elif kind == WORD and isinstance(value, str):
        if value and not value.startswith("#") and value.split() == [value]:
            return value
        raise ValueError(f"{what} must be one word without blanks, not {value!r}")
    elif kind == FLAG and isinstance(value, bool):
        return "yes" if value else "no"
    elif kind == MEDIUM and value in ("dust", "electrons"):
        return value
    elif kind == HOST and isinstance(value, Sequence) and not isinstance(value, str) \
            and value and value[0] in CLOUDS:
        sizes = [name for name, _, _ in CLOUDS[value[0]].FIELDS][:-3]
        if len(value) != len(sizes) + 1:
            raise ValueError(f"{what} {value[0]} takes {len(sizes)} sizes "
                             f"({', '.join(sizes)}), not {len(value) - 1}")
        return " ".join([value[0], *(_check(f"{what} {value[0]}", n, REAL, v)
                                     for n, v in zip(sizes, value[1:]))])
    raise ValueError(f"{what} must be {kind}, not {value!r}")


class Record:
    """The values of one keyword line; fields in input order."""

    KEYWORD = None
    FIELDS = ()      # (name, kind, default or inspect.Parameter.empty)

    def __init__(self, *args, **kwargs):
        names = [name for name, _, _ in self.FIELDS]
        for name in kwargs:     # a misspelt field before the one it leaves missing
            if name not in names:
                close = difflib.get_close_matches(name, names, n=1)
                hint = f" (did you mean {close[0]!r}?)" if close else ""
                raise ValueError(f"{self.KEYWORD} has no value {name!r}{hint}; its values "
                                 f"are {', '.join(names)}")
        signature = inspect.Signature([
            inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
            for name, _, default in self.FIELDS])
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError as error:
            raise ValueError(f"{self.KEYWORD}: {error}") from None
        bound.apply_defaults()
        words = []
        for name, kind, _ in self.FIELDS:
            words.append(_check(self.KEYWORD, name, kind, bound.arguments[name]))
            object.__setattr__(self, name, bound.arguments[name])
        object.__setattr__(self, "_words", words)

    def __setattr__(self, name, value):
        raise AttributeError(f"{self.KEYWORD} records cannot be changed")

    def line(self):
        return " ".join([self.KEYWORD, *self._words])

    def asdict(self):
        return {name: getattr(self, name) for name, _, _ in self.FIELDS}

    def __eq__(self, other):
        return type(other) is type(self) and other.asdict() == self.asdict()

    def __repr__(self):
        values = ", ".join(f"{k}={v!r}" for k, v in self.asdict().items())
        return f"{type(self).__name__}({values})"


def _record(class_name, keyword, fields, doc):
    required = inspect.Parameter.empty
    fields = tuple((name, kind, required if default is _REQUIRED else default)
                   for name, kind, default in fields)
    return type(class_name, (Record,), dict(KEYWORD=keyword, FIELDS=fields, __doc__=doc))


_REQUIRED = object()
_VELOCITY = ("velocity", REAL, 0.0)
_CLOUD_TAIL = [("medium", MEDIUM, _REQUIRED), ("density", REAL, _REQUIRED), _VELOCITY]

ContSource = _record("ContSource", "ContSource", [
    ("radius", REAL, _REQUIRED), ("half_height", REAL, _REQUIRED),
    ("half_width", REAL, _REQUIRED), ("spectral_index", REAL, _REQUIRED), _VELOCITY],
    "Continuum ring [pc]; lambda^spectral_index is drawn uniformly (0: uniform in "
    "ln lambda); outflow [km/s]. Radius 0 is a point source.")
BLSource = _record("BLSource", "BLSource", [
    ("radius", REAL, _REQUIRED), ("half_height", REAL, _REQUIRED),
    ("half_width", REAL, _REQUIRED), ("line_centre", REAL, _REQUIRED),
    ("line_width", REAL, _REQUIRED), ("share", REAL, _REQUIRED), _VELOCITY],
    "Broad-line ring [pc]; line centre and full width [Angstrom], share of all "
    "packets [%], outflow [km/s].")
NLSource = _record("NLSource", "NLSource", [
    ("r_inner", REAL, _REQUIRED), ("r_outer", REAL, _REQUIRED),
    ("half_angle", REAL, _REQUIRED), ("line_centre", REAL, _REQUIRED),
    ("line_width", REAL, _REQUIRED), ("share", REAL, _REQUIRED), _VELOCITY],
    "Narrow-line double-cone shell [pc], half-opening angle [deg]; line centre and "
    "full width [Angstrom], share of all packets [%], outflow [km/s].")
DustComp = _record("DustComp", "DustComp", [
    ("para_graphite", REAL, _REQUIRED), ("ortho_graphite", REAL, _REQUIRED),
    ("silicate", REAL, _REQUIRED)], "Dust composition [%].")
OutputFile = _record("OutputFile", "OutputFile", [
    ("name", WORD, _REQUIRED), ("number", INT, _REQUIRED)],
    "Result file prefix: the name followed by the number.")
Torus = _record("Torus", "Torus", [
    ("radius", REAL, _REQUIRED), ("semi_axis_z", REAL, _REQUIRED),
    ("semi_axis_r", REAL, _REQUIRED), *_CLOUD_TAIL],
    "Torus of elliptic cross-section around the z axis [pc]; medium, density "
    "[cm^-3], outflow [km/s].")
Cylinder = _record("Cylinder", "Cylinder", [
    ("radius", REAL, _REQUIRED), ("half_height", REAL, _REQUIRED),
    ("half_width", REAL, _REQUIRED), *_CLOUD_TAIL],
    "Cylindrical shell around the z axis [pc]; medium, density [cm^-3], outflow [km/s].")
DoubleCone = _record("DoubleCone", "Double-cone", [
    ("r_inner", REAL, _REQUIRED), ("r_outer", REAL, _REQUIRED),
    ("half_angle", REAL, _REQUIRED), *_CLOUD_TAIL],
    "Double cone along the z axis cut to a spherical shell [pc], half-opening angle "
    "[deg]; medium, density [cm^-3], outflow [km/s].")
Sphere = _record("Sphere", "Sphere", [
    ("x", REAL, _REQUIRED), ("y", REAL, _REQUIRED), ("z", REAL, _REQUIRED),
    ("radius", REAL, _REQUIRED), *_CLOUD_TAIL],
    "Sphere: centre and radius [pc]; medium, density [cm^-3], outflow [km/s].")

Clumps = _record("Clumps", "Clumps", [
    ("host", HOST, _REQUIRED), ("count", INT, _REQUIRED), ("radius", REAL, _REQUIRED),
    ("medium", MEDIUM, _REQUIRED), ("density", REAL, _REQUIRED), ("velocity", REAL, _REQUIRED),
    ("seed", INT, _REQUIRED)],
    "count spheres of radius [pc] at random in the host shape, no two overlapping, placed "
    "from their own seed; medium, density [cm^-3], outflow [km/s]. The host is the shape "
    "keyword and its sizes: ('Torus', 1, 0.3, 0.2), ('Sphere', 0, 0, 0, 3).")
TwoPhase = _record("TwoPhase", "Two-phase", [
    ("host", HOST, _REQUIRED), ("count", INT, _REQUIRED), ("radius", REAL, _REQUIRED),
    ("medium", MEDIUM, _REQUIRED), ("density", REAL, _REQUIRED),
    ("smooth_density", REAL, _REQUIRED), ("velocity", REAL, _REQUIRED),
    ("seed", INT, _REQUIRED)],
    "Clumps as Clumps places them, in a smooth medium of the same material that fills the "
    "whole host (the clumps too, where the two add): clump density and smooth density "
    "[cm^-3], outflow [km/s]; a smooth density of 0 is the Clumps line.")
ClumpFile = _record("ClumpFile", "ClumpFile", [("file", WORD, _REQUIRED), *_CLOUD_TAIL],
                    "Spheres from a file of 'x y z radius' rows [pc] (a path from the run's "
                    "working directory, best absolute); medium, density [cm^-3], outflow "
                    "[km/s].")

_TORUS_LAW = [
    ("law", WORD, _REQUIRED), ("inner_radius", REAL, _REQUIRED),
    ("radial_ratio", REAL, _REQUIRED), ("index", REAL, _REQUIRED), ("angle", REAL, _REQUIRED),
    ("steepness", REAL, _REQUIRED), ("radius", REAL, _REQUIRED),
    ("radius_law", WORD, _REQUIRED), ("amount", WORD, _REQUIRED), ("number", REAL, _REQUIRED),
    ("density_or_depth", REAL, _REQUIRED), ("depth_lambda", REAL, _REQUIRED)]
_TORUS_TAIL = [("medium", MEDIUM, _REQUIRED), _VELOCITY[:2] + (_REQUIRED,),
               ("seed", INT, _REQUIRED)]
ClumpTorus = _record("ClumpTorus", "ClumpTorus", [*_TORUS_LAW, *_TORUS_TAIL],
    "Clumps about the origin from a law: law Gauss, Sharp or Disc; inner radius [pc], "
    "outer over inner radius, radial index, angle [deg], the disc's steepness, clump radius "
    "[pc] at the inner radius, radius law fixed or linear, amount count (a count and a "
    "density [cm^-3]) or N0 (clumps along an equatorial ray and each one's depth through "
    "its centre at depth_lambda [Angstrom]); medium, outflow [km/s], seed.")
TwoPhaseTorus = _record("TwoPhaseTorus", "TwoPhaseTorus", [
    *_TORUS_LAW, ("in_clumps", REAL, _REQUIRED), *_TORUS_TAIL],
    "The clumps of ClumpTorus with these values (the same seed places them alike) and a "
    "smooth medium of the same material and outflow whose density follows their law and "
    "holds the rest of the mass: in_clumps is the share of the mass in the clumps, above 0 "
    "and at most 1 (1: the ClumpTorus line).")
# The group records whose clumps follow a law about the origin.
TORI = (ClumpTorus, TwoPhaseTorus)

RECORDS = {r.KEYWORD: r for r in (ContSource, BLSource, NLSource, DustComp, OutputFile)}
CLOUDS = {r.KEYWORD: r for r in (Torus, Cylinder, DoubleCone, Sphere)}
# Keywords that add many clouds; they go in the list of clouds too.
GROUPS = {r.KEYWORD: r for r in (Clumps, TwoPhase, ClumpFile, ClumpTorus, TwoPhaseTorus)}
# Keywords of one value, in the order input_text writes them.
SINGLE = {
    "LambdaMin": REAL, "LambdaMax": REAL, "SpectRes": INT,
    "GrainRadMin": REAL, "GrainRadMax": REAL, "GrainSizeInd": REAL,
    "GrainRadNum": INT, "GrainLambdaNum": INT, "DustModel": WORD, "Gap": REAL,
    "ThetaViewAng": INT, "PhiViewAng": INT, "PlaneSym": FLAG,
}
# Keywords that velmor.run sets itself or that the model cannot hold.
_NOT_IN_MODEL = {
    "PhotonNum": "give the photon count as the photons argument",
    "end": "the file's end is written for you",
    **{k: "clouds go in the list under 'clouds'" for k in (*CLOUDS, *GROUPS)},
}


def _as_record(kind, value, what):
    if isinstance(value, kind):
        return value
    if isinstance(value, Mapping):
        return kind(**value)
    if isinstance(value, Sequence) and not isinstance(value, str):
        return kind(*value)
    raise ValueError(f"{what} must be a {kind.__name__} record, a dict of its fields or "
                     f"a sequence of its values, not {value!r}")


def _as_cloud(value, number):
    shapes = {**CLOUDS, **GROUPS}
    if isinstance(value, tuple(shapes.values())):
        return value
    if isinstance(value, Mapping):
        fields = dict(value)
        shape = fields.pop("shape", None)
        if shape not in shapes:
            raise ValueError(f"cloud {number} needs a 'shape' of "
                             f"{', '.join(map(repr, shapes))}, not {shape!r}")
        return shapes[shape](**fields)
    raise ValueError(f"cloud {number} must be a Torus, Cylinder, DoubleCone, Sphere, Clumps, "
                     f"TwoPhase, ClumpFile, ClumpTorus or TwoPhaseTorus record or a dict with "
                     f"its 'shape', not {value!r}")


def _unknown(key):
    known = [*SINGLE, *RECORDS, "clouds", *_NOT_IN_MODEL]
    close = difflib.get_close_matches(str(key), known, n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    return ValueError(f"{key!r} is not a keyword{hint}")


def input_lines(model, photons):
    """The lines of input.par for model and the photon count, ending with
    "end"; ValueError names the first keyword or value that is wrong."""
    if not isinstance(model, Mapping):
        raise ValueError(f"the model must be a mapping from keyword to value, not {model!r}")
    for key in model:
        if key in _NOT_IN_MODEL:
            raise ValueError(f"{key!r} cannot be given in the model: {_NOT_IN_MODEL[key]}")
        if key not in SINGLE and key not in RECORDS and key != "clouds":
            raise _unknown(key)
    lines = ["# Written by velmor.run", f"PhotonNum {_check('photons', '', INT, photons)}"]
    for key, kind in SINGLE.items():
        if key in model:
            lines.append(f"{key} {_check(key, '', kind, model[key])}")
    if str(model.get("DustModel", "")).endswith(".dst"):
        raise ValueError(f"DustModel {model['DustModel']!r}: give the name without '.dst', "
                         "which the program appends")
    for key, kind in RECORDS.items():
        if key in model:
            lines.append(_as_record(kind, model[key], key).line())
    clouds = model.get("clouds", [])
    if isinstance(clouds, (str, Mapping, Record)) or not isinstance(clouds, Sequence):
        raise ValueError(f"'clouds' must be a list of clouds, not {clouds!r}")
    lines += [_as_cloud(cloud, number).line() for number, cloud in enumerate(clouds, 1)]
    return lines + ["end"]


def output_prefix(model):
    """The result file prefix the program will use for model."""
    if "OutputFile" not in model:
        return "empty-space1"
    record = _as_record(OutputFile, model["OutputFile"], "OutputFile")
    return f"{record.name}{record.number}"


_CLOUD_WORDS = {"Torus": Torus, "Cylinder": Cylinder, "Double-cone": DoubleCone, "Sphere": Sphere}


def group_record(line):
    """The Clumps, TwoPhase, ClumpFile, ClumpTorus or TwoPhaseTorus record of
    a group's line as the program lists it ("Clumps Torus 1 0.3 0.2 20000
    0.01 dust 10000 0 7")."""
    words = line.split()
    number = lambda w: int(w) if w.lstrip("+-").isdigit() else float(w)
    tori = {r.KEYWORD: r for r in TORI}
    if words[0] in tori:
        record = tori[words[0]]
        if len(words) != len(record.FIELDS) + 1:
            raise ValueError(f"the group line {line!r} needs {len(record.FIELDS)} values")
        return record(*(w if kind in (WORD, MEDIUM) else number(w)
                        for (_, kind, _), w in zip(record.FIELDS, words[1:])))
    if words[0] not in ("Clumps", "Two-phase", "ClumpFile"):
        raise ValueError(f"the group line {line!r} has no record here")
    if words[0] == "ClumpFile":
        return ClumpFile(words[1], words[2], float(words[3]), float(words[4]))
    sizes = len(CLOUDS[words[1]].FIELDS) - 3
    host = (words[1], *(number(w) for w in words[2:2 + sizes]))
    if words[0] == "Two-phase":
        count, radius, medium, density, smooth, velocity, seed = words[2 + sizes:]
        return TwoPhase(host, int(count), float(radius), medium, float(density), float(smooth),
                        float(velocity), int(seed))
    count, radius, medium, density, velocity, seed = words[2 + sizes:]
    return Clumps(host, int(count), float(radius), medium, float(density), float(velocity),
                  int(seed))


def model_of(run):
    """The model of a run, from its log's [parameters] (every parameter at
    full precision, defaults filled in), as ``velmor.run`` takes it: edit
    it and run it again. ``run`` is a Results (its ``log``), a RunLog or
    the log's path. Clump groups come back as their Clumps or ClumpFile
    records (``velmor.results.clump_positions`` places them again). The
    photon count is not part of a model: it is
    ``log.parameters["PhotonNum"]``."""
    from .runlog import RunLog, read_run_log
    log = getattr(run, "log", run)
    if log is None:
        raise ValueError(f"{getattr(run, 'prefix', run)}: the run has no log to take the "
                         "model from")
    if not isinstance(log, RunLog):
        log = read_run_log(log)
    values = {}
    clouds = {}
    for key, value in log.parameters.items():
        head, dot, field = key.partition(".")
        first, to, _ = head[5:].partition("to")
        if head.startswith("Cloud") and to and first.isdigit() and dot:
            # A group of clumps, listed by its line: back as its record.
            if field == "Group":
                clouds[int(first)] = [("Group", value)]
            continue
        if head.startswith("Cloud") and head[5:].isdigit() and dot:
            clouds.setdefault(int(head[5:]), []).append((field, value))
        elif dot:
            values.setdefault(head, []).append(value)
        else:
            values[key] = value
    model = {}
    for key, kind in SINGLE.items():
        if key in values:
            value = values[key]
            model[key] = value == "yes" if kind == FLAG else value
    for key, record in RECORDS.items():
        if key == "OutputFile":
            continue
        if key in values:
            model[key] = record(*values[key])
    output = values.get("OutputFile")
    if isinstance(output, str):
        name = output.rstrip("0123456789")
        if name != output and name:
            model["OutputFile"] = OutputFile(name, int(output[len(name):]))
    model["clouds"] = []
    for number in sorted(clouds):
        fields = dict(clouds[number])
        if "Group" in fields:
            model["clouds"].append(group_record(fields["Group"]))
            continue
        shape = fields.pop("Shape")
        record = _CLOUD_WORDS.get(shape)
        if record is None:
            raise ValueError(f"{log.path}: cloud {number} has an unknown shape {shape!r}")
        model["clouds"].append(record(*fields.values()))
    return model
