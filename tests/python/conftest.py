"""Shared setup of the tests of test_scripts/: the import path and the C++ sample writer."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "test_scripts"
SAMPLE_ENV = "KYLCU_NDARRAY_SAMPLE"

sys.path.insert(0, str(SCRIPTS))


_OWN_BASETEMP = "_kylcu_own_basetemp"


def basetemp_prefix(root: Path = ROOT) -> str:
    """kylcu_pytest_ and a hash of the checkout's path, so that make clean removes this checkout's folders only.

    The Makefile's clean target and scripts/clean_check.sh compute the same hash (sha1sum of the path).
    """
    return "kylcu_pytest_" + hashlib.sha1(str(root).encode()).hexdigest()[:12] + "_"


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config: pytest.Config) -> None:
    """Gives the run a temporary folder of its own unless --basetemp names one; pytest_unconfigure removes it."""
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix=basetemp_prefix())
        setattr(config, _OWN_BASETEMP, config.option.basetemp)


def pytest_unconfigure(config: pytest.Config) -> None:
    """pytest keeps its last temporary folders for inspection; ours go when the run ends."""
    own = getattr(config, _OWN_BASETEMP, None)
    if own is not None:
        shutil.rmtree(own, ignore_errors=True)


def pytest_sessionstart(session: pytest.Session) -> None:
    """Stops with status 77, which CTest reports as skipped, where numpy or matplotlib is missing."""
    for module in ("numpy", "matplotlib"):
        try:
            __import__(module)
        except ImportError:
            pytest.exit(f"skipped: {module} is not installed for {sys.executable}", returncode=77)


@pytest.fixture(scope="session")
def sample_writer() -> Path:
    """The write_ndarray_sample program named by KYLCU_NDARRAY_SAMPLE."""
    value = os.environ.get(SAMPLE_ENV)
    if not value:
        pytest.skip(f"{SAMPLE_ENV} is not set: no C++ writer to read files from")
    path = Path(value)
    if not path.is_file():
        pytest.fail(f"{SAMPLE_ENV}={value} is not a file")
    return path


@pytest.fixture
def write_sample(sample_writer: Path, tmp_path: Path) -> Callable[[str], Path]:
    """Runs the C++ writer for one kind of sample file and returns the file's path."""

    def run(kind: str) -> Path:
        out = tmp_path / f"{kind}.bin"
        done = subprocess.run([str(sample_writer), kind, str(out)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"write_ndarray_sample {kind}: {done.stdout}{done.stderr}"
        return out

    return run


@pytest.fixture
def write(tmp_path: Path) -> Callable[[bytes], Path]:
    """Writes bytes to a file in the test's folder and gives its path."""

    def put(content: bytes, name: str = "a.bin") -> Path:
        p = tmp_path / name
        p.write_bytes(content)
        return p

    return put
