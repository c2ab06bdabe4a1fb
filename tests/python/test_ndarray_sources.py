"""test_scripts/ndarray.py on streams, pipes and memory maps; doubles; records as written."""

from __future__ import annotations

import contextlib
import io
import os
import struct
import subprocess
import sys
import threading
import tracemalloc
from pathlib import Path
from typing import BinaryIO, Callable, Iterator

import numpy as np
import pytest

from ndarray import (
    NdarrayFormatError,
    iter_records,
    load_ndarray,
    load_ndarrays,
    main,
    read_records,
    scan_ndarrays,
)
from records import record, floats, doubles

MiB = 1 << 20


@contextlib.contextmanager
def pipe_with(content: bytes, zeros: int = 0) -> Iterator[BinaryIO]:
    """A pipe's reading end; another thread writes content, then zeros, then closes it."""
    r, w = os.pipe()
    # Made here, before a test starts tracing memory: the writer thread itself
    # allocates nothing that a peak measured meanwhile would count.
    block = memoryview(bytes(min(zeros, MiB)))

    def feed() -> None:
        with os.fdopen(w, "wb") as out:
            try:
                out.write(content)
                left = zeros
                while left > 0:
                    out.write(block[:left])
                    left -= len(block)
            except BrokenPipeError:
                pass

    t = threading.Thread(target=feed)
    t.start()
    f = os.fdopen(r, "rb")
    try:
        yield f
    finally:
        # Drain what the reader left, so that the writer always finishes.
        while f.read(MiB):
            pass
        f.close()
        t.join()


def peak_bytes(run: Callable[[], object]) -> int:
    tracemalloc.start()
    try:
        run()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# Three records of different kinds: data, a negative dimension, a count below 0.
MIXED = record((2, 3), floats(*range(6))) + record((4, -2)) + record((), ndims=-5) + record((1,), floats(7.5))


def same(a: list[np.ndarray], b: list[np.ndarray]) -> None:
    assert [x.shape for x in a] == [y.shape for y in b]
    for x, y in zip(a, b):
        assert x.dtype == y.dtype
        np.testing.assert_array_equal(x, y)


class TestDoubles:
    def test_float64_records_in_fortran_order(self, write: Callable[[bytes], Path]) -> None:
        v = [0.1, -2.5, 1e300, 5e-324, -0.0, 1 / 3]
        a = load_ndarray(write(record((3, 2), doubles(*v))), np.float64)
        assert a.dtype == np.float64
        assert a.shape == (3, 2)
        assert [a[i, j] for j in range(2) for i in range(3)] == v

    def test_the_cpp_writers_doubles_bit_for_bit(self, write_sample: Callable[[str], Path]) -> None:
        flat = (np.arange(15) - 6.5) / 3.0
        flat.view(np.uint64)[:5] = [1 << 63, 0x7FF0000000000000, 0x7FF8000000012345, 1, 0x7FEFFFFFFFFFFFFF]
        a = load_ndarray(write_sample("double"), np.float64)
        assert a.shape == (3, 5)
        want = flat.reshape((3, 5), order="F")
        bits = [np.ascontiguousarray(x).view(np.uint64) for x in (a, want)]
        np.testing.assert_array_equal(*bits)


class TestRecordsAsWritten:
    def test_dims_and_count_as_written_beside_the_shape(self, write: Callable[[bytes], Path]) -> None:
        got = read_records(write(MIXED), np.float32)
        assert [(r.ndims, r.dims, r.array.shape) for r in got] == [
            (2, (2, 3), (2, 3)),
            (2, (4, -2), (4, 0)),
            (-5, (), (0,)),
            (1, (1,), (1,)),
        ]
        assert [r.info.offset for r in got] == [0, 36, 48, 52]
        assert got[3].array.tolist() == [7.5]

    def test_the_command_line_shows_them(
        self, write: Callable[[bytes], Path], capsys: pytest.CaptureFixture[str]
    ) -> None:
        assert main([str(write(MIXED)), "--dtype", "float32"]) == 0
        out = capsys.readouterr().out.splitlines()
        assert out[1] == "record 1: shape (4, 0) (dims as written (4, -2))"
        assert out[2] == "record 2: shape (0,) (ndims -5 as written: no dimensions)"

    def test_four_trailing_zero_bytes_are_the_writers_shapeless_record(
        self, write_sample: Callable[[str], Path]
    ) -> None:
        # The writer ends the file with the 4-byte count of a shape without
        # dimensions: both readers take it as the record it is.
        path = write_sample("shapeless_last")
        assert path.read_bytes()[-4:] == b"\0\0\0\0"
        infos = scan_ndarrays(path, np.float32)
        assert [(i.offset, i.ndims, i.empty) for i in infos] == [(0, 1, False), (16, 0, True)]
        assert [a.shape for a in load_ndarrays(path, np.float32)] == [(2,), (0,)]
        refusal = r"holds 2 records, not one; .*empty records of 4 bytes: record 1 at byte 16 \(ndims 0\)"
        with pytest.raises(NdarrayFormatError, match=refusal):
            load_ndarray(path, np.float32)


class TestFileObjects:
    def test_a_binary_stream_from_its_position_to_the_end(self, write: Callable[[bytes], Path]) -> None:
        prefix = b"some other header\n"
        path = write(prefix + MIXED)
        with open(path, "rb") as f:
            f.seek(len(prefix))
            got = read_records(f, np.float32)
            assert f.tell() == len(prefix) + len(MIXED)
        assert [r.info.offset for r in got] == [len(prefix) + k for k in (0, 36, 48, 52)]
        same([r.array for r in got], load_ndarrays(write(MIXED, "b.bin"), np.float32))

    def test_iteration_leaves_the_stream_after_the_record_read(self) -> None:
        f = io.BytesIO(MIXED + b"not a record")
        it = iter_records(f, np.float32)
        first = next(it)
        assert first.dims == (2, 3)
        assert f.tell() == 36
        assert f.read(12) == record((4, -2))

    def test_only_binary_streams_and_paths(self, write: Callable[[bytes], Path]) -> None:
        with open(write(MIXED), "r", encoding="latin-1") as text:
            with pytest.raises(TypeError, match="a binary stream is needed"):
                load_ndarrays(text, np.float32)
        with pytest.raises(TypeError, match="a path or a binary file object, not int"):
            load_ndarrays(3, np.float32)  # type: ignore[arg-type]


class TestPipes:
    @pytest.mark.parametrize("content", [MIXED, b""], ids=["records", "no byte"])
    def test_a_pipe_reads_as_the_file(self, write: Callable[[bytes], Path], content: bytes) -> None:
        with pipe_with(content) as f:
            got = load_ndarrays(f, np.float32)
        same(got, load_ndarrays(write(content), np.float32))

    def test_a_named_pipe_by_its_path(self, tmp_path: Path) -> None:
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        t = threading.Thread(target=lambda: fifo.write_bytes(record((2,), floats(1, 2))))
        t.start()
        try:
            a = load_ndarray(fifo, np.float32)
        finally:
            t.join()
        assert a.tolist() == [1, 2]

    def test_dev_stdin_on_the_command_line(self) -> None:
        scripts = Path(__file__).resolve().parents[2] / "test_scripts"
        done = subprocess.run(
            [sys.executable, str(scripts / "ndarray.py"), "/dev/stdin", "--dtype", "float32"],
            input=MIXED,
            capture_output=True,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        lines = done.stdout.decode().splitlines()
        assert len(lines) == 4
        assert lines[0].startswith("record 0: shape (2, 3), min 0.0, max 5.0")

    def test_a_dash_on_the_command_line_is_standard_input(self) -> None:
        scripts = Path(__file__).resolve().parents[2] / "test_scripts"
        run = lambda *args, data: subprocess.run(  # noqa: E731
            [sys.executable, str(scripts / "ndarray.py"), *args], input=data, capture_output=True, timeout=60
        )
        done = run("-", "--dtype", "float32", data=MIXED)
        assert done.returncode == 0, done.stderr
        assert done.stdout.decode().splitlines()[0].startswith("record 0: shape (2, 3), min 0.0, max 5.0")
        done = run("-", "--dtype", "float32", data=struct.pack(">ii", 1, 2) + struct.pack(">2f", 1, 2))
        assert done.returncode == 1
        assert "<stdin>: record 0 at byte 0" in done.stderr.decode()
        assert "likely byte-swapped" in done.stderr.decode()
        done = run("-", "--dtype", "float32", "--npy", data=MIXED)
        assert done.returncode == 2
        assert "--npy writes each record next to its file: name a file, not -" in done.stderr.decode()

    @pytest.mark.parametrize(
        "content, message",
        [
            (b"\2\0", "record 0 at byte 0: truncated header: 2 bytes"),
            (record((1,), floats(1)) + b"\1\2", "record 1 at byte 12: trailing garbage: 2 bytes"),
            (record((3,), ndims=2), "truncated header: 2 dimensions need 8 bytes, 4 follow"),
            (record((2, 3), floats(*range(5))), "truncated data: shape 2 x 3 needs 24 bytes, 20 follow"),
        ],
        ids=["short count", "garbage", "short dims", "short data"],
    )
    def test_damage_is_told_as_from_a_file(self, write: Callable[[bytes], Path], content: bytes, message: str) -> None:
        with pytest.raises(NdarrayFormatError) as from_file:
            load_ndarrays(write(content), np.float32)
        with pipe_with(content) as f, pytest.raises(NdarrayFormatError) as from_pipe:
            load_ndarrays(f, np.float32)
        assert message in str(from_pipe.value)
        assert str(from_pipe.value).split(": ", 1)[1] == str(from_file.value).split(": ", 1)[1]

    @pytest.mark.parametrize(
        "header, zeros, message",
        [
            (record((0x7FFFFFFF,)), 2 * MiB, "shape 2147483647 needs 8589934588 bytes, 2097152 follow"),
            (struct.pack("<i", 0x7FFFFFFF), 3 * MiB, "2147483647 dimensions need 8589934588 bytes, 3145728 follow"),
        ],
        ids=["absurd dimension", "absurd count"],
    )
    def test_memory_follows_what_arrives_not_what_is_announced(
        self, write: Callable[[bytes], Path], header: bytes, zeros: int, message: str
    ) -> None:
        def load(source: object) -> None:
            with pytest.raises(NdarrayFormatError, match=message):
                load_ndarrays(source, np.float32)  # type: ignore[arg-type]

        with pipe_with(header, zeros) as f:
            assert peak_bytes(lambda: load(f)) < 3 * zeros + MiB
        # Where the size is known nothing is read at all.
        path = write(header + bytes(zeros))
        assert peak_bytes(lambda: load(path)) < MiB


class TestMemoryMap:
    @pytest.mark.parametrize("dtype, pack", [(np.float32, floats), (np.float64, doubles), (np.int32, None)])
    def test_a_map_at_each_records_offset_in_fortran_order(
        self, write: Callable[[bytes], Path], dtype: type, pack: Callable[..., bytes] | None
    ) -> None:
        values = list(range(-6, 6))
        body = pack(*values) if pack else struct.pack("<12i", *values)
        content = record((2,), body[: 2 * np.dtype(dtype).itemsize]) + record((0, 4)) + record((3, 4), body)
        path = write(content)
        got = load_ndarrays(path, dtype, mmap=True)
        read = load_ndarrays(path, dtype)
        same(got, read)
        third = got[2]
        assert isinstance(third, np.memmap)
        # Data of the third record: after 8 + 2 elements, 12 bytes, then its own 12-byte header.
        assert third.offset == 8 + 2 * np.dtype(dtype).itemsize + 12 + 12
        assert third.flags.f_contiguous and not third.flags.writeable
        assert third[1, 2] == values[1 + 3 * 2]
        assert not isinstance(got[1], np.memmap) and got[1].shape == (0, 4)

    def test_a_large_record_is_not_read(self, write: Callable[[bytes], Path]) -> None:
        path = write(record((1024, 4096)) + bytes(16 * MiB))
        assert peak_bytes(lambda: load_ndarray(path, np.float32)) >= 16 * MiB
        assert peak_bytes(lambda: load_ndarray(path, np.float32, mmap=True)) < MiB

    def test_from_an_open_file_past_its_start(self, write: Callable[[bytes], Path]) -> None:
        path = write(b"\xee" * 5 + MIXED)
        with open(path, "rb") as f:
            f.seek(5)
            got = read_records(f, np.float32, mmap=True)
            assert f.tell() == 5 + len(MIXED)
        assert got[0].array.offset == 5 + 12
        assert got[0].array[1, 2] == 5
        assert got[3].array.tolist() == [7.5]

    def test_only_from_a_file(self) -> None:
        with pytest.raises(ValueError, match="mmap=True needs a file that can seek"):
            load_ndarrays(io.BytesIO(MIXED), np.float32, mmap=True)
        with pipe_with(MIXED) as f, pytest.raises(ValueError, match="mmap=True needs a file that can seek"):
            load_ndarrays(f, np.float32, mmap=True)
