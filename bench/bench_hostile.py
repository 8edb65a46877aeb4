"""Hash flooding: the cost of words that share one value of the standard
library's string hash, against random words of the same size, at n = 16k.

Every ratio should stay below 3: the module's tables use a hash keyed per
process, so colliding words are as cheap as any others.
"""
from __future__ import annotations

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import flooding_cases as fc  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=16384)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rows = [("function", "what carries the words", "colliding", "random", "ratio")]
    worst = 0.0
    for name, (carrier, _, _) in fc.CASES.items():
        colliding, random_ = fc.costs(name, args.n, args.repeat)
        ratio = colliding / random_ if random_ > 0 else float("inf")
        worst = max(worst, ratio)
        rows.append((name, carrier, f"{colliding * 1e3:.1f} ms", f"{random_ * 1e3:.1f} ms", f"{ratio:.2f}"))
    print(f"n = {args.n} words; CPU times, best of {args.repeat}")
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    print(f"largest ratio: {worst:.2f}")
    return 0 if worst < 3 else 1


if __name__ == "__main__":
    sys.exit(main())
