#!/usr/bin/env python3
"""Keeps docs/reference.md and kylculib3_all.cuh true to the public headers.

Every type, function and macro that a public header (a .cuh file of a module
folder) declares outside a detail or anonymous namespace and outside a
private section must be named in a code span of the reference; every public
header must be included by the umbrella header. Operators, constructors and
destructors are not listed by name. Exits 1 and names what is missing.

  scripts/check_reference.py [repository root]
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

MODULES = ("core", "random", "array", "math", "linalg", "complex")
# Words that may stand before a function's name without being its type.
SPECIFIERS = {
    "__host__", "__device__", "__global__", "__forceinline__", "inline", "static", "constexpr", "explicit",
    "virtual", "extern", "friend", "const", "volatile", "unsigned", "signed",
}
NOT_NAMES = {"alignas", "decltype", "sizeof", "noexcept", "static_assert", "__attribute__", "defined", "if"}

TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\d[\w.]*|\S")


def strip(text: str) -> tuple[str, list[str]]:
    """Text without comments, literals and preprocessor lines; the names the lines #define."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\])*'", "''", text)
    text = re.sub(r"\\\n", " ", text)
    macros, undefined, lines = [], set(), []
    for line in text.split("\n"):
        m = re.match(r"\s*#\s*define\s+(\w+)", line)
        if m:
            macros.append(m.group(1))
        m = re.match(r"\s*#\s*undef\s+(\w+)", line)
        if m:
            undefined.add(m.group(1))
        lines.append("" if line.lstrip().startswith("#") else line)
    # A macro the header #undefs again is its own scaffolding.
    return "\n".join(lines), [m for m in macros if m not in undefined]


def skip_template_header(toks: list[str]) -> list[str]:
    while toks and toks[0] == "template":
        depth, i = 0, 1
        while i < len(toks):
            if toks[i] == "<":
                depth += 1
            elif toks[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        toks = toks[i + 1:]
    return toks


def function_name(toks: list[str], record: str | None) -> str | None:
    """The name a declaration statement declares as a function, if it does."""
    depth = 0
    for i, t in enumerate(toks):
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == "=" and depth == 0:
            return None  # a variable with its initialiser
        elif t == "(" and depth == 0:
            if i == 0:
                return None
            name = toks[i - 1]
            if not re.match(r"[A-Za-z_]\w*$", name) or name in NOT_NAMES or name in SPECIFIERS:
                return None
            if i >= 2 and toks[i - 2] in ("operator", "~"):
                return None
            if name == record or (i >= 2 and toks[i - 2] == "::"):
                return None  # constructor, or a definition of something declared elsewhere
            return name
    return None


def declared_names(path: Path) -> set[str]:
    text, macros = strip(path.read_text())
    names = {m for m in macros if m.startswith("KYLCU_")}
    toks = TOKEN.findall(text)
    # Scope stack entries: (kind, public, record name).
    stack: list[tuple[str, bool, str | None]] = [("ns", True, None)]
    stmt: list[str] = []
    i = 0
    while i < len(toks):
        t = toks[i]
        kind, public, record = stack[-1]
        at_decl_scope = kind in ("ns", "class")
        if t in ("public", "private", "protected") and kind == "class" and i + 1 < len(toks) and toks[i + 1] == ":":
            stack[-1] = (kind, t == "public", record)
            stmt, i = [], i + 2
            continue
        if t == "{":
            inner = ("block", False, None)
            if at_decl_scope:
                head = skip_template_header(stmt)
                if head and head[0] == "namespace":
                    ns_name = head[1] if len(head) > 1 and head[1] != "{" else ""
                    hidden = ns_name in ("", "detail") or ns_name.endswith("::detail")
                    inner = ("ns", public and not hidden, None)
                elif head and head[0] in ("class", "struct", "union") and "(" not in head:
                    rec = head[1] if len(head) > 1 else None
                    if public and rec:
                        names.add(rec)
                    inner = ("class", public and head[0] != "class", rec)
                elif head and head[0] == "enum":
                    rec = [x for x in head[1:] if x not in ("class", "struct")][:1]
                    if public and rec:
                        names.add(rec[0])
                else:
                    fn = function_name(head, record)
                    if public and fn:
                        names.add(fn)
            stack.append(inner)
            stmt = []
        elif t == "}":
            if len(stack) > 1:
                stack.pop()
            stmt = []
        elif t == ";":
            if at_decl_scope and public:
                head = skip_template_header(stmt)
                if head and head[0] == "using" and len(head) > 2 and head[2] == "=":
                    names.add(head[1])
                elif head and head[0] == "typedef":
                    names.add(head[-1])
                elif head and head[0] in ("class", "struct") and len(head) == 2:
                    names.add(head[1])
                elif head and head[0] not in ("using", "namespace", "friend", "static_assert"):
                    fn = function_name(head, record)
                    if fn:
                        names.add(fn)
            stmt = []
        elif t == ":" and at_decl_scope and stmt and stmt[-1] == ")":
            # A constructor's member initialisers: the body's brace ends it.
            j = i
            while j < len(toks) and toks[j] != "{":
                j += 1
            fn = function_name(skip_template_header(stmt), record)
            if public and fn:
                names.add(fn)
            stmt = ["__initialised__"]  # not a declaration any more
            i = j
            continue
        else:
            stmt.append(t)
        i += 1
    return names


def reference_names(text: str) -> set[str]:
    spans = re.findall(r"```.*?```", text, flags=re.S)
    text = re.sub(r"```.*?```", " ", text, flags=re.S)
    spans += re.findall(r"`([^`]+)`", text)
    return set(re.findall(r"[A-Za-z_]\w*", " ".join(spans)))


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    headers = sorted(h for m in MODULES for h in (root / m).glob("*.cuh"))
    reference = root / "docs" / "reference.md"
    umbrella = root / "kylculib3_all.cuh"
    documented = reference_names(reference.read_text()) if reference.exists() else set()
    included = set(re.findall(r'#include\s+"([^"]+)"', umbrella.read_text())) if umbrella.exists() else set()
    faults = []
    if not reference.exists():
        faults.append(f"{reference} is missing")
    if not umbrella.exists():
        faults.append(f"{umbrella} is missing")
    for h in headers:
        rel = h.relative_to(root).as_posix()
        if umbrella.exists() and rel not in included:
            faults.append(f"{rel}: not included by kylculib3_all.cuh")
        for name in sorted(declared_names(h) - documented):
            faults.append(f"{rel}: {name} is not named in docs/reference.md")
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"check_reference: {len(headers)} public headers, every name in docs/reference.md and kylculib3_all.cuh")
    return 0


if __name__ == "__main__":
    sys.exit(main())
