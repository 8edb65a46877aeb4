"""Plain Python versions of the module's functions, one file per subsystem.

The tests compare the module against them, the benchmarks time them as the
pure-Python way of doing the same work, and the fuzz targets use them as
oracles. Each is written for clarity, in the same order of floating-point
operations as the module where a score is compared bit for bit.

Tests import them as ``models.<name>`` (pytest puts tests/ on sys.path);
scripts outside tests/ put tests/ on sys.path first.
"""
