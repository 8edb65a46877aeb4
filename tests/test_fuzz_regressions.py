"""Inputs that once made a fuzz target fail, replayed through the same target (fuzz/fuzz_targets.py).

Each target runs in a child interpreter, so that an input that crashes the
module fails its test instead of ending the run. Add a failing input as
tests/fuzz_regressions/<target>/<short description>.

The kept fuzz corpus (fuzz/corpus/<target>, the minimised inputs of past runs)
is replayed the same way: every input in it must still pass its target's
checks and reference model.
"""
import os
import subprocess
import sys

import pytest

import lorvex_native as ln

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "fuzz_regressions")
FUZZ = os.path.join(os.path.dirname(HERE), "fuzz")
CORPUS = os.path.join(FUZZ, "corpus")

SCRIPT = """
import os, sys, fuzz_targets
fn = fuzz_targets.target(sys.argv[1])
for name in sorted(os.listdir(sys.argv[2])):
    print("INPUT", name, flush=True)
    with open(os.path.join(sys.argv[2], name), "rb") as f:
        fn(f.read())
print("DONE")
"""


def _replay(target, folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [FUZZ, os.path.dirname(os.path.abspath(ln.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    env["LORVEX_FUZZ_ORACLE"] = "1"
    proc = subprocess.run([sys.executable, "-c", SCRIPT, target, folder], env=env, capture_output=True, text=True,
                          timeout=600)
    last = [line for line in proc.stdout.splitlines() if line.startswith("INPUT")][-1:]
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE"), (
        f"{last} (exit {proc.returncode}):\n{proc.stderr[-3000:]}")


def _targets(root):
    return sorted(os.listdir(root)) if os.path.isdir(root) else []


@pytest.mark.parametrize("target", _targets(CASES))
def test_fuzz_regressions(target):
    _replay(target, os.path.join(CASES, target))


@pytest.mark.parametrize("target", _targets(CORPUS))
def test_fuzz_corpus_replays(target):
    _replay(target, os.path.join(CORPUS, target))
