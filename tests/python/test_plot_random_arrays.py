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
    # 21 x 12.8 inches at 40 dpi.
    assert matplotlib.image.imread(out).shape[:2] == (512, 840)
    printed = capsys.readouterr().out
    for f in pra.FILES:
        assert f"{f.name}: chi2/dof" in printed
    assert f"wrote {out}" in printed


def test_missing_file_is_named(program_files: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (program_files / "randint_array2.bin").unlink()
    assert pra.main([str(program_files), "-o", str(program_files / "p.png")]) == 1
    assert "missing randint_array2.bin" in capsys.readouterr().err
    assert not (program_files / "p.png").exists()


@pytest.mark.parametrize("name", ["plot", "plot.png", "plot.v2"])
def test_writes_exactly_the_name_given(program_files: Path, capsys: pytest.CaptureFixture[str], name: str) -> None:
    out = program_files / name
    assert pra.main([str(program_files), "-o", str(out), "--corner", "8", "--dpi", "20"]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in program_files.iterdir() if p.suffix != ".bin") == [name]
    assert capsys.readouterr().out.endswith(f"wrote {out}\n")


def test_a_folder_as_output_is_refused(program_files: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (program_files / "plots").mkdir()
    assert pra.main([str(program_files), "-o", str(program_files / "plots")]) == 1
    assert f"{program_files / 'plots'} is a folder: name the PNG file to write" in capsys.readouterr().err
    assert list((program_files / "plots").iterdir()) == []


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


class TestCorrelations:
    """The correlation panel must flag neighbours that depend on each other, and only those."""

    S = pra.DEVICE_THREADS

    def draws(self, seed: int, n: int = 4 * 16_512) -> np.ndarray:
        return np.random.default_rng(seed).random(n, dtype=np.float32)

    def test_independent_draws_pass(self) -> None:
        for seed in range(3):
            cs = pra.correlations(self.draws(seed))
            assert [c.lag for c in cs] == [1, 1, self.S]
            assert [c.n for c in cs] == [self.S - 1, 4 * self.S - 1, 3 * self.S]
            assert not any(c.suspicious for c in cs), cs

    def test_adjacent_first_draws_are_flagged(self) -> None:
        # Like the device layout under the increment split: each of the first
        # 16,512 elements mixes in its neighbour, later ones are independent.
        x = self.draws(10)
        x[1 : self.S] = 0.6 * x[: self.S - 1] + 0.4 * x[1 : self.S]  # r = 0.24 / 0.52
        first, whole, lag_s = pra.correlations(x)
        assert first.suspicious and 0.4 < first.r < 0.52
        assert not lag_s.suspicious

    def test_a_threads_repeated_draws_are_flagged_at_its_lag(self) -> None:
        x = self.draws(11)
        x[self.S : 2 * self.S] = x[: self.S]
        first, whole, lag_s = pra.correlations(x)
        assert lag_s.suspicious and lag_s.r > 0.2
        assert not first.suspicious

    def test_file_order_is_the_first_dimension_fastest(self) -> None:
        # Neighbours in memory are neighbours along dim 0: a C-order walk
        # would pair unrelated elements.
        x = self.draws(12, 2 * self.S)
        x[1::2] = x[0::2]
        a = x.reshape((2, self.S), order="F")
        assert pra.correlations(a)[1].r > 0.4

    def test_arrays_shorter_than_a_lag_are_not_flagged(self) -> None:
        cs = pra.correlations(self.draws(13, 1000))
        assert cs[0].n == 999 and cs[1].n == 999
        assert cs[2].n == 0 and not cs[2].suspicious

    def test_constant_array_gives_no_verdict_of_correlation(self) -> None:
        cs = pra.correlations(np.full(3 * self.S, 0.5, dtype=np.float32))
        assert not any(c.suspicious for c in cs)

    def test_flagged_file_is_named_in_the_printout(
        self, program_files: Path, capsys: pytest.CaptureFixture[str]
    ) -> None:
        x = self.draws(14, 2 * self.S)
        x[1 : self.S : 2] = x[0 : self.S - 1 : 2]  # pairs of equal neighbours: r about 0.5
        write_ndarray(program_files / "randf_array2.bin", x.reshape((2 * self.S, 1)))
        assert pra.main([str(program_files), "--corner", "8", "--dpi", "20"]) == 0
        lines = dict(line.split(": ", 1) for line in capsys.readouterr().out.splitlines() if ".bin: " in line)
        assert "CORRELATED at lag 1, first 16,512" in lines["randf_array2.bin"]
        assert "CORRELATED" not in lines["randf_array.bin"]
