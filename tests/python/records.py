"""Byte-level makers of ndarray records for the tests, independent of the reader under test."""

from __future__ import annotations

import struct


def record(dims: tuple[int, ...], values: bytes = b"", ndims: int | None = None) -> bytes:
    """One record as the file holds it: little-endian ndims, dims, then the element bytes."""
    n = len(dims) if ndims is None else ndims
    return struct.pack(f"<i{len(dims)}i", n, *dims) + values


def floats(*v: float) -> bytes:
    return struct.pack(f"<{len(v)}f", *v)


def doubles(*v: float) -> bytes:
    return struct.pack(f"<{len(v)}d", *v)


def ints(*v: int) -> bytes:
    return struct.pack(f"<{len(v)}i", *v)
