"""velmor --check lists the resolved parameters from the program's own
keyword table: velmor.keywords must know every keyword listed there, with
as many values, and list none the program no longer has. Needs VELMOR_EXE."""

import os
import re
import subprocess

import pytest

from velmor import keywords

EXE = os.environ.get("VELMOR_EXE")

# One cloud of every shape; every other keyword is listed at its default.
INPUT = """PhotonNum 100
Torus 3 1 1.5 dust 2e-7 300
Cylinder 6 1 0.5 electrons 1e3 0
Double-cone 1 10 30 electrons 1e5 500
Sphere 0 0 8 0.5 dust 1e-7 0
GrainRadNum 2
GrainLambdaNum 2
end
"""


def listed_keywords(directory):
    """The [parameters] section as {keyword: labels} and [(shape, labels)] of the clouds."""
    (directory / "input.par").write_text(INPUT)
    out = subprocess.run([EXE, "--check"], cwd=directory, capture_output=True, text=True,
                         check=True).stdout
    section = out.split("[parameters]\n", 1)[1].split("\n[", 1)[0]
    plain, clouds = {}, []
    for line in section.splitlines():
        key, value = line.split(" = ", 1)
        cloud = re.fullmatch(r"Cloud(\d+)\.(\w+)", key)
        if cloud:
            if cloud.group(2) == "Shape":
                clouds.append((value, []))
            else:
                clouds[-1][1].append(cloud.group(2))
        elif key != "Clouds":  # the number of clouds, not a keyword
            name, _, label = key.partition(".")
            plain.setdefault(name, []).append(label)
    return plain, clouds


@pytest.mark.skipif(not EXE, reason="VELMOR_EXE is not set")
def test_python_knows_every_keyword_the_program_lists(tmp_path):
    plain, clouds = listed_keywords(tmp_path)
    assert [shape for shape, _ in clouds] == ["Torus", "Cylinder", "Double-cone", "Sphere"]
    for shape, labels in clouds:
        assert shape in keywords.CLOUDS, shape
        assert len(keywords.CLOUDS[shape].FIELDS) == len(labels), (shape, labels)
    for name, labels in plain.items():
        if labels == [""]:  # one line: a keyword of one value, or of words shown as one
            assert name in keywords.SINGLE or name in keywords.RECORDS \
                or name in keywords._NOT_IN_MODEL, name
        else:
            assert name in keywords.RECORDS, name
            assert len(keywords.RECORDS[name].FIELDS) == len(labels), (name, labels)
    # And the other way: nothing Python writes is unknown to the program
    # (the groups add spheres, listed as such).
    known = set(keywords.SINGLE) | set(keywords.RECORDS) | set(keywords.CLOUDS)
    assert known - set(plain) - {shape for shape, _ in clouds} == set()
