"""Reader for the library's ndarray files, with conversion to ``.npy``.

An ndarray file holds one or more records, back to back, each::

    int32 ndims
    int32 dims[ndims]              only when ndims > 0
    element data[d0 * d1 * ...]    only when ndims > 0 and the product is not 0

all little-endian, with no type code: the caller names the element type
(``float32`` for the writer's ``float``, ``float64`` for its ``double``,
``int32`` for its ``int``). A dtype that names big-endian order (``'>f4'``)
is refused rather than read as if it were little-endian.

Axis order: the file keeps the elements as they lay in memory, and the
library stores multi-index data column-major (its matrices keep element
(i, j) at ``i + N*j``), so the first dimension varies fastest: element
``(i0, i1, ..., ik)`` of a record with dimensions ``d0, d1, ..., dk`` is
flat element ``i0 + d0*(i1 + d1*(... + d(k-1)*ik))``. The reader returns an
array of NumPy shape ``(d0, d1, ..., dk)`` in Fortran order, so ``a[i0, i1,
..., ik]`` is that element; ``a.T`` is the same data as a C-ordered array
with the axes reversed.

A count ``ndims`` of 0 or below is a record of those 4 bytes alone, without
dimensions or data (the writer drops the single element of a shape without
dimensions), and reads as an empty 1-D array; four zero bytes after a record
are therefore one more, empty, record, as the writer made them. A dimension
of 0 or below makes the product 0: the record has no data and reads as an
empty array with that axis of length 0. NumPy shapes cannot be negative, so
:func:`read_records` gives each array beside its :class:`RecordInfo`, which
keeps ``ndims`` and ``dims`` as written.

Sources are paths or binary file objects. A stream that can seek (a file) is
checked against its size before anything is allocated, and ``mmap=True``
maps each record's data from the file instead of reading it. A stream that
cannot (a pipe, ``/dev/stdin``) is read sequentially, and memory grows only
with what actually arrives. A file of 0 bytes holds no record. A record has
at most 32 dimensions, the most NumPy 1.x allows; the C++ reader refuses more
too. Damaged files raise :class:`NdarrayFormatError`.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import struct
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Callable, Iterator, Sequence, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, BinaryIO]

# The writer's element types, as stored in the file.
_ELEMENT_TYPES = (np.dtype("<f4"), np.dtype("<f8"), np.dtype("<i4"))

# The most dimensions a record may have, as in the C++ reader: NumPy 1.x
# makes no array of more. A first count above it is likely no header at all.
_MAX_NDIMS = 32

# Without a known size, a read starts with this many bytes and doubles as
# they arrive: an absurd count on a pipe costs what the pipe delivered.
_FIRST_BLOCK = 1 << 20


class NdarrayFormatError(ValueError):
    """A file that does not hold well-formed ndarray records."""


@dataclass(frozen=True)
class RecordInfo:
    """Where one record lies in its stream and what its header says, as written."""

    offset: int
    dims: tuple[int, ...]
    data_offset: int
    count: int
    ndims: int

    @property
    def shape(self) -> tuple[int, ...]:
        """NumPy shape of the record (see the module notes)."""
        if not self.dims:
            return (0,)
        return tuple(max(d, 0) for d in self.dims)

    @property
    def empty(self) -> bool:
        """A record of its 4-byte count alone (ndims of 0 or below)."""
        return self.ndims <= 0


@dataclass(frozen=True)
class Record:
    """One record's header and its elements."""

    info: RecordInfo
    array: np.ndarray

    @property
    def ndims(self) -> int:
        return self.info.ndims

    @property
    def dims(self) -> tuple[int, ...]:
        return self.info.dims


def element_type(dtype: npt.DTypeLike) -> np.dtype:
    """The little-endian file dtype for ``dtype``: float32, float64 or int32 in little-endian or native order."""
    dt = np.dtype(dtype)
    if dt.byteorder == ">":
        raise ValueError(f"the file is little-endian: element type {dt.str} names big-endian order; use {dt.name}")
    stored = dt.newbyteorder("<")
    if stored not in _ELEMENT_TYPES:
        raise ValueError(
            f"element type must be float32, float64 or int32 (the writer's float, double and int), not {dt}"
        )
    return stored


def shape_product(dims: Sequence[int]) -> int:
    """Element count of a record: 0 as soon as one dimension is 0 or below."""
    p = 1
    for d in dims:
        if d <= 0:
            return 0
        p *= d
    return p


def _name_of(f: object) -> str:
    name = getattr(f, "name", None)
    if isinstance(name, (str, os.PathLike)):
        return os.fspath(name)
    if isinstance(name, int):
        return f"<file descriptor {name}>"
    return "<stream>"


class _Stream:
    """A source opened for reading, with the position and, when it can seek, the size."""

    def __init__(self, source: Source) -> None:
        if isinstance(source, (str, os.PathLike)):
            self.name = os.fspath(source)
            self.f: BinaryIO = open(source, "rb")
            self.owned = True
        elif hasattr(source, "read"):
            self.name = _name_of(source)
            if isinstance(source, io.TextIOBase) or not isinstance(source.read(0), (bytes, bytearray)):
                raise TypeError(f"{self.name}: a binary stream is needed (open it with 'rb'), not a text stream")
            self.f = source
            self.owned = False
        else:
            raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}")
        self.pos, self.end = self._position()

    def _position(self) -> tuple[int, int | None]:
        try:
            if not self.f.seekable():
                return 0, None
            pos = self.f.tell()
            end = self.f.seek(0, io.SEEK_END)
            self.f.seek(pos)
        except (OSError, ValueError):
            return 0, None
        return (pos, end) if end >= pos else (0, None)

    @property
    def seekable(self) -> bool:
        return self.end is not None

    def left(self) -> int | None:
        return None if self.end is None else self.end - self.pos

    def read(self, n: int) -> np.ndarray:
        """Up to n bytes as a uint8 array, fewer only where the stream ends."""
        size = n if self.seekable else min(n, _FIRST_BLOCK)
        buf = np.empty(size, np.uint8)
        have = self._fill(buf, 0)
        while have == size < n:
            size = min(n, 2 * size)
            grown = np.empty(size, np.uint8)
            grown[:have] = buf[:have]
            buf = grown
            have = self._fill(buf, have)
        self.pos += have
        return buf if have == size else buf[:have]

    def skip(self, n: int) -> int:
        """Moves n bytes on, or to the end; returns how far it went."""
        if self.seekable:
            step = min(n, self.end - self.pos)
            self.pos += step
            self.f.seek(self.pos)
            return step
        gone = 0
        block = np.empty(min(n, _FIRST_BLOCK), np.uint8)
        while gone < n:
            part = block[: min(len(block), n - gone)]
            got = self._fill(part, 0)
            gone += got
            if got < len(part):
                break
        self.pos += gone
        return gone

    def _fill(self, buf: np.ndarray, have: int) -> int:
        view = memoryview(buf)
        readinto = getattr(self.f, "readinto", None)
        while have < len(buf):
            if readinto is not None:
                got = readinto(view[have:])
            else:
                chunk = self.f.read(len(buf) - have)
                got = len(chunk)
                view[have : have + got] = chunk
            if not got:
                break
            have += got
        return have

    def close(self) -> None:
        if self.owned:
            self.f.close()


def _damaged(name: str, index: int, offset: int, what: str) -> NdarrayFormatError:
    return NdarrayFormatError(f"{name}: record {index} at byte {offset}: {what}")


def _count_hint(index: int, ndims: int) -> str:
    """Why the first record's count is absurd, where the bytes tell: a big-endian file, or no ndarray file."""
    if index != 0 or ndims <= _MAX_NDIMS:
        return ""
    (swapped,) = struct.unpack(">i", struct.pack("<i", ndims))
    if 1 <= swapped <= _MAX_NDIMS:
        return (
            f"; read in big-endian order the count is {swapped}: the file is likely byte-swapped (written on a"
            " big-endian machine), and this reader takes the little-endian files the library writes"
        )
    return f"; no array has {ndims} dimensions: this is likely not an ndarray file"


def _read_header(s: _Stream, index: int, itemsize: int) -> RecordInfo | None:
    """The next record's header, None at a clean end (a file of 0 bytes holds no record)."""
    offset = s.pos
    left = s.left()
    if left is None or left >= 4:
        head = s.read(4)
        left = len(head)
    if left < 4:
        if left == 0:
            return None
        if index == 0:
            what = f"truncated header: {left} bytes, a record needs at least 4"
        else:
            what = f"trailing garbage: {left} bytes after the last record, too few for another"
        raise _damaged(s.name, index, offset, what)
    (ndims,) = struct.unpack("<i", head.tobytes())
    if ndims <= 0:
        return RecordInfo(offset, (), offset + 4, 0, ndims)
    need = 4 * ndims
    known = s.left()
    if known is not None and need > known:
        raise _damaged(
            s.name,
            index,
            offset,
            f"truncated header: {ndims} dimensions need {need} bytes, {known} follow" + _count_hint(index, ndims),
        )
    raw = s.read(need)
    if len(raw) < need:
        raise _damaged(
            s.name,
            index,
            offset,
            f"truncated header: {ndims} dimensions need {need} bytes, {len(raw)} follow" + _count_hint(index, ndims),
        )
    if ndims > _MAX_NDIMS:
        note = ": this is likely not an ndarray file" if index == 0 else ""
        raise _damaged(s.name, index, offset, f"no array has {ndims} dimensions (at most {_MAX_NDIMS}){note}")
    dims = tuple(int(d) for d in raw.view("<i4"))
    count = shape_product(dims)
    known = s.left()
    if known is not None and count * itemsize > known:
        raise _truncated_data(s.name, index, offset, dims, count * itemsize, known)
    return RecordInfo(offset, dims, offset + 4 + need, count, ndims)


def _truncated_data(name: str, index: int, offset: int, dims: tuple[int, ...], need: int, got: int) -> Exception:
    shown = " x ".join(str(d) for d in dims)
    return _damaged(name, index, offset, f"truncated data: shape {shown} needs {need} bytes, {got} follow")


def _read_data(s: _Stream, info: RecordInfo, index: int, stored: np.dtype, mmap: bool) -> np.ndarray:
    native = stored.newbyteorder("=")
    nbytes = info.count * stored.itemsize
    if info.count == 0:
        return np.empty(info.shape, dtype=native, order="F")
    if mmap:
        # np.memmap moves the stream to its end; the records go on from here.
        a = np.memmap(s.f, dtype=stored, mode="r", offset=info.data_offset, shape=info.shape, order="F")
        s.skip(nbytes)
        return a
    raw = s.read(nbytes)
    if len(raw) < nbytes:
        raise _truncated_data(s.name, index, info.offset, info.dims, nbytes, len(raw))
    return raw.view(stored).astype(native, copy=False).reshape(info.shape, order="F")


def _check_mappable(s: _Stream) -> None:
    try:
        s.f.fileno()
        ok = s.seekable
    except (OSError, ValueError, AttributeError):
        ok = False
    if not ok:
        raise ValueError(f"{s.name}: mmap=True needs a file that can seek; read this stream with mmap=False")


def _walk(source: Source, dtype: npt.DTypeLike, want: Callable[[int], bool], mmap: bool) -> Iterator[Record]:
    """Every record in order; the data of those that want(index) selects, the others skipped (an empty array)."""
    # A wrong dtype or source fails at the call, not at the first record.
    stored = element_type(dtype)
    if not isinstance(source, (str, os.PathLike)) and not hasattr(source, "read"):
        raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}")
    return _records(source, stored, want, mmap)


def _records(source: Source, stored: np.dtype, want: Callable[[int], bool], mmap: bool) -> Iterator[Record]:
    s = _Stream(source)
    try:
        if mmap:
            _check_mappable(s)
        index = 0
        while True:
            info = _read_header(s, index, stored.itemsize)
            if info is None:
                return
            if want(index):
                array = _read_data(s, info, index, stored, mmap)
            else:
                nbytes = info.count * stored.itemsize
                got = s.skip(nbytes)
                if got < nbytes:
                    raise _truncated_data(s.name, index, info.offset, info.dims, nbytes, got)
                array = np.empty(0, dtype=stored.newbyteorder("="))
            yield Record(info, array)
            index += 1
    finally:
        s.close()


def iter_records(source: Source, dtype: npt.DTypeLike, *, mmap: bool = False) -> Iterator[Record]:
    """The records of a path or binary stream one by one, each with its header as written.

    A stream given as a file object is read from its position and left just
    after the last record read; offsets count from the stream's start where
    it can seek, from its first byte read otherwise. With ``mmap=True``
    each record with data is a read-only ``numpy.memmap`` of the file, in
    Fortran order at the record's data offset; records without data are
    plain empty arrays. Raises ``ValueError`` if the source cannot be mapped.
    """
    return _walk(source, dtype, lambda _: True, mmap)


def read_records(source: Source, dtype: npt.DTypeLike, *, mmap: bool = False) -> list[Record]:
    """All the records, each with its header as written (see :func:`iter_records`)."""
    return list(iter_records(source, dtype, mmap=mmap))


def scan_ndarrays(source: Source, dtype: npt.DTypeLike) -> list[RecordInfo]:
    """Checks every record header of the file and returns them in order, reading no data where it can seek."""
    return [r.info for r in _walk(source, dtype, lambda _: False, False)]


def load_ndarrays(source: Source, dtype: npt.DTypeLike, *, mmap: bool = False) -> list[np.ndarray]:
    """All the records of the file, in order, as arrays of ``dtype`` (float32, float64 or int32)."""
    return [r.array for r in iter_records(source, dtype, mmap=mmap)]


def _one_record(source: Source, dtype: npt.DTypeLike, mmap: bool) -> np.ndarray:
    """The data of record 0, after checking that it is the only record."""
    chosen = None
    n = 0
    empty: list[str] = []
    for r in _walk(source, dtype, lambda k: k == 0, mmap):
        if n == 0:
            chosen = r.array
        if r.info.empty:
            empty.append(f"record {n} at byte {r.info.offset} (ndims {r.info.ndims})")
        n += 1
    if n != 1:
        note = f"; empty records of 4 bytes: {', '.join(empty)}" if empty else ""
        name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else _name_of(source)
        raise NdarrayFormatError(f"{name}: holds {n} records, not one; use load_ndarrays{note}")
    return chosen  # type: ignore[return-value]


def load_ndarray(source: Source, dtype: npt.DTypeLike, *, mmap: bool = False) -> np.ndarray:
    """The one record of a single-record file as an array of ``dtype`` (float32, float64 or int32)."""
    return _one_record(source, dtype, mmap)


def to_npy(path: PathLike, dtype: npt.DTypeLike, out: PathLike | None = None, record: int = 0) -> Path:
    """Writes record ``record`` of the file to a ``.npy`` file and returns its path.

    The default name is the file's with ``.npy`` for a single-record file and
    ``<stem>_<record>.npy`` otherwise. ``numpy.load`` gives back the array
    that :func:`load_ndarrays` reads, with its dtype and shape.
    """
    chosen = None
    n = 0
    for r in _walk(path, dtype, lambda k: k == record, False):
        if n == record:
            chosen = r
        n += 1
    if chosen is None:
        raise IndexError(f"{os.fspath(path)}: no record {record}, the file holds {n}")
    src = Path(path)
    if out is None:
        out = src.with_suffix(".npy") if n == 1 else src.with_name(f"{src.stem}_{record}.npy")
    _replace_with(Path(out), lambda f: np.save(f, chosen.array, allow_pickle=False))
    return Path(out)


def _replace_with(out: Path, write: Callable[[BinaryIO], object]) -> None:
    """Writes a temporary file beside out and renames it over out once complete.

    A run that fails or is stopped half-way leaves an earlier ``out`` whole.
    The file object keeps np.save from adding ``.npy`` to the name.
    """
    for k in range(100):
        temp = out.with_name(f"{out.name}.{os.getpid()}{'' if k == 0 else f'-{k}'}.tmp")
        try:
            # 0o666 with the umask applied, as open() would create it.
            fd = os.open(temp, os.O_CREAT | os.O_EXCL | os.O_WRONLY | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(f"{out}: no free temporary name beside it")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(temp, out)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def _describe(info: RecordInfo, a: np.ndarray) -> str:
    line = f"shape {a.shape}"
    if info.empty:
        line += f" (ndims {info.ndims} as written: no dimensions)"
    elif info.shape != info.dims:
        line += f" (dims as written {info.dims})"
    if a.size:
        line += f", min {a.min()}, max {a.max()}, mean {a.mean(dtype=np.float64):.6g}"
    return line


def main(argv: Sequence[str] | None = None) -> int:
    """Prints each record's shape and value range; converts records to .npy on request."""
    parser = argparse.ArgumentParser(description="Read an ndarray file written by kylculib3.")
    parser.add_argument("file", help="the file, or - for standard input; a pipe is read once, in order")
    parser.add_argument(
        "--dtype", required=True, choices=["float32", "float64", "int32"], help="element type of the file"
    )
    parser.add_argument("--npy", action="store_true", help="write each record next to the file as .npy")
    args = parser.parse_args(argv)
    stdin = args.file == "-"
    if stdin and args.npy:
        parser.error("--npy writes each record next to its file: name a file, not -")
    source: Source = sys.stdin.buffer if stdin else Path(args.file)
    try:
        if args.npy:
            # The names depend on the number of records: headers first.
            for k, info in enumerate(scan_ndarrays(source, args.dtype)):
                out = to_npy(source, args.dtype, record=k)  # type: ignore[arg-type]
                print(f"record {k}: {_describe(info, np.load(out, mmap_mode='r'))} -> {out}")
        else:
            for k, r in enumerate(iter_records(source, args.dtype)):
                print(f"record {k}: {_describe(r.info, r.array)}")
    except (OSError, ValueError) as e:
        print(f"ndarray.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
