#!/usr/bin/env python3
"""Writes the build record of a release: the Debian packages, with their versions, of the
toolchain that built it. The same bytes come only from the same packages, so whoever rebuilds a
release compares this with `dpkg-query -W` on their machine.

    record.py OUT --title TEXT --build DIR [--build DIR ...] [--map MAP ...] [--package NAME ...]

--build DIR   a CMake build folder: its compilers, resource compiler, archiver and linker (and
              what the compilers run: cc1, cc1plus, as, ld) are looked up
--map MAP     a linker map: the packages of the libraries and start files linked in
--package N   a package the release ran besides (cmake, dpkg-dev, osslsigncode, ...)
Exits 1 when a compiler or a linked file comes from no installed package.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from notices import linked_files, packages_of  # noqa: E402

CACHE_TOOLS = ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_RC_COMPILER", "CMAKE_AR",
               "CMAKE_LINKER", "CMAKE_ASM_COMPILER")
# What a GCC driver runs for it; -print-prog-name finds the one that driver takes.
GCC_PROGRAMS = ("cc1", "cc1plus", "as", "ld", "collect2")


def query(pkg, field):
    r = subprocess.run(["dpkg-query", "-W", "-f=${%s}" % field, pkg], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def cache_tools(build):
    tools = []
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^(\w+):\w+=(.*)$", line.rstrip("\n"))
            if m and m.group(1) in CACHE_TOOLS and m.group(2).startswith("/"):
                tools.append(m.group(2))
    return tools


def driver_programs(compiler):
    found = []
    for prog in GCC_PROGRAMS:
        r = subprocess.run([compiler, "-print-prog-name=" + prog], capture_output=True, text=True)
        path = r.stdout.strip()
        # A bare name is what the driver finds on the PATH.
        if r.returncode == 0 and path and not path.startswith("/"):
            path = shutil.which(path) or ""
        if path and os.path.exists(path):
            found.append(path)
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--title", required=True)
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--map", action="append", default=[])
    p.add_argument("--package", action="append", default=[])
    args = p.parse_args()

    # package -> what it was used for
    uses = {}
    missing = []

    def add(pkg, use):
        uses.setdefault(pkg, set()).add(use)

    tools = []
    emscripten_parts = []
    for build in args.build:
        for tool in cache_tools(build):
            tools.append(tool)
            if re.search(r"(gcc|g\+\+|cc|c\+\+)(-posix)?(-\d+)?$", os.path.basename(tool)):
                tools += driver_programs(tool)
    linked = sorted({path for m in args.map for path in linked_files(m)})
    # The name that was run and the file it leads to may come from two packages (/usr/bin/as in
    # binutils, x86_64-linux-gnu-as in binutils-x86-64-linux-gnu): both count.
    owners = packages_of(tools + [os.path.realpath(t) for t in tools] + linked)
    for tool in tools:
        pkgs = {owners[tool], owners[os.path.realpath(tool)]} - {None}
        if not pkgs:
            missing.append(tool)
        for pkg in sorted(pkgs):
            add(pkg, os.path.basename(tool))
            # emscripten's drivers run the LLVM, binaryen and node of its dependencies.
            if pkg == "emscripten":
                for dep in re.split(r",\s*", query(pkg, "Depends")):
                    name = dep.split()[0].split(":")[0] if dep else ""
                    if name:
                        emscripten_parts.append(name)
    for path in linked:
        # The project's own objects are no toolchain's.
        if owners[path]:
            add(owners[path], "linked: " + os.path.basename(path))
    for pkg in args.package:
        add(pkg, "ran")
    for pkg in emscripten_parts:
        add(pkg, "run by emscripten")
    if missing:
        sys.exit("record: no installed package owns:\n  " + "\n  ".join(sorted(set(missing))))

    system = ""
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))
        system = fields.get("PRETTY_NAME", "")
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as f:
            system += " (debian_version %s)" % f.read().strip()
    installed = {}
    r = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Version}\t${Architecture}\t${db:Status-Status}\n"]
                       + sorted(uses), capture_output=True, text=True)
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    for line in r.stdout.splitlines():
        pkg, version, arch, status = line.split("\t")
        # Of several architectures (libc6 for amd64 and i386 beside Wine), the system's own.
        if status == "installed" and (pkg not in installed or arch in (native, "all")):
            installed[pkg] = (version, arch)
    rows = []
    for pkg in sorted(p for p in uses if p in installed):
        linked = sorted(u[len("linked: "):] for u in uses[pkg] if u.startswith("linked: "))
        used = sorted(u for u in uses[pkg] if not u.startswith("linked: "))
        what = ", ".join(used + (["linked " + " ".join(linked)] if linked else []))
        rows.append((pkg,) + installed[pkg] + (what,))
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    out = [args.title, "=" * len(args.title), "",
           "The Debian packages that built this release: the same packages give the same bytes.",
           "Compare with your machine's: dpkg-query -W PACKAGE", "",
           "built on: " + system, ""]
    for pkg, version, arch, what in rows:
        out.append("%-*s  %-*s  %-5s  %s" % (width, pkg, vwidth, version, arch, what))
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
