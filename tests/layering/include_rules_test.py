#!/usr/bin/env python3
"""The include rules of the source tree, checked on every quoted #include:

- each folder includes only the folders below it in the layering (RULES);
- outside the library (common/ and steamvr/), only its public headers: those its
  CMakeLists.txt installs, not the ones it lists as PRIVATE_HEADERS;
- so no tool includes another tool, the library includes no tool, and the serving layer
  includes nothing of the driver service.

Usage: include_rules_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

# Folder -> the folders its sources may include from (besides itself).
LIBRARY = {"common", "steamvr"}
RULES = {
    "common": set(),
    "openvr_fake_runtime": set(),
    "openvr_sim": {"openvr_fake_runtime"},
    "steamvr": {"common", "openvr_sim"},
    "serving": {"common"},
    "tool_support": LIBRARY,
    "driver_emulator": LIBRARY | {"serving", "tool_support"},
    "quillonctl": LIBRARY | {"tool_support"},
    "panel": LIBRARY | {"serving", "tool_support"},
    "cadence_check": LIBRARY,
    "examples": LIBRARY,
}
# Folders whose private headers the others may not include.
PRIVATE_LISTS = {"steamvr", "common"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def private_headers(root, folder):
    listing = root / folder / "CMakeLists.txt"
    if not listing.exists():
        return set()
    cmake = listing.read_text()
    match = re.search(r"PRIVATE_HEADERS(.*?)\)", cmake, re.DOTALL)
    if not match:
        return set()
    return {f"{folder}/{name}" for name in match.group(1).split()}


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    private = set()
    for folder in PRIVATE_LISTS:
        private |= private_headers(root, folder)
    faults = []
    checked = 0
    for folder, allowed in RULES.items():
        if not (root / folder).is_dir():
            continue
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in {".h", ".hpp", ".cpp", ".cc"}:
                continue
            checked += 1
            for included in INCLUDE.findall(source.read_text(errors="replace")):
                top = included.split("/")[0] if "/" in included else folder
                where = source.relative_to(root)
                if top != folder and top not in allowed and top in RULES:
                    faults.append(f"{where}: includes {included} ({folder} may include "
                                  f"{', '.join(sorted(allowed)) or 'nothing'} besides itself)")
                elif included in private and not (folder in LIBRARY and top in LIBRARY):
                    faults.append(f"{where}: includes {included}, private to {top}")
    for fault in sorted(faults):
        print(fault)
    if checked == 0:
        print(f"no sources found under {root}")
        return 1
    if faults:
        return 1
    print(f"{checked} sources follow the include rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
