"""The module's Unicode tables (src/text/unicode_tables.hpp, read back here)
against the interpreter's unicodedata, which may be another Unicode version.

Tests that compare the module with unicodedata, str.lower() or the regex
module use only the code points whose general category is the same in both
databases; the rest were assigned or recategorised between the two versions.
When both versions are the same nothing is skipped but surrogates and
unassigned code points.
"""

import re
import unicodedata
from functools import cache
from pathlib import Path

HEADER = Path(__file__).resolve().parent.parent / "src" / "text" / "unicode_tables.hpp"

# The category numbering of tools/gen_unicode_tables.py.
CATEGORIES = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
              "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"]


@cache
def _tables():
    text = HEADER.read_text(encoding="utf-8")

    def array(name):
        body = re.search(name + r"\[\d+\] = \{(.*?)\n\};", text, re.S).group(1)
        return body

    version = re.search(r'kUnicodeVersion = "([^"]+)"', text).group(1)
    shift = int(re.search(r"kShift = (\d+);", text).group(1))
    categories = [int(c) for c in re.findall(r"\{\d+, (\d+), -?\d+\}", array("kRecords"))]
    stage1 = [int(x) for x in re.findall(r"\d+", array("kStage1"))]
    stage2 = [int(x) for x in re.findall(r"\d+", array("kStage2"))]
    return version, shift, categories, stage1, stage2


def module_unicode_version():
    return _tables()[0]


def module_category(cp):
    _, shift, categories, stage1, stage2 = _tables()
    block = 1 << shift
    return CATEGORIES[categories[stage2[stage1[cp >> shift] * block + (cp & (block - 1))]]]


@cache
def comparable_code_points(limit=0x110000):
    """(code points below `limit` that both databases assign with the same
    general category, surrogates excluded; number skipped because the two
    versions differ; number skipped as unassigned or surrogate)."""
    kept, differ, unassigned = [], 0, 0
    for cp in range(limit):
        cat = unicodedata.category(chr(cp))
        if cat in ("Cn", "Cs"):
            unassigned += 1
        elif cat != module_category(cp):
            differ += 1
        else:
            kept.append(cp)
    if unicodedata.unidata_version == module_unicode_version():
        assert differ == 0, "same Unicode version, different categories: the tables are stale"
    return kept, differ, unassigned


def skip_note(differ, unassigned):
    return (f"skipped {differ} code points whose category differs between the interpreter's Unicode "
            f"{unicodedata.unidata_version} and the module's {module_unicode_version()}, and {unassigned} "
            f"unassigned in the interpreter's or surrogates")
