#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for one platform of a release from what its programs link and
embed: the linker's map of each program names the archive members and objects that went in,
the package that installed each of them gives its licence text, and each font that Update.exe
embeds brings its licence file.

    notices.py OUT --title TEXT --own-terms TEXT --program NAME MAP [--program ...]
               [--font NAME FILE LICENCE ...] [--own DIR ...] [--runtime NAME LIB ...] [--data FILE]

--own DIR     a folder whose files are the project's own (the sources, the build): no notice
--own-terms TEXT  the sentence that says under which terms the rest of the programs comes
--font NAME FILE LICENCE  the program NAME embeds the font FILE, whose licence text is LICENCE
--runtime NAME LIB  NAME loads LIB from the system at run time (named only; not shipped)
--data FILE   also write what was found, as JSON, for the software bill of materials: per
              program the packages (with version) and files linked in, the fonts embedded (with
              their licence files) and the libraries loaded at run time with the package that
              has them
Exits 1 when something linked comes from no installed package, so that no notice is missing.
"""
import argparse
import functools
import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap

ARCHIVE_MEMBER = re.compile(r"^(/\S+?\.a)\(")
LOADED_OBJECT = re.compile(r"^LOAD (/\S+\.o)$")


def linked_files(map_path):
    """The absolute paths of the archives that gave members and the objects that were loaded."""
    found = set()
    in_members = False
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Archive member included"):
                in_members = True
                continue
            if in_members and re.match(r"^[A-Z][a-z]", line):
                in_members = False
            m = ARCHIVE_MEMBER.match(line) if in_members else None
            if m:
                found.add(os.path.normpath(m.group(1)))
            m = LOADED_OBJECT.match(line)
            if m:
                found.add(os.path.normpath(m.group(1)))
    return found


def candidates(path):
    """The names under which dpkg may know a file, in this order: as given, resolved, and each
    with or without /usr."""
    found = [path, os.path.realpath(path)]
    for p in list(found):
        found.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    return found


def packages_of(paths):
    """path -> the package that owns it (None when none does), as package_of() finds it, with one
    dpkg-query for all of them: one call per file costs seconds."""
    names = sorted({c for p in paths for c in candidates(p)})
    owner = {}
    if names:
        r = subprocess.run(["dpkg-query", "-S"] + names, capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if line.startswith(("diversion ", "local diversion ")):
                continue
            # "pkg[:arch][, pkg2]: path"
            owners, _, found = line.rpartition(": ")
            owner.setdefault(found, owners.split(",")[0].strip().split(":")[0])
    return {p: next((owner[c] for c in candidates(p) if c in owner), None) for p in paths}


def package_of(path):
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/usr/"):
            candidates.append(p[4:])
        else:
            candidates.append("/usr" + p)
    for p in candidates:
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            # "pkg[:arch][, pkg2]: path"
            owners = r.stdout.splitlines()[0].rsplit(": ", 1)[0]
            return owners.split(",")[0].strip().split(":")[0]
    return None


@functools.lru_cache(maxsize=None)
def package_info(pkg):
    """(version, architecture) of an installed package; of the system's own architecture when
    several are installed (libc6 for amd64 and i386 beside Wine)."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}\n", pkg], capture_output=True, text=True)
    rows = [tuple(line.split("\t")) for line in r.stdout.splitlines() if "\t" in line]
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    for want in (native, "all"):
        for row in rows:
            if row[1] == want:
                return row
    return rows[0] if rows else ("", "")


def package_version(pkg):
    return package_info(pkg)[0]


def runtime_package(lib):
    """The package of the system that has the library LIB (libc.so.6), as the loader finds it."""
    for folder in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64"):
        path = os.path.join(folder, lib)
        if os.path.exists(path):
            return package_of(path)
    return None


def package_arch(pkg):
    return package_info(pkg)[1]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().rstrip("\n") + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--title", required=True)
    p.add_argument("--program", nargs=2, action="append", default=[], metavar=("NAME", "MAP"))
    p.add_argument("--own-terms", required=True)
    p.add_argument("--font", nargs=3, action="append", default=[], metavar=("NAME", "FILE", "LICENCE"))
    p.add_argument("--own", action="append", default=[])
    p.add_argument("--runtime", nargs="+", action="append", default=[])
    p.add_argument("--data")
    args = p.parse_args()
    own = [os.path.realpath(d) + os.sep for d in args.own]

    # package -> {"files": set, "programs": set}
    packages = {}
    missing = []
    # program -> package -> files: what the bill of materials lists
    per_program = {}
    linked = {name: sorted(p for p in linked_files(map_path) if not any(os.path.realpath(p).startswith(d) for d in own))
              for name, map_path in args.program}
    owners = packages_of(sorted({p for paths in linked.values() for p in paths}))
    for name, _ in args.program:
        for path in linked[name]:
            pkg = owners[path]
            if pkg is None:
                missing.append("%s (linked into %s)" % (path, name))
                continue
            entry = packages.setdefault(pkg, {"files": set(), "programs": set()})
            entry["files"].add(os.path.basename(path))
            entry["programs"].add(name)
            per_program.setdefault(name, {}).setdefault(pkg, set()).add(os.path.basename(path))
    if missing:
        sys.exit("notices: no installed package owns, so no licence is known for:\n  " + "\n  ".join(missing))

    sections = []
    # Packages whose licence texts are the same (a compiler's gcc and g++ parts) share a section.
    by_text = {}
    for pkg in sorted(packages):
        copyright_file = "/usr/share/doc/%s/copyright" % pkg
        if not os.path.isfile(copyright_file):
            sys.exit("notices: package %s has no %s" % (pkg, copyright_file))
        text = read(copyright_file)
        key = hashlib.sha256(text.encode()).hexdigest()
        group = by_text.setdefault(key, {"text": text, "pkgs": [], "files": set(), "programs": set()})
        group["pkgs"].append("%s %s" % (pkg, package_version(pkg)))
        group["files"] |= packages[pkg]["files"]
        group["programs"] |= packages[pkg]["programs"]
    for group in sorted(by_text.values(), key=lambda g: g["pkgs"]):
        head = ("Linked into %s: %s\nFrom the Debian package%s %s; its copyright file follows.\n"
                % (", ".join(sorted(group["programs"])), ", ".join(sorted(group["files"])),
                   "s" if len(group["pkgs"]) > 1 else "", ", ".join(group["pkgs"])))
        sections.append((head, group["text"]))
    for name, font, lic in args.font:
        sections.append(("Embedded in %s: the user-interface font %s; its licence %s follows.\n"
                         % (name, os.path.basename(font), os.path.basename(lic)), read(lic)))

    rule = "=" * 78 + "\n"
    out = [args.title + "\n", rule,
           textwrap.fill("The programs of this archive contain the third-party parts below, each with "
                         "its licence text. " + args.own_terms, 78) + "\n"]
    for name, *libs in args.runtime:
        out.append("\n%s uses these libraries of the system at run time (not shipped here): %s\n"
                   % (name, ", ".join(libs)))
    for head, text in sections:
        out += ["\n", rule, head, rule, "\n", text]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(out))

    if args.data:
        runtime = {}
        for name, *libs in args.runtime:
            for lib in libs:
                pkg = runtime_package(lib)
                if pkg is None:
                    sys.exit("notices: no installed package has %s, which %s loads" % (lib, name))
                runtime.setdefault(name, []).append({"library": lib, "package": pkg,
                                                     "version": package_version(pkg),
                                                     "architecture": package_arch(pkg)})
        data = {
            "programs": {name: [{"package": pkg, "version": package_version(pkg),
                                 "architecture": package_arch(pkg), "files": sorted(files)}
                                for pkg, files in sorted(pkgs.items())]
                         for name, pkgs in sorted(per_program.items())},
            "fonts": {name: sorted([os.path.basename(f), os.path.basename(lic)]
                                   for n, f, lic in args.font if n == name)
                      for name in sorted({n for n, _, _ in args.font})},
            "runtime": runtime,
        }
        with open(args.data, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
