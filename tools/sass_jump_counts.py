#!/usr/bin/env python3
"""Instructions per kernel thread of the device fills, from their SASS.

Reads `cuobjdump -sass` of the cuda preset's kylcurandom1_dbuff.cu.o and, for
the float fill, counts what one thread executes: the fill itself (the
increment split's kernel, whose derivation is a handful of instructions) for
the elements a thread writes, and the jump split's derivation of its state for
each block index. The derivation is walked as the compiler lays it out: a
prologue, then per bit pair of the block index three compares and branches
choosing one of three matrix applications (or none). Not part of CI:

  cuobjdump -sass build-cuda/CMakeFiles/kylculib3.dir/random/kylcurandom1_dbuff.cu.o > dbuff.sass
  tools/sass_jump_counts.py dbuff.sass
"""
from __future__ import annotations

import re
import sys

# dbuff_block_pairs and the longest length a stream form takes ((INT_MAX / 128) * 131072 - 1), from
# random/kylcurandom1_dbuff.cuh.
PAIRS = 12
LONGEST = (2147483647 // 128) * 131072 - 1

INSN = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)([^;]*);")


def kernels(text: str) -> dict[str, list[tuple[int, str, str, str]]]:
    out: dict[str, list[tuple[int, str, str, str]]] = {}
    name = None
    for line in text.splitlines():
        if "Function :" in line:
            name = line.split("Function :", 1)[1].strip()
            out[name] = []
            continue
        m = INSN.search(line)
        if m and name:
            out[name].append((int(m.group(1), 16), (m.group(2) or "").strip(), m.group(3), m.group(4).strip()))
    return out


def find(ks: dict, *parts: str) -> list:
    for name, insns in ks.items():
        if all(p in name for p in parts):
            return insns
    sys.exit(f"no kernel named with {parts}")


def index_of(insns: list, addr: int) -> int:
    for i, ins in enumerate(insns):
        if ins[0] == addr:
            return i
    sys.exit(f"no instruction at {addr:#x}")


def target(ins) -> int:
    return int(ins[3].split()[0], 16)


def fill_counts(insns: list) -> tuple[int, list[tuple[int, int]]]:
    """Instructions before the first loop, and (length, stores) of each loop."""
    loops = []
    for i, ins in enumerate(insns):
        if ins[2] == "BRA" and ins[1] and target(ins) < ins[0]:
            start = index_of(insns, target(ins))
            body = insns[start : i + 1]
            loops.append((len(body), sum(1 for b in body if b[2].startswith("STG"))))
    first_loop = min(index_of(insns, target(ins)) for ins in insns if ins[2] == "BRA" and ins[1] and target(ins) < ins[0])
    return first_loop, loops


def pair_costs(insns: list, pairs: int) -> tuple[int, list[list[int]]]:
    """The prologue and, for bit pair j of the block index with value v, the instructions a thread executes from
    the pair's first compare to the next pair's (to the end of the last pair for the last one)."""
    heads = []
    for i in range(len(insns) - 1):
        a, b = insns[i], insns[i + 1]
        if a[2].startswith("ISETP.NE") and a[3].endswith("0x1, PT") and b[2] == "BRA" and b[1] == "@!P0":
            heads.append(i)
    if len(heads) != pairs:
        sys.exit(f"found {len(heads)} bit pairs, expected {pairs}")
    costs = []
    for j, h in enumerate(heads):
        branches = [k for k in range(h, h + 12) if insns[k][2] == "BRA"][:3]
        end = target(insns[branches[2]])
        k_end = index_of(insns, end)
        glue = (heads[j + 1] if j + 1 < len(heads) else k_end) - k_end
        row = []
        for v in range(4):
            if v == 0:
                count = branches[2] - h + 1
            else:
                last = branches[v - 1] if v < 3 else branches[2]
                count = last - h + 1
                k = index_of(insns, target(insns[branches[v - 1]])) if v < 3 else branches[2] + 1
                while insns[k][0] != end:
                    count += 1
                    if insns[k][2] == "BRA" and not insns[k][1] and target(insns[k]) == end:
                        break
                    k += 1
            row.append(count + glue)
        costs.append(row)
    return heads[0], costs


def derivation_range(prologue: int, costs: list[list[int]], nblocks: int) -> tuple[int, int, float]:
    """Least, greatest and mean instructions from entry to the end of the last bit pair, over the block indices
    0 .. nblocks - 1 (each pair's share depends on its own value alone)."""
    total = 0
    for j, row in enumerate(costs):
        span = 4**j
        full, rest = divmod(nblocks, 4 * span)
        for v in range(4):
            total += (full * span + min(max(rest - v * span, 0), span)) * row[v]
    # From the top pair down: equal to the last index's pairs so far, or already below it.
    top = nblocks - 1
    tight = 0
    below: tuple[int, int] | None = None
    for j in reversed(range(len(costs))):
        row, d = costs[j], (top >> (2 * j)) & 3
        options = [] if below is None else [(below[0] + min(row), below[1] + max(row))]
        if d > 0:
            options.append((tight + min(row[:d]), tight + max(row[:d])))
        below = (min(o[0] for o in options), max(o[1] for o in options)) if options else None
        tight += row[d]
    least = tight if below is None else min(tight, below[0])
    most = tight if below is None else max(tight, below[1])
    return prologue + least, prologue + most, prologue + total / nblocks


def main() -> int:
    text = open(sys.argv[1]).read()
    ks = kernels(text)
    inc = find(ks, "fill_kf", "draw_randf", "increment_streams")
    jump = find(ks, "fill_kf", "draw_randf", "jump_streams")
    before, loops = fill_counts(inc)
    print(f"increment kernel: {len(inc)} instructions; {before} before the first loop; loops (length, stores): {loops}")
    per_element = min(length / stores for length, stores in loops if stores)
    print(f"fill loop: {per_element:.2f} instructions per element")
    prologue, costs = pair_costs(jump, PAIRS)
    # The forms with an int length reach INT_MAX; the stream forms go on to the longest length they take.
    for n, label in ((16777216, "2^24"), (2147483647, "INT_MAX"), (1 << 34, "2^34"), (LONGEST, "the longest")):
        nblocks = (n + 131072) // 131072
        s = nblocks * 128
        elements = n // s
        fill = before + round(elements * per_element)
        least, most, avg = derivation_range(prologue, costs, nblocks)
        print(
            f"N = {label}: {nblocks} blocks, {elements} elements per thread, fill about {fill} instructions; "
            f"jump derivation {least} to {most}, average {avg:.0f} per thread: "
            f"{100 * avg / fill:.1f} % on average, {100 * most / fill:.1f} % at most"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
