"""Draws the program's four random arrays in one PNG, to see at a glance whether the generators look right.

Per file: a histogram of the values against the expected uniform density
(floats on [0, 1], integers 0 to 9) with a chi-square figure, each bin's
deviation from uniform beside the spread that uniform draws give, the
correlation of elements with their neighbours (lag 1) and with the elements
one device launch further on (lag 16,512: the device fills' 129 x 128
threads, each of which draws every 16,512th element), and a small image of
one corner of the array, where stripes or repeats would show.
Run it after the program: ``python3 test_scripts/plot_random_arrays.py``.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import matplotlib

matplotlib.use("Agg")  # the script only writes a file: no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ndarray import load_ndarray  # noqa: E402


@dataclass(frozen=True)
class RandomFile:
    """One of the program's output files and what it should hold."""

    name: str
    dtype: str
    label: str


FILES = (
    RandomFile("randf_array.bin", "float32", "hbuff_randf, host threads"),
    RandomFile("randf_array2.bin", "float32", "dbuff_randf, device"),
    RandomFile("randint_array.bin", "int32", "hbuff_randint(0, 10), host threads"),
    RandomFile("randint_array2.bin", "int32", "dbuff_randint(0, 10), device"),
)

FLOAT_BINS = 50
INT_VALUES = 10
# Beyond this many standard deviations from its mean the chi-square figure
# says the histogram is not what uniform draws give (too rough or too smooth).
SUSPICIOUS_Z = 4.0
# The device fills' launch: 129 blocks of 128 threads; thread t writes
# elements t, t + 16,512, ..., so the first 16,512 elements are each
# thread's first draw.
DEVICE_THREADS = 16_512


@dataclass(frozen=True)
class Summary:
    """Histogram of one array against the uniform expectation."""

    counts: np.ndarray
    edges: np.ndarray
    n: int
    outside: int
    chi2_per_dof: float
    z: float

    @property
    def looks_uniform(self) -> bool:
        """True when the counts scatter around the expectation as uniform draws do."""
        return self.outside == 0 and abs(self.z) <= SUSPICIOUS_Z


def _chi2_z(chi2: float, dof: int) -> float:
    """Normal deviate of a chi-square value (Wilson-Hilferty), good in both tails for few bins."""
    v = 2.0 / (9.0 * dof)
    return float(((chi2 / dof) ** (1.0 / 3.0) - (1.0 - v)) / np.sqrt(v))


def summarize(values: np.ndarray, dtype: str) -> Summary:
    """Counts per bin (50 bins on [0, 1] for floats, one per value 0..9 for ints)."""
    flat = values.ravel()
    if flat.size == 0:
        raise ValueError("the array holds no elements")
    if dtype == "float32":
        inside = (flat >= 0) & (flat <= 1)  # NaN counts as outside
        counts, edges = np.histogram(flat[inside], bins=FLOAT_BINS, range=(0.0, 1.0))
    else:
        inside = (flat >= 0) & (flat < INT_VALUES)
        counts = np.bincount(flat[inside], minlength=INT_VALUES)
        edges = np.arange(INT_VALUES + 1) - 0.5
    expected = flat.size / counts.size
    dof = counts.size - 1
    chi2 = float(((counts - expected) ** 2 / expected).sum())
    return Summary(
        counts=counts,
        edges=edges,
        n=int(flat.size),
        outside=int(flat.size - np.count_nonzero(inside)),
        chi2_per_dof=chi2 / dof,
        z=_chi2_z(chi2, dof),
    )


@dataclass(frozen=True)
class Correlation:
    """Pearson correlation of element i with element i + lag over some of the array."""

    label: str
    lag: int
    n: int  # pairs; 0 when the array is too short for this lag
    r: float
    z: float  # Fisher's z times sqrt(n - 3): a normal deviate when the elements are independent

    @property
    def suspicious(self) -> bool:
        return self.n > 0 and abs(self.z) > SUSPICIOUS_Z


def _correlation(label: str, a: np.ndarray, b: np.ndarray, lag: int) -> Correlation:
    n = int(a.size)
    if n < 4:
        return Correlation(label, lag, 0, float("nan"), float("nan"))
    a = a - a.mean()
    b = b - b.mean()
    den = float(np.sqrt((a * a).sum() * (b * b).sum()))
    r = float((a * b).sum()) / den if den > 0 else 0.0
    r = min(max(r, -1.0 + 1e-15), 1.0 - 1e-15)
    return Correlation(label, lag, n, r, float(np.arctanh(r) * np.sqrt(n - 3)))


def correlations(values: np.ndarray) -> list[Correlation]:
    """Lag 1 among the first 16,512 elements (adjacent device threads' first draws), lag 1 over
    the whole array, and lag 16,512 over the whole array (one device thread's successive draws).
    Elements are taken in file order (the first dimension fastest)."""
    x = values.ravel(order="F").astype(np.float64)
    first = x[: min(x.size, DEVICE_THREADS)]
    lag = DEVICE_THREADS
    return [
        _correlation(f"lag 1, first {DEVICE_THREADS:,}", first[:-1], first[1:], 1),
        _correlation("lag 1, all", x[:-1], x[1:], 1),
        _correlation(f"lag {lag:,}, all", x[:-lag], x[lag:], lag),
    ]


def _draw_histogram(ax: plt.Axes, s: Summary, dtype: str) -> None:
    widths = np.diff(s.edges)
    if dtype == "float32":
        heights = s.counts / (s.n * widths)
        expected, ylabel = 1.0, "density"
    else:
        heights = s.counts / s.n
        expected, ylabel = 1.0 / INT_VALUES, "fraction"
    ax.bar(s.edges[:-1], heights, width=widths, align="edge", color="tab:blue", alpha=0.7, edgecolor="white", lw=0.5, label="values")
    ax.axhline(expected, color="tab:red", lw=1.5, label="uniform")
    ax.set_xlim(s.edges[0], s.edges[-1])
    ax.set_ylim(0, 1.25 * max(expected, float(heights.max())))
    ax.set_ylabel(ylabel)
    if dtype != "float32":
        ax.set_xticks(range(INT_VALUES))
    verdict = "values look uniform" if s.looks_uniform else "NOT uniform"
    ax.text(
        0.01,
        0.97,
        f"n = {s.n:,}   chi2/dof = {s.chi2_per_dof:.3f} (z = {s.z:+.1f})   out of range: {s.outside:,}   {verdict}",
        transform=ax.transAxes,
        va="top",
        fontsize=8,
        color="black" if s.looks_uniform else "tab:red",
    )
    ax.legend(loc="lower right", fontsize=8)


def _draw_deviation(ax: plt.Axes, s: Summary) -> None:
    expected = s.n / s.counts.size
    dev = 100.0 * (s.counts / expected - 1.0)
    # Binomial spread of one bin's count under uniform draws.
    sigma = 100.0 * np.sqrt(expected * (1.0 - 1.0 / s.counts.size)) / expected
    centers = 0.5 * (s.edges[:-1] + s.edges[1:])
    ax.axhspan(-2 * sigma, 2 * sigma, color="0.85", label="uniform draws, 2 sigma")
    ax.axhline(0.0, color="tab:red", lw=1)
    ax.bar(centers, dev, width=0.8 * np.diff(s.edges), color="tab:blue")
    ax.set_xlim(s.edges[0], s.edges[-1])
    lim = 1.2 * max(3 * sigma, float(np.abs(dev).max()))
    ax.set_ylim(-lim, lim)
    ax.set_ylabel("count vs uniform (%)", fontsize=8)
    ax.set_title("deviation per bin", fontsize=9)
    ax.legend(loc="lower right", fontsize=7)


def _draw_correlations(ax: plt.Axes, cs: Sequence[Correlation]) -> None:
    ys = np.arange(len(cs))[::-1]
    zs = np.array([c.z if c.n > 0 else 0.0 for c in cs])
    colors = ["tab:red" if c.suspicious else "tab:blue" for c in cs]
    ax.axvspan(-SUSPICIOUS_Z, SUSPICIOUS_Z, color="0.85", label=f"|z| <= {SUSPICIOUS_Z:g}")
    ax.axvline(0.0, color="black", lw=0.8)
    ax.barh(ys, zs, color=colors, height=0.6)
    lim = 1.25 * max(2 * SUSPICIOUS_Z, float(np.abs(zs).max()))
    ax.set_xlim(-lim, lim)
    ax.set_yticks(ys)
    ax.set_yticklabels([c.label for c in cs], fontsize=8)
    for y, c in zip(ys, cs):
        text = "too short" if c.n == 0 else f"r = {c.r:+.4f}  z = {c.z:+.1f}  ({c.n:,} pairs)"
        if c.suspicious:
            text += "  CORRELATED"
        ax.text(0.02, y + 0.32, text, transform=ax.get_yaxis_transform(), fontsize=7, va="bottom",
                color="tab:red" if c.suspicious else "black")
    ax.set_ylim(-0.6, len(cs) - 0.1)
    ax.set_xlabel("z", fontsize=8)
    ax.set_title("correlation with the element lag further on", fontsize=9)
    ax.legend(loc="lower right", fontsize=7)


def _draw_corner(ax: plt.Axes, values: np.ndarray, dtype: str, corner: int) -> None:
    grid = values.reshape(values.shape[0], -1) if values.ndim >= 2 else values.reshape(1, -1)
    part = grid[:corner, :corner]
    vmax = 1.0 if dtype == "float32" else INT_VALUES - 1
    im = ax.imshow(part, cmap="viridis", vmin=0, vmax=vmax, interpolation="nearest")
    ax.set_title(f"corner [0:{part.shape[0]}, 0:{part.shape[1]}]", fontsize=9)
    ax.set_ylabel("dim 0 (consecutive in memory)", fontsize=8)
    ax.set_xlabel("dim 1", fontsize=8)
    ax.figure.colorbar(im, ax=ax, fraction=0.046, pad=0.04)


def plot_random_arrays(
    folder: Path, output: Path, corner: int = 64, dpi: int = 100
) -> list[tuple[Summary, list[Correlation]]]:
    """Reads the four files from folder, writes the PNG to output and returns each file's summary
    and correlations."""
    missing = [f.name for f in FILES if not (folder / f.name).is_file()]
    if missing:
        raise FileNotFoundError(
            f"{folder}: missing {', '.join(missing)}; run the program from build/ first (make run)"
        )
    fig, axes = plt.subplots(
        len(FILES), 4, figsize=(21, 3.2 * len(FILES)), gridspec_kw={"width_ratios": [2, 1.5, 1.6, 1]}
    )
    summaries = []
    for row, f in zip(axes, FILES):
        values = load_ndarray(folder / f.name, f.dtype)
        s = summarize(values, f.dtype)
        cs = correlations(values)
        summaries.append((s, cs))
        _draw_histogram(row[0], s, f.dtype)
        row[0].set_title(f"{f.name}: {f.label}, shape {' x '.join(map(str, values.shape))}", fontsize=10)
        _draw_deviation(row[1], s)
        _draw_correlations(row[2], cs)
        _draw_corner(row[3], values, f.dtype, corner)
        del values
    fig.suptitle(f"kylculib3 random arrays in {folder}", fontsize=12)
    fig.tight_layout()
    # A named format: matplotlib would otherwise add .png to a name without one.
    fig.savefig(output, dpi=dpi, format="png")
    plt.close(fig)
    return summaries


def main(argv: Sequence[str] | None = None) -> int:
    """Command line: folder of the four files (default: this script's folder) and output PNG."""
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description="Plot the program's four random-array files into one PNG.")
    parser.add_argument("folder", nargs="?", type=Path, default=here, help="folder of the .bin files (default: %(default)s)")
    parser.add_argument("-o", "--output", type=Path, help="PNG to write (default: FOLDER/random_arrays.png)")
    parser.add_argument("--corner", type=int, default=64, help="side of the corner image (default: %(default)s)")
    parser.add_argument("--dpi", type=int, default=100, help="resolution of the PNG (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.corner < 1 or args.dpi < 1:
        parser.error("--corner and --dpi must be at least 1")
    output = args.output if args.output is not None else args.folder / "random_arrays.png"
    if output.is_dir():
        print(f"plot_random_arrays.py: {output} is a folder: name the PNG file to write", file=sys.stderr)
        return 1
    try:
        summaries = plot_random_arrays(args.folder, output, args.corner, args.dpi)
    except (OSError, ValueError) as e:
        print(f"plot_random_arrays.py: {e}", file=sys.stderr)
        return 1
    for f, (s, cs) in zip(FILES, summaries):
        line = f"{f.name}: chi2/dof {s.chi2_per_dof:.3f}, out of range {s.outside}, {'ok' if s.looks_uniform else 'NOT uniform'}"
        for c in cs:
            if c.suspicious:
                line += f"; CORRELATED at {c.label}: r = {c.r:+.3f}, z = {c.z:+.1f}"
        print(line)
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
