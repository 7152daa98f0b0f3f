"""Reader for a dust model file (<name>.dst).

The file holds the grain parameters, then per wavelength bin the extinction,
scattering and absorption cross-sections and the albedo, then the four
scattering matrix elements S11, S12, S33, S34 on 181 one-degree angles.
Empty lines carry no meaning and are skipped.
"""

import dataclasses

import numpy as np

from .errors import FormatError

N_ANGLES = 181
ELEMENTS = ("S11", "S12", "S33", "S34")

# Keyword lines after the date, in file order: key, attribute, type.
_SETTINGS = [
    ("LambdaMin", "lambda_min", float), ("LambdaMax", "lambda_max", float),
    ("GrainRadMin", "grain_rad_min", float), ("GrainRadMax", "grain_rad_max", float),
    ("GrainSizeIndex", "grain_size_index", float),
    ("Para-Graphite", "para_graphite", float), ("Ortho-Graphit", "ortho_graphite", float),
    ("Silicate", "silicate", float),
    ("GrainRadNum", "grain_rad_num", int), ("GrainLambdaNum", "n_lambda", int),
]
_TABLES = ("sigma_ext", "sigma_sca", "sigma_abs", "albedo")


@dataclasses.dataclass(frozen=True, eq=False)
class DustModel:
    """Dust tables; per-wavelength arrays have n_lambda entries, the matrix
    elements are indexed [wavelength bin, angle in degrees 0..180].

    The composition is in percent, as in the file. The properties of a bin
    were computed at its centre; the file lists its lower edge.
    """

    path: str
    name: str
    version: str
    created: str
    lambda_min: float
    lambda_max: float
    grain_rad_min: float
    grain_rad_max: float
    grain_size_index: float
    para_graphite: float
    ortho_graphite: float
    silicate: float
    grain_rad_num: int
    n_lambda: int
    sigma_ext: np.ndarray   # cm^2 per grain
    sigma_sca: np.ndarray
    sigma_abs: np.ndarray
    albedo: np.ndarray
    S11: np.ndarray
    S12: np.ndarray
    S33: np.ndarray
    S34: np.ndarray

    @property
    def lambda_edges(self):
        return np.linspace(self.lambda_min, self.lambda_max, self.n_lambda + 1)

    @property
    def lambda_centres(self):
        edges = self.lambda_edges
        return 0.5 * (edges[:-1] + edges[1:])

    @property
    def angles(self):
        return np.arange(N_ANGLES, dtype=float)

    def phase_function(self):
        """S11 normalised to unit integral over the sphere, per steradian."""
        theta = np.radians(self.angles)
        norm = 2 * np.pi * np.trapz(self.S11 * np.sin(theta), theta, axis=1)
        return self.S11 / norm[:, None]

    def polarisation(self):
        """-S12/S11: the degree of linear polarisation of scattered unpolarised
        light, positive when it is perpendicular to the scattering plane."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return -self.S12 / self.S11


def read_dust(path):
    path = str(path)
    with open(path, encoding="latin-1") as stream:
        text = stream.read().splitlines()
    lines = [(number, words.split())
             for number, words in enumerate(text, start=1) if words.strip()]
    lines.reverse()   # popped from the end in file order

    def next_line(what):
        if not lines:
            raise FormatError(path, len(text) + 1, what, "end of file")
        return lines.pop()

    def keyed(key, count, what):
        number, words = next_line(f"the line {key!r}")
        if words[:len(key.split())] != key.split():
            raise FormatError(path, number, f"a line starting {key!r}",
                              " ".join(words[:3]))
        values = words[len(key.split()):]
        if len(values) != count:
            raise FormatError(path, number, f"{count} {what}", len(values))
        return number, values

    head = {}
    for key, size in (("Dust model", 1), ("Velmor version", 1), ("Created", 5)):
        number, values = keyed(key, size, "words")
        # the date keeps the padding of its day of the month
        head[key] = text[number - 1].split(None, len(key.split()))[-1].strip()
    fields = {}
    for key, name, kind in _SETTINGS:
        number, (value,) = keyed(key, 1, "value")
        fields[name] = _number(path, number, value, kind)
    n = fields["n_lambda"]
    if n < 1:
        raise FormatError(path, number, "at least one wavelength bin", n)
    keyed("*****", n, "wavelengths")
    for key in _TABLES:
        fields[key] = _numbers(path, *keyed(key, n, "values, one per wavelength bin"))
    keyed("***** *****", n, "wavelengths")
    for element in ELEMENTS:
        rows = []
        for angle in range(N_ANGLES):
            number, values = keyed(f"{element} {angle}", n, "values, one per wavelength bin")
            rows.append(_numbers(path, number, values))
        fields[element] = np.array(rows).T
    if lines:
        number, words = lines[-1]
        raise FormatError(path, number, "the end of the file after S34 180", " ".join(words))
    return DustModel(path=path, name=head["Dust model"], version=head["Velmor version"],
                     created=head["Created"], **fields)


def _number(path, number, token, kind):
    try:
        return kind(token)
    except ValueError:
        expected = "an integer" if kind is int else "a number"
        raise FormatError(path, number, expected, token) from None


def _numbers(path, number, tokens):
    try:
        return np.array(tokens, dtype=float)
    except ValueError:
        bad = next(t for t in tokens if not _is_number(t))
        raise FormatError(path, number, "numbers", bad) from None


def _is_number(token):
    try:
        float(token)
        return True
    except ValueError:
        return False
