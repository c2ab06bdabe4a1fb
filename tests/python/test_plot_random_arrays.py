"""Tests of test_scripts/plot_random_arrays.py on small synthetic files."""

from __future__ import annotations

import struct
from pathlib import Path

import matplotlib.image
import numpy as np
import pytest

import plot_random_arrays as pra


def write_ndarray(path: Path, a: np.ndarray) -> None:
    """One record with the first dimension varying fastest, as the program writes it."""
    path.write_bytes(struct.pack(f"<i{a.ndim}i", a.ndim, *a.shape) + a.astype(a.dtype.newbyteorder("<")).tobytes(order="F"))


@pytest.fixture
def program_files(tmp_path: Path) -> Path:
    rng = np.random.default_rng(12345)
    for f in pra.FILES:
        if f.dtype == "float32":
            a = rng.random((48, 40), dtype=np.float32)
        else:
            a = rng.integers(0, 10, size=(48, 40), dtype=np.int32)
        write_ndarray(tmp_path / f.name, a)
    return tmp_path


def test_writes_one_png_with_every_file(program_files: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert pra.main([str(program_files), "--corner", "16", "--dpi", "40"]) == 0
    out = program_files / "random_arrays.png"
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # 16 x 12.8 inches at 40 dpi.
    assert matplotlib.image.imread(out).shape[:2] == (512, 640)
    printed = capsys.readouterr().out
    for f in pra.FILES:
        assert f"{f.name}: chi2/dof" in printed
    assert f"wrote {out}" in printed


def test_missing_file_is_named(program_files: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (program_files / "randint_array2.bin").unlink()
    assert pra.main([str(program_files), "-o", str(program_files / "p.png")]) == 1
    assert "missing randint_array2.bin" in capsys.readouterr().err
    assert not (program_files / "p.png").exists()


def test_damaged_file_is_reported(program_files: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (program_files / "randf_array.bin").write_bytes(struct.pack("<iii", 2, 4096, 4096))
    assert pra.main([str(program_files)]) == 1
    assert "truncated data" in capsys.readouterr().err


class TestSummary:
    """The verdict printed on the plot must tell good draws from faulty ones."""

    N = 200_000

    def test_uniform_draws_pass(self) -> None:
        rng = np.random.default_rng(7)
        assert pra.summarize(rng.random(self.N, dtype=np.float32), "float32").looks_uniform
        assert pra.summarize(rng.integers(0, 10, self.N, dtype=np.int32), "int32").looks_uniform

    @pytest.mark.parametrize(
        "values, dtype, outside",
        [
            (np.random.default_rng(1).random(N, dtype=np.float32) * 0.98, "float32", 0),
            (np.sqrt(np.random.default_rng(2).random(N)).astype(np.float32), "float32", 0),
            (np.random.default_rng(3).integers(0, 9, N, dtype=np.int32), "int32", 0),
            (np.random.default_rng(4).integers(0, 11, N, dtype=np.int32), "int32", None),
            (np.append(np.random.default_rng(5).random(N - 1, dtype=np.float32), np.float32("nan")), "float32", 1),
            # Exactly equal counts are as unlikely from random draws as a skew.
            (np.tile(np.arange(10, dtype=np.int32), N // 10), "int32", 0),
        ],
        ids=["short of 1", "skewed", "never 9", "reaches 10", "one NaN", "too even"],
    )
    def test_faulty_draws_are_flagged(self, values: np.ndarray, dtype: str, outside: int | None) -> None:
        s = pra.summarize(values, dtype)
        assert not s.looks_uniform
        if outside is not None:
            assert s.outside == outside
        else:
            assert s.outside > 0

    def test_counts_match_the_values(self) -> None:
        s = pra.summarize(np.array([[0, 9, 9], [3, 3, 3]], dtype=np.int32), "int32")
        assert s.counts.tolist() == [1, 0, 0, 3, 0, 0, 0, 0, 0, 2]
        assert s.n == 6
