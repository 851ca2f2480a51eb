"""Benchmark data sets: preparation (prepare.py) and reading (vecs.py)."""
