"""Reader for the run log <prefix>.log the program writes beside the result
files: "Key = value" lines under "[section]" headers, a number with a unit
followed by it ("LambdaMin = 1000 Angstrom"), "#" lines as comments.

Sections: [run] (program, revision, command line, generator, seed, ...),
[parameters] (every parameter as the run read it, defaults filled in, at
full precision), [optical depths], [clumps] (with clump groups only),
[warnings] ("Warning = ..." lines) and [result] (status, photons, times).
"""

import dataclasses
import re

from .errors import FormatError

_NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?|[-+]?(inf|nan)")


@dataclasses.dataclass(frozen=True)
class RunLog:
    """One run log: ``sections`` maps each section's name to its
    {key: value text} in file order; ``warnings`` lists the warnings."""

    path: str
    sections: dict
    warnings: list

    def text(self, section, key):
        return self.sections[section][key]

    def number(self, section, key):
        """The value as a number, its unit dropped: an int where the number
        is written as one, else a float. KeyError for a missing key,
        ValueError for a value that is no number."""
        return _number(self.text(section, key))

    @property
    def parameters(self):
        """Every parameter of [parameters]: numbers (units dropped) where the
        value is one, the words (shapes, media, yes/no, names) as text."""
        out = {}
        for key, value in self.sections.get("parameters", {}).items():
            try:
                out[key] = _number(value)
            except ValueError:
                out[key] = value
        return out

    @property
    def seed(self):
        """The seed the run used, also when it came from the clock."""
        return int(self.text("run", "Seed"))

    @property
    def status(self):
        """"running" (an intermediate save), "finished", "stopped by SIGINT", ..."""
        return self.text("result", "Status")

    @property
    def photons_sampled(self):
        return int(self.text("result", "PhotonsSampled"))


def _number(value):
    word = value.split(" ", 1)[0]
    match = _NUMBER.fullmatch(word)
    if not match:
        raise ValueError(f"not a number: {value!r}")
    if re.fullmatch(r"[-+]?\d+", word):
        return int(word)
    return float(word)


def read_run_log(path):
    """Read a run log; FormatError names the first line that is neither a
    section header, a comment, nor "Key = value" inside a section."""
    with open(path, encoding="utf-8", errors="backslashreplace") as f:
        return parse_run_log(f, path)


def parse_run_log(lines, path):
    """A run log from its lines (as a file gives them, or a list); ``path``
    names it in errors and in the RunLog."""
    sections, warnings, current = {}, [], None
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, sep, value = line.partition(" = ")
        if current is None or not sep or not key:
            raise FormatError(path, number, "a [section] header or 'Key = value'", line)
        if key == "Warning":
            warnings.append(value)
        else:
            current[key] = value
    return RunLog(path=str(path), sections=sections, warnings=warnings)
