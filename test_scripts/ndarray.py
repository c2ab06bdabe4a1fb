"""Reader for the library's ndarray files, with conversion to ``.npy``.

An ndarray file holds one or more records, back to back, each::

    int32 ndims
    int32 dims[ndims]              only when ndims > 0
    element data[d0 * d1 * ...]    only when ndims > 0 and the product is not 0

all little-endian, with no type code: the caller names the element type
(``float32`` for the writer's ``float``, ``int32`` for its ``int``).

Axis order: the file keeps the elements as they lay in memory, and the
library stores multi-index data column-major (its matrices keep element
(i, j) at ``i + N*j``), so the first dimension varies fastest: element
``(i0, i1, ..., ik)`` of a record with dimensions ``d0, d1, ..., dk`` is
flat element ``i0 + d0*(i1 + d1*(... + d(k-1)*ik))``. The reader returns an
array of NumPy shape ``(d0, d1, ..., dk)`` in Fortran order, so ``a[i0, i1,
..., ik]`` is that element; ``a.T`` is the same data as a C-ordered array
with the axes reversed.

A record with ``ndims == 0`` carries no element (the writer drops the single
element of a shape without dimensions) and reads as an empty 1-D array. A
dimension of 0 or below makes the product 0: the record has no data and
reads as an empty array with that axis of length 0. Damaged files raise
:class:`NdarrayFormatError`; nothing larger than the file can hold is ever
allocated.
"""

from __future__ import annotations

import argparse
import os
import struct
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Sequence, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, "os.PathLike[str]"]

# The writer's two element types, as stored in the file.
_ELEMENT_TYPES = (np.dtype("<f4"), np.dtype("<i4"))


class NdarrayFormatError(ValueError):
    """A file that does not hold well-formed ndarray records."""


@dataclass(frozen=True)
class RecordInfo:
    """Where one record lies in its file and what its header says."""

    offset: int
    dims: tuple[int, ...]
    data_offset: int
    count: int

    @property
    def shape(self) -> tuple[int, ...]:
        """NumPy shape of the record (see the module notes)."""
        if not self.dims:
            return (0,)
        return tuple(max(d, 0) for d in self.dims)


def element_type(dtype: npt.DTypeLike) -> np.dtype:
    """The little-endian file dtype for ``dtype``, which must be float32 or int32."""
    dt = np.dtype(dtype)
    stored = dt.newbyteorder("<")
    if stored not in _ELEMENT_TYPES:
        raise ValueError(f"element type must be float32 or int32 (the writer's float and int), not {dt}")
    return stored


def shape_product(dims: Sequence[int]) -> int:
    """Element count of a record: 0 as soon as one dimension is 0 or below."""
    p = 1
    for d in dims:
        if d <= 0:
            return 0
        p *= d
    return p


def _damaged(path: PathLike, index: int, offset: int, what: str) -> NdarrayFormatError:
    return NdarrayFormatError(f"{os.fspath(path)}: record {index} at byte {offset}: {what}")


def _read_header(f: BinaryIO, size: int, offset: int, index: int, itemsize: int, path: PathLike) -> RecordInfo:
    left = size - offset
    if left < 4:
        if index == 0:
            what = f"truncated header: {left} bytes, a record needs at least 4"
        else:
            what = f"trailing garbage: {left} bytes after the last record, too few for another"
        raise _damaged(path, index, offset, what)
    f.seek(offset)
    (ndims,) = struct.unpack("<i", f.read(4))
    if ndims < 0:
        raise _damaged(path, index, offset, f"negative dimension count {ndims}")
    left -= 4
    if 4 * ndims > left:
        raise _damaged(path, index, offset, f"truncated header: {ndims} dimensions need {4 * ndims} bytes, {left} follow")
    dims = struct.unpack(f"<{ndims}i", f.read(4 * ndims))
    left -= 4 * ndims
    count = shape_product(dims) if ndims > 0 else 0
    if count * itemsize > left:
        shown = " x ".join(str(d) for d in dims)
        raise _damaged(path, index, offset, f"truncated data: shape {shown} needs {count * itemsize} bytes, {left} follow")
    return RecordInfo(offset, tuple(dims), offset + 4 + 4 * ndims, count)


def scan_ndarrays(path: PathLike, dtype: npt.DTypeLike) -> list[RecordInfo]:
    """Checks every record header of the file and returns them in order, reading no data."""
    itemsize = element_type(dtype).itemsize
    records: list[RecordInfo] = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset < size or not records:
            info = _read_header(f, size, offset, len(records), itemsize, path)
            records.append(info)
            offset = info.data_offset + info.count * itemsize
    return records


def _read_record(path: PathLike, info: RecordInfo, index: int, stored: np.dtype) -> np.ndarray:
    with open(path, "rb") as f:
        f.seek(info.data_offset)
        flat = np.fromfile(f, dtype=stored, count=info.count)
    if flat.size != info.count:
        raise _damaged(path, index, info.offset, f"truncated data: {info.count} elements expected, {flat.size} read")
    return flat.astype(stored.newbyteorder("="), copy=False).reshape(info.shape, order="F")


def load_ndarrays(path: PathLike, dtype: npt.DTypeLike) -> list[np.ndarray]:
    """All the records of the file, in order, as arrays of ``dtype`` (float32 or int32)."""
    stored = element_type(dtype)
    return [_read_record(path, info, k, stored) for k, info in enumerate(scan_ndarrays(path, stored))]


def load_ndarray(path: PathLike, dtype: npt.DTypeLike) -> np.ndarray:
    """The one record of a single-record file as an array of ``dtype`` (float32 or int32)."""
    stored = element_type(dtype)
    records = scan_ndarrays(path, stored)
    if len(records) != 1:
        raise NdarrayFormatError(f"{os.fspath(path)}: holds {len(records)} records, not one; use load_ndarrays")
    return _read_record(path, records[0], 0, stored)


def to_npy(path: PathLike, dtype: npt.DTypeLike, out: PathLike | None = None, record: int = 0) -> Path:
    """Writes record ``record`` of the file to a ``.npy`` file and returns its path.

    The default name is the file's with ``.npy`` for a single-record file and
    ``<stem>_<record>.npy`` otherwise. ``numpy.load`` gives back the array
    that :func:`load_ndarrays` reads, with its dtype and shape.
    """
    stored = element_type(dtype)
    records = scan_ndarrays(path, stored)
    if not 0 <= record < len(records):
        raise IndexError(f"{os.fspath(path)}: no record {record}, the file holds {len(records)}")
    src = Path(path)
    if out is None:
        out = src.with_suffix(".npy") if len(records) == 1 else src.with_name(f"{src.stem}_{record}.npy")
    arr = _read_record(path, records[record], record, stored)
    # Through a file object so that np.save keeps the name as given.
    with open(out, "wb") as f:
        np.save(f, arr, allow_pickle=False)
    return Path(out)


def main(argv: Sequence[str] | None = None) -> int:
    """Prints each record's shape and value range; converts records to .npy on request."""
    parser = argparse.ArgumentParser(description="Read an ndarray file written by kylculib3.")
    parser.add_argument("file", type=Path)
    parser.add_argument("--dtype", required=True, choices=["float32", "int32"], help="element type of the file")
    parser.add_argument("--npy", action="store_true", help="write each record next to the file as .npy")
    args = parser.parse_args(argv)
    try:
        records = scan_ndarrays(args.file, args.dtype)
        for k, info in enumerate(records):
            a = _read_record(args.file, info, k, element_type(args.dtype))
            line = f"record {k}: shape {a.shape}"
            if a.size:
                line += f", min {a.min()}, max {a.max()}, mean {a.mean(dtype=np.float64):.6g}"
            if args.npy:
                line += f" -> {to_npy(args.file, args.dtype, record=k)}"
            print(line)
    except (OSError, ValueError) as e:
        print(f"ndarray.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
