"""Tests of test_scripts/ndarray.py on hand-built files and on files the C++ writer produced."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import BinaryIO, Callable

import numpy as np
import pytest

import ndarray
from ndarray import NdarrayFormatError, load_ndarray, load_ndarrays, main, to_npy
from records import record, floats, ints


# The expected contents of the C++ sample files, computed from the same
# formulas as tests/python/write_ndarray_sample.cpp.
def sample_floats() -> np.ndarray:
    v = ((np.arange(15) - 6.5) * 0.25).astype(np.float32)
    v.view(np.uint32)[:5] = [0x80000000, 0x7F800000, 0x7FC12345, 0x00000001, 0x7F7FFFFF]
    return v


def sample_ints() -> np.ndarray:
    v = ((np.arange(15) - 7) * 100003).astype(np.int32)
    v[:3] = [np.iinfo(np.int32).min, np.iinfo(np.int32).max, -1]
    return v


def counting(r: int, n: int) -> np.ndarray:
    return (1000 * r + np.arange(n)).astype(np.float32)


def bits(a: np.ndarray) -> np.ndarray:
    """Raw 32-bit words, so that NaN payloads and -0.0 compare exactly."""
    return np.ascontiguousarray(a).view(np.uint32)


class TestLayout:
    def test_first_dimension_varies_fastest(self, write: Callable[[bytes], Path]) -> None:
        a = load_ndarray(write(record((2, 3), floats(0, 1, 2, 3, 4, 5))), np.float32)
        assert a.shape == (2, 3)
        assert a.dtype == np.float32
        for i in range(2):
            for j in range(3):
                assert a[i, j] == i + 2 * j

    @pytest.mark.parametrize(
        "content, shape",
        [
            (record((3, 0, 2)), (3, 0, 2)),
            (record((4, -2)), (4, 0)),
            (record(()), (0,)),
        ],
        ids=["zero dimension", "negative dimension", "no dimensions"],
    )
    def test_records_without_data(self, write: Callable[[bytes], Path], content: bytes, shape: tuple[int, ...]) -> None:
        a = load_ndarray(write(content), np.int32)
        assert a.shape == shape
        assert a.size == 0

    def test_records_follow_each_other(self, write: Callable[[bytes], Path]) -> None:
        content = record((2,), ints(7, -8)) + record(()) + record((0, 5)) + record((1, 1), ints(9))
        got = load_ndarrays(write(content), np.int32)
        assert [a.shape for a in got] == [(2,), (0,), (0, 5), (1, 1)]
        assert got[0].tolist() == [7, -8]
        assert got[3].tolist() == [[9]]

    def test_little_endian_and_native_dtypes_read_alike(self, write: Callable[[bytes], Path]) -> None:
        p = write(record((2, 2), floats(1.5, -2.0, 3.25, 1e-3)))
        np.testing.assert_array_equal(load_ndarray(p, "<f4"), load_ndarray(p, np.float32))

    @pytest.mark.parametrize("dtype", [">f4", ">f8", ">i4"])
    def test_a_big_endian_dtype_is_refused(self, write: Callable[[bytes], Path], dtype: str) -> None:
        with pytest.raises(ValueError, match=f"little-endian: element type {dtype} names big-endian order"):
            load_ndarray(write(record((1,), floats(1.0, 2.0))), dtype)

    @pytest.mark.parametrize("dtype", [np.int64, np.uint8, np.float16, "complex64", "<u4"])
    def test_only_the_writers_element_types(self, write: Callable[[bytes], Path], dtype: object) -> None:
        with pytest.raises(ValueError, match="float32, float64 or int32"):
            load_ndarray(write(record((1,), floats(1.0))), dtype)


GOOD = record((2, 3), floats(*range(6)))  # 36 bytes


@pytest.mark.parametrize(
    "content, message",
    [
        (b"\x02\x00", "record 0 at byte 0: truncated header: 2 bytes"),
        (record((3,), ndims=2), "truncated header: 2 dimensions need 8 bytes, 4 follow"),
        (struct.pack("<i", 0x7FFFFFFF), "truncated header: 2147483647 dimensions"),
        (record((1,), ndims=-1), "record 1 at byte 4: truncated header: 1 dimensions need 4 bytes, 0 follow"),
        (record((2, 3), floats(*range(5))), "truncated data: shape 2 x 3 needs 24 bytes, 20 follow"),
        (record((1 << 30, 1 << 30, 1 << 30), floats(1, 2)), "truncated data: shape 1073741824 x 1073741824 x 1073741824"),
        (GOOD + b"\x01\x02\x03", "record 1 at byte 36: trailing garbage: 3 bytes"),
        (GOOD + b"\xff" * 6, "record 2 at byte 40: trailing garbage: 2 bytes"),
        (GOOD + struct.pack("<ii", 1, 1000), "record 1 at byte 36: truncated data: shape 1000 needs 4000 bytes, 0 follow"),
    ],
    ids=[
        "short count",
        "short dims",
        "absurd ndims",
        "dims after a negative ndims",
        "short data",
        "absurd dims",
        "short garbage",
        "garbage after an empty record",
        "garbage dims",
    ],
)
@pytest.mark.parametrize("loader", [load_ndarray, load_ndarrays])
def test_damaged_files(write: Callable[[bytes], Path], loader: Callable, content: bytes, message: str) -> None:
    p = write(content)
    with pytest.raises(NdarrayFormatError) as e:
        loader(p, np.float32)
    text = str(e.value)
    assert message in text
    assert text.startswith(str(p))
    assert "\n" not in text


@pytest.mark.parametrize(
    "content, hint",
    [
        (struct.pack(">iii", 2, 2, 3) + struct.pack(">6f", *range(6)), "read in big-endian order the count is 2: the file is likely byte-swapped"),
        (struct.pack(">ii", 1, 4) + struct.pack(">4f", *range(4)), "read in big-endian order the count is 1: the file is likely byte-swapped"),
        (b"KYLCULIB3: Cuda Library Tests.\n", "no array has 1129077067 dimensions: this is likely not an ndarray file"),
        (b"\x89PNG\r\n\x1a\n" + bytes(100), "this is likely not an ndarray file"),
        (struct.pack("<i", 0x7FFFFFFF), "no array has 2147483647 dimensions: this is likely not an ndarray file"),
    ],
    ids=["big-endian 2-D", "big-endian 1-D", "text", "png", "absurd count"],
)
def test_the_likely_cause_of_an_absurd_first_count(
    write: Callable[[bytes], Path], content: bytes, hint: str, capsys: pytest.CaptureFixture[str]
) -> None:
    p = write(content)
    with pytest.raises(NdarrayFormatError, match="record 0 at byte 0: truncated header") as e:
        load_ndarrays(p, np.float32)
    assert hint in str(e.value)
    assert main([str(p), "--dtype", "float32"]) == 1
    assert hint in capsys.readouterr().err


@pytest.mark.parametrize(
    "content",
    [
        record((3,), ndims=2),
        record((2, 3), floats(*range(5))),
        record((1,), floats(1)) + struct.pack("<i", 0x02000000),
    ],
    ids=["short dims", "short data", "a later record"],
)
def test_plain_damage_gets_no_guess(write: Callable[[bytes], Path], content: bytes) -> None:
    with pytest.raises(NdarrayFormatError) as e:
        load_ndarrays(write(content), np.float32)
    assert "likely" not in str(e.value)


@pytest.mark.parametrize("content, n", [(GOOD + GOOD, 2), (b"", 0)], ids=["two records", "empty file"])
def test_load_ndarray_refuses_a_file_not_of_one_record(write: Callable[[bytes], Path], content: bytes, n: int) -> None:
    with pytest.raises(NdarrayFormatError, match=f"holds {n} records"):
        load_ndarray(write(content), np.float32)


class TestToNpy:
    def test_default_names_and_record_choice(self, write: Callable[[bytes], Path], tmp_path: Path) -> None:
        one = write(GOOD, "one.bin")
        assert to_npy(one, np.float32) == tmp_path / "one.npy"
        two = write(GOOD + record((1, 2), floats(8, 9)), "two.bin")
        out = to_npy(two, np.float32, record=1)
        assert out == tmp_path / "two_1.npy"
        np.testing.assert_array_equal(np.load(out), [[8, 9]])

    def test_keeps_the_name_given(self, write: Callable[[bytes], Path], tmp_path: Path) -> None:
        out = to_npy(write(GOOD), np.float32, out=tmp_path / "x.data")
        assert out == tmp_path / "x.data"
        assert np.load(out).shape == (2, 3)

    @pytest.mark.parametrize("stop", [KeyboardInterrupt, OSError])
    def test_a_stopped_write_leaves_the_earlier_npy_whole(
        self, write: Callable[[bytes], Path], tmp_path: Path, monkeypatch: pytest.MonkeyPatch, stop: type
    ) -> None:
        src = write(GOOD)
        earlier = to_npy(src, np.float32).read_bytes()

        def half_save(f: BinaryIO, *args: object, **kwargs: object) -> None:
            f.write(b"\x93NUMPY" + bytes(121))
            raise stop("stopped")

        monkeypatch.setattr(ndarray.np, "save", half_save)
        with pytest.raises(stop):
            to_npy(write(record((1,), floats(9))), np.float32)
        assert (tmp_path / "a.npy").read_bytes() == earlier
        assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin", "a.npy"]

    def test_record_out_of_range(self, write: Callable[[bytes], Path]) -> None:
        with pytest.raises(IndexError, match="no record 1, the file holds 1"):
            to_npy(write(GOOD), np.float32, record=1)


class TestCppWriter:
    @pytest.mark.parametrize(
        "kind, dtype, flat", [("float", np.float32, sample_floats()), ("int", np.int32, sample_ints())]
    )
    def test_round_trip_through_npy_is_exact(
        self, write_sample: Callable[[str], Path], kind: str, dtype: type, flat: np.ndarray
    ) -> None:
        path = write_sample(kind)
        a = load_ndarray(path, dtype)
        assert a.shape == (3, 5)
        assert a.dtype == dtype
        # Element (i, j) of shape {3, 5} is flat element i + 3 * j.
        want = np.array([[flat[i + 3 * j] for j in range(5)] for i in range(3)], dtype=dtype)
        np.testing.assert_array_equal(bits(a), bits(want))
        back = np.load(to_npy(path, dtype))
        assert back.dtype == dtype
        assert back.shape == (3, 5)
        np.testing.assert_array_equal(bits(back), bits(want))

    def test_two_records_in_one_file(self, write_sample: Callable[[str], Path]) -> None:
        path = write_sample("records")
        first, second = load_ndarrays(path, np.float32)
        assert first.shape == (4, 3)
        assert second.shape == (2, 3, 4)
        np.testing.assert_array_equal(first, counting(0, 12).reshape(3, 4).T)
        for i, j, k in np.ndindex(2, 3, 4):
            assert second[i, j, k] == 1000 + i + 2 * (j + 3 * k)
        np.testing.assert_array_equal(np.load(to_npy(path, np.float32, record=1)), second)
        with pytest.raises(NdarrayFormatError, match="holds 2 records"):
            load_ndarray(path, np.float32)

    def test_records_without_data_between_others(self, write_sample: Callable[[str], Path]) -> None:
        got = load_ndarrays(write_sample("empty"), np.float32)
        assert [a.shape for a in got] == [(1, 2), (3, 0, 2), (0, 2), (0,), (2, 1)]
        np.testing.assert_array_equal(got[0], [[0, 1]])
        np.testing.assert_array_equal(got[4], [[4000], [4001]])


def test_command_line_summary_and_conversion(write: Callable[[bytes], Path], tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    p = write(GOOD + record((2,), floats(-1, 1)))
    assert main([str(p), "--dtype", "float32", "--npy"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("record 0: shape (2, 3), min 0.0, max 5.0")
    assert out[1].startswith("record 1: shape (2,), min -1.0, max 1.0")
    np.testing.assert_array_equal(np.load(tmp_path / "a_1.npy"), [-1, 1])
    assert main([str(write(b"\xff\xff\xff\xff", "empty.bin")), "--dtype", "int32"]) == 0
    assert capsys.readouterr().out == "record 0: shape (0,) (ndims -1 as written: no dimensions)\n"
    assert main([str(write(record((4, -2)) + b"\x01\x00", "bad.bin")), "--dtype", "int32"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("ndarray.py: ") and "record 1 at byte 12: trailing garbage: 2 bytes" in err


@pytest.mark.parametrize("ndims", [0, -1, -7, -(2**31)])
def test_a_count_of_zero_or_below_is_an_empty_record(write: Callable[[bytes], Path], ndims: int) -> None:
    got = load_ndarrays(write(record((), ndims=ndims) + record((2,), ints(5, -6))), np.int32)
    assert [a.shape for a in got] == [(0,), (2,)]
    assert got[1].tolist() == [5, -6]
