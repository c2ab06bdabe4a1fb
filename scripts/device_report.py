#!/usr/bin/env python3
"""Device-code report of the cuda build.

Builds the library with ptxas reporting resource usage (-Xptxas -v, what
nvcc's --resource-usage prints, which relocatable device code otherwise
defers) and spill and local-memory warnings, prints every kernel's
registers, stack frame and spills, and reads the PTX of each module to check
that the random-fill kernels make no call: their draws must be inlined.
Calls into the CUDA math library's own slow paths (``__internal_*``, e.g. the
trigonometric reduction for huge arguments) are listed but allowed.

Fails on a spill in any kernel or on a call in a fill kernel.
  scripts/device_report.py [build folder]   (default build-cuda-report)
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["core", "random", "array", "math", "linalg", "complex"]
FILL_KERNEL = re.compile(r"dbuff_rand\w*_kf")  # the random fills, xoroshiro and LCG


def run(cmd: list[str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw)


def demangle(names: list[str]) -> dict[str, str]:
    if not names:
        return {}
    out = run(["c++filt"], input="\n".join(names)).stdout.splitlines()
    return dict(zip(names, out))


def short(sig: str) -> str:
    return sig.split("(")[0]


def ptxas_report(build: Path) -> list[dict]:
    flags = "-Xptxas=-v,-warn-spills,-warn-lmem-usage"
    run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DKYLCU_BACKEND=cuda",
         "-DKYLCU_BUILD_TESTS=OFF", "-DKYLCU_BUILD_APP=OFF", "-DKYLCU_BUILD_DEVICE_CHECKS=OFF",
         "-DKYLCU_BUILD_BENCH=OFF", f"-DCMAKE_CUDA_FLAGS={flags}"])
    run(["cmake", "--build", str(build), "--target", "clean"])
    log = run(["cmake", "--build", str(build), "--target", "kylculib3"]).stdout
    kernels, current = [], None
    for line in log.splitlines():
        m = re.search(r"Compiling entry function '(\w+)'", line)
        if m:
            current = {"name": m.group(1), "stack": 0, "spill_st": 0, "spill_ld": 0, "regs": 0}
            kernels.append(current)
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current["stack"], current["spill_st"], current["spill_ld"] = map(int, m.groups())
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["regs"] = int(m.group(1))
            current = None
    return kernels


def ptx_calls(build: Path) -> dict[str, list[str]]:
    arch = "75"
    cache = (build / "CMakeCache.txt").read_text()
    m = re.search(r"^CMAKE_CUDA_ARCHITECTURES:\w+=(\w+)", cache, re.M)
    if m:
        arch = m.group(1)
    calls: dict[str, list[str]] = {}
    for mod in MODULES:
        for src in sorted((ROOT / mod).glob("*.cu")):
            if "__global__" not in src.read_text():
                continue
            ptx = build / "ptx" / (src.stem + ".ptx")
            ptx.parent.mkdir(parents=True, exist_ok=True)
            run(["nvcc", "-std=c++17", "-I", str(ROOT), "-DKYLCU_BACKEND_CUDA", f"-arch=sm_{arch}", "-rdc=true",
                 "-ptx", str(src), "-o", str(ptx)])
            entry = None
            depth = 0
            lines = ptx.read_text().splitlines()
            for i, line in enumerate(lines):
                m = re.match(r"\.visible \.entry (\w+)\(", line)
                if m:
                    entry, depth = m.group(1), 0
                    calls[entry] = []
                    continue
                if entry is None:
                    continue
                depth += line.count("{") - line.count("}")
                if re.match(r"\s*call(\.uni)?\b", line):
                    # call[.uni] [(retval0),] target, (args): the target may be on the next line.
                    text = re.sub(r"^\s*call(\.uni)?", "", line + " " + (lines[i + 1] if i + 1 < len(lines) else ""))
                    text = text.replace("(retval0)", "").lstrip(" ,\t")
                    m2 = re.match(r"([A-Za-z_$][\w$]*)", text)
                    calls[entry].append(m2.group(1) if m2 else text.strip())
                if depth == 0 and line.strip() == "}":
                    entry = None
    return calls


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-cuda-report").resolve()
    kernels = ptxas_report(build)
    calls = ptx_calls(build)
    names = demangle([k["name"] for k in kernels] + list(calls))
    failures = []
    print(f"{'kernel':60} {'regs':>5} {'stack':>6} {'spill st':>9} {'spill ld':>9}  calls")
    for k in sorted(kernels, key=lambda k: names[k["name"]]):
        n = short(names[k["name"]])
        made = calls.get(k["name"], [])
        print(f"{n:60} {k['regs']:>5} {k['stack']:>6} {k['spill_st']:>9} {k['spill_ld']:>9}  {', '.join(made) or '-'}")
        if k["spill_st"] or k["spill_ld"]:
            failures.append(f"{n}: spills registers")
        if FILL_KERNEL.search(n) and any(not c.startswith("__internal_") for c in made):
            failures.append(f"{n}: calls {', '.join(made)}")
    fills = [k for k in kernels if FILL_KERNEL.search(names[k["name"]])]
    print(f"{len(kernels)} kernels, {len(fills)} fill kernels")
    if not fills:
        failures.append("no fill kernel found in the build output")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
