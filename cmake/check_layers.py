#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher layer.

Usage: check_layers.py SRC_DIR [--allow FILE>FOLDER]... [--tests FOLDER]... LAYER...

Each LAYER is a folder of SRC_DIR, lowest first; folders that share a layer are
joined with "," and may not include one another. A file in a folder may include
headers of its own folder and of lower layers. Files directly in SRC_DIR (the
program's entry) sit above every layer. A folder missing from the list fails
the check, so that a new folder gets its place in the picture. --allow lets
one named file include one named higher folder, for a known exception.

A --tests FOLDER (also named among the layers, usually last) holds what only
tests use: besides its own files, only unit tests (files named *_test.cpp) may
include it, whatever their layer; product files never, the entry included.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)


def main():
    src = pathlib.Path(sys.argv[1])
    args = sys.argv[2:]
    allowed = set()
    tests_only = set()
    while args and args[0] in ("--allow", "--tests"):
        (allowed if args[0] == "--allow" else tests_only).add(args[1])
        args = args[2:]
    rank = {}
    for i, layer in enumerate(args):
        for folder in layer.split(","):
            rank[folder] = i
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src)
        targets = INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))
        is_test = path.name.endswith("_test.cpp")
        for target in targets:
            if target in tests_only and rel.parts[0] != target and not is_test:
                problems.append(f"{rel}: includes {target}/, which only tests (*_test.cpp) may include")
        if len(rel.parts) == 1:
            continue  # the entry point may include any other folder
        folder = rel.parts[0]
        if folder not in rank:
            problems.append(f"{rel}: the folder {folder}/ has no place in the layer list")
            continue
        for target in targets:
            if target == folder or target not in rank or f"{rel.as_posix()}>{target}" in allowed:
                continue
            if target in tests_only:
                continue  # told above when it isn't a test
            if rank[target] >= rank[folder]:
                problems.append(f"{rel}: includes {target}/, which is not below {folder}/")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
