"""What an installed wheel gives its users: one exported symbol, type stubs that
match the module, and the package metadata.

The stub and metadata tests need the installed layout (the module in
site-packages with lorvex_native-stubs beside it); against a build tree on
PYTHONPATH they skip and say so.
"""
import importlib.metadata
import pathlib
import shutil
import site
import subprocess
import sys

import pytest

import lorvex_native as ln

MODULE = pathlib.Path(ln.__file__).resolve()
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "code_search.py"
STUBS = MODULE.parent / "lorvex_native-stubs" / "__init__.pyi"


def _site_dirs():
    dirs = list(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        dirs.append(site.getusersitepackages())
    return {pathlib.Path(d).resolve() for d in dirs}


def _not_installed_reason():
    if MODULE.parent not in _site_dirs():
        return f"lorvex_native is imported from {MODULE.parent}, not from site-packages (a build tree on PYTHONPATH)"
    if not STUBS.is_file():
        return f"no lorvex_native-stubs package beside {MODULE.name}"
    return None


installed = pytest.mark.skipif(_not_installed_reason() is not None, reason=str(_not_installed_reason()))


def _run(args, cwd):
    proc = subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    if MODULE.read_bytes()[:4] != b"\x7fELF":
        pytest.skip("the module is not an ELF shared object")
    out = subprocess.run([nm, "-D", "--defined-only", str(MODULE)], capture_output=True, text=True, check=True).stdout
    undefined = subprocess.run([nm, "-D", "--undefined-only", str(MODULE)], capture_output=True, text=True,
                               check=True).stdout
    if "__asan_" in undefined or "__ubsan_" in undefined:
        pytest.skip("a sanitizer build defines the sanitizers' hooks as well")
    defined = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert defined == ["PyInit_lorvex_native"]


@installed
def test_stubtest_finds_the_stubs_and_agrees_with_the_module(tmp_path):
    code, out = _run(["-m", "mypy.stubtest", "lorvex_native"], tmp_path)
    assert code == 0, out
    assert "Success" in out, out


@installed
def test_example_type_checks_strictly_against_the_installed_stubs(tmp_path):
    code, out = _run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE)], tmp_path)
    assert code == 0, out


@installed
def test_metadata_names_version_licence_and_python():
    meta = importlib.metadata.metadata("lorvex_native")
    assert importlib.metadata.version("lorvex_native") == meta["Version"]
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.10"
    files = [str(f) for f in importlib.metadata.files("lorvex_native") or []]
    assert any(f.endswith("licenses/LICENSE") for f in files), files
    assert any(f == "lorvex_native-stubs/__init__.pyi" for f in files), files
