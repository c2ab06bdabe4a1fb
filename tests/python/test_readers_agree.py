"""The Python reader and the C++ reader (fread_ndarray) on the same files: both take or both refuse each one."""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

from ndarray import NdarrayFormatError, load_ndarrays
from records import record, floats

GOOD = record((2, 3), floats(*range(6)))

# content, then the number of records both read, or the fault both messages
# name (Python's and C++'s words where they differ).
CASES = [
    ("empty file", b"", 0),
    ("one record", GOOD, 1),
    ("shapeless record", record(()), 1),
    ("two records", GOOD + record((1,), floats(7)), 2),
    ("32 dimensions", record((1,) * 32, floats(5)), 1),
    ("33 dimensions", record((1,) * 33, floats(5)), "no array has 33 dimensions (at most 32)"),
    ("64 dimensions", record((1,) * 64, floats(5)), "no array has 64 dimensions (at most 32)"),
    ("text file", b"KYLCULIB3: Cuda Library Tests.\n", "likely not an ndarray file"),
    ("short count", b"\x02\x00", "truncated header"),
    ("short dims", record((3,), ndims=2), "truncated header"),
    ("short data", record((2, 3), floats(*range(5))), "truncated data"),
    ("garbage after a record", GOOD + b"\x01\x02", ("trailing garbage: 2 bytes", "truncated header")),
]


def python_reads(path: Path) -> int | str:
    try:
        return len(load_ndarrays(path, np.float32))
    except NdarrayFormatError as e:
        return str(e)


def cpp_reads(reader: Path, path: Path) -> tuple[int, str]:
    done = subprocess.run([str(reader), "read", str(path)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


@pytest.mark.parametrize("content, verdict", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_both_readers_agree(
    sample_writer: Path, write: Callable[[bytes], Path], content: bytes, verdict: int | str | tuple[str, str]
) -> None:
    path = write(content)
    py = python_reads(path)
    status, out = cpp_reads(sample_writer, path)
    if isinstance(verdict, int):
        assert py == verdict
        assert (status, out) == (0, f"{path}: {verdict} records\n")
    else:
        py_fault, cpp_fault = verdict if isinstance(verdict, tuple) else (verdict, verdict)
        assert isinstance(py, str) and py.startswith(f"{path}: ") and py_fault in py, py
        assert status == 1
        assert cpp_fault in out and f"{path}: record " in out, out
        assert out.count("\n") == 2, out
