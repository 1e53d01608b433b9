#!/usr/bin/env python3
"""Writes the copyright file of the Linux packages: the text of
data/copyright.in (Orvinta and ONNX Runtime), then every Rust crate linked
into the executable (the tokenizers crate and what it depends on, and the
crate whose C amalgamation of libSQL is compiled in), each with its version,
its authors, its licence expression and the licence texts it ships.
Apache-2.0 texts are named by their place on a Debian system, which holds
them.

  write_copyright.py TEMPLATE OUTPUT CRATE_MANIFEST...

Needs cargo (CARGO names it, else the one on PATH) and the crates in
cargo's cache (a build has fetched them)."""
import json
import os
import pathlib
import subprocess
import sys

CARGO = os.environ.get("CARGO", "cargo")

LICENCE_FILE_PREFIXES = ("LICENSE", "LICENCE", "COPYING", "UNLICENSE")


def linked_crates(manifest):
    """The crates of normal dependencies below MANIFEST's package, itself
    left out: what its static library holds."""
    tree = subprocess.run(
        [CARGO, "tree", "--manifest-path", manifest, "--locked", "--offline", "-e", "normal,no-proc-macro",
         "--prefix", "none", "--format", "{p}"],
        check=True, capture_output=True, text=True).stdout
    found = set()
    for line in tree.splitlines()[1:]:
        words = line.replace(" (*)", "").split()
        if len(words) >= 2:
            found.add((words[0], words[1].lstrip("v")))
    # Other platforms' crates are not in the cache, nor in the executable.
    host = next(line.split(":", 1)[1].strip()
                for line in subprocess.run([CARGO, "-vV"], check=True, capture_output=True,
                                           text=True).stdout.splitlines()
                if line.startswith("host:"))
    metadata = json.loads(subprocess.run(
        [CARGO, "metadata", "--manifest-path", manifest, "--locked", "--offline", "--format-version", "1",
         "--filter-platform", host],
        check=True, capture_output=True, text=True).stdout)
    return [p for p in metadata["packages"] if (p["name"], p["version"]) in found]


def licence_texts(package):
    """The crate's own licence files, but Apache-2.0 ones; for a crate that
    builds a C library of its own (onig_sys: Oniguruma), that library's too."""
    folder = pathlib.Path(package["manifest_path"]).parent
    places = [folder]
    if package["name"].endswith("sys"):
        places += sorted(p for p in folder.iterdir() if p.is_dir())
    texts = []
    for path in sorted(p for place in places for p in place.iterdir()):
        name = path.name.upper()
        if not path.is_file() or not name.startswith(LICENCE_FILE_PREFIXES) or "APACHE" in name:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        if "Apache License" in text and "Version 2.0" in text[:400]:
            continue
        texts.append((str(path.relative_to(folder)), text.strip()))
    return texts


def main():
    template, output, *manifests = sys.argv[1:]
    crates = {}
    for manifest in manifests:
        for package in linked_crates(manifest):
            crates[(package["name"], package["version"])] = package
    lines = [pathlib.Path(template).read_text(encoding="utf-8").rstrip("\n"), ""]
    lines.append("Rust crates linked into usr/lib/orvinta/orvinta")
    lines.append("-----------------------------------------------")
    lines.append("")
    lines.append("Each crate with its authors and its licence expression; where the")
    lines.append("expression offers a choice, Orvinta takes the crate under MIT or")
    lines.append("Apache-2.0. The full text of the Apache License, Version 2.0, is in")
    lines.append("/usr/share/common-licenses/Apache-2.0 on Debian systems. The licence")
    lines.append("files the crates ship (but Apache-2.0 ones) follow the list.")
    lines.append("")
    for key in sorted(crates):
        package = crates[key]
        authors = ", ".join(package.get("authors") or []) or "its authors"
        lines.append(f"{package['name']} {package['version']}: {package.get('license') or 'see below'}")
        lines.append(f"  Copyright: {authors}")
    for key in sorted(crates):
        for name, text in licence_texts(crates[key]):
            lines.append("")
            lines.append(f"--- {key[0]} {key[1]}: {name} ---")
            lines.append("")
            lines.extend(line.rstrip() for line in text.splitlines())
    pathlib.Path(output + ".part").write_text("\n".join(lines) + "\n", encoding="utf-8")
    os.replace(output + ".part", output)


if __name__ == "__main__":
    main()
