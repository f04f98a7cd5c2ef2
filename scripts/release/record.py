#!/usr/bin/env python3
"""Writes the build record of a release: what ran (each tool's path and version) and the
packages, with their versions, of the toolchain that built it and of the libraries those tools
loaded (zlib and liblzma decide every compressed byte). The same bytes come only from the same
packages, so whoever rebuilds a release compares this with `dpkg-query -W` on their machine.
A package whose installed version no Debian archive that apt knows has, and a tool that comes
from no package, are named as not Debian's.

    record.py OUT --title TEXT --build DIR [--build DIR ...] [--map MAP ...] [--ran PATH ...]

--build DIR   a CMake build folder: its compilers, resource compiler, archiver and linker (and
              what the compilers run: cc1, cc1plus, as, ld) and CMake itself are looked up
--map MAP     a linker map: the packages of the libraries and start files linked in
--ran PATH    a tool the release ran besides (as the PATH gave it: /usr/bin/cmake, ...)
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
               "CMAKE_LINKER", "CMAKE_ASM_COMPILER", "CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM")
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


def first_line(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    return next((line.strip() for line in (r.stdout + r.stderr).splitlines() if line.strip()), "?")


def loaded_libraries(path):
    """The shared libraries that a program loads, or for a script, its interpreter."""
    with open(path, "rb") as f:
        head = f.read(256)
    if head.startswith(b"#!"):
        interpreter = head[2:].split(b"\n")[0].split()
        return [interpreter[0].decode()] if interpreter and interpreter[0] != b"/usr/bin/env" else []
    if not head.startswith(b"\x7fELF"):
        return []
    r = subprocess.run(["ldd", path], capture_output=True, text=True)
    return re.findall(r"=> (/\S+)", r.stdout)


def debian_origins(packages):
    """package -> whether its installed version comes from Debian, or None when apt knows no
    archive of Debian's at all (its lists were never fetched). A version that Debian's archives
    have is Debian's; so is one older than theirs (they have moved on since it was installed); a
    newer one came from elsewhere."""
    policy = subprocess.run(["apt-cache", "policy"], capture_output=True, text=True).stdout
    sources, debian = None, set()
    for line in policy.splitlines():
        m = re.match(r"^ *-?\d+ (\S+ \S+ \S+ Packages)$", line)
        if m:
            sources = m.group(1)
        elif sources and re.match(r"^ +release .*\bo=Debian\b", line):
            debian.add(sources)
    if not debian:
        return None
    r = subprocess.run(["apt-cache", "policy"] + sorted(packages), capture_output=True, text=True).stdout
    found, ours, pkg, version, mine = {}, {}, None, None, False
    for line in r.splitlines():
        if re.match(r"^\S+:$", line):
            pkg = line[:-1].split(":")[0]
            found.setdefault(pkg, False)
        elif re.match(r"^ +(\*\*\*| {3}) \S+ -?\d+$", line):
            mine, version = line.strip().startswith("***"), line.split()[-2]
        elif pkg and version:
            m = re.match(r"^ +-?\d+ (\S+ \S+ \S+ Packages)$", line)
            if m and m.group(1) in debian:
                found[pkg] = found[pkg] or mine
                ours.setdefault(pkg, set()).add(version)
    for pkg in (p for p in packages if not found.get(p) and p in ours):
        found[pkg] = any(subprocess.run(["dpkg", "--compare-versions", packages[pkg][0], "lt", v]).returncode == 0
                         for v in ours[pkg])
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--title", required=True)
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--map", action="append", default=[])
    p.add_argument("--ran", action="append", default=[])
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
    ran = []
    for tool in args.ran:
        real = os.path.realpath(tool)
        libraries = loaded_libraries(real)
        lib_owners = packages_of([tool, real] + libraries)
        pkgs = sorted({lib_owners[tool], lib_owners[real]} - {None})
        name = os.path.basename(tool)
        for pkg in pkgs:
            add(pkg, "ran")
        for lib in libraries:
            if lib_owners[lib]:
                add(lib_owners[lib], "loaded by " + name)
        version = first_line([tool, "--version"])
        ran.append((tool + ("" if real == tool else " -> " + real), version,
                    ", ".join(pkgs) if pkgs else "NOT FROM A DEBIAN PACKAGE"))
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
    origins = debian_origins(installed)
    rows = []
    for pkg in sorted(p for p in uses if p in installed):
        linked = sorted(u[len("linked: "):] for u in uses[pkg] if u.startswith("linked: "))
        used = sorted(u for u in uses[pkg] if not u.startswith("linked: "))
        what = ", ".join(used + (["linked " + " ".join(linked)] if linked else []))
        rows.append((pkg,) + installed[pkg] + (what,))
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    twidth = max(len(r[0]) for r in ran) if ran else 0
    out = [args.title, "=" * len(args.title), "",
           "What ran, as the PATH gave it: its version and the package it comes from."]
    out += ["  %-*s  %s  (%s)" % (twidth, tool, package, version) for tool, version, package in ran]
    out += ["", "The packages that built this release: the same packages give the same bytes.",
            "Compare with your machine's: dpkg-query -W PACKAGE", "",
            "built on: " + system, ""]
    if origins is None:
        out += ["(apt knows no Debian archive here, so where each package came from is not known)", ""]
    outside = [r for r in rows if origins and not origins.get(r[0])]
    for title, group in (("Debian's packages:", [r for r in rows if r not in outside]),
                         ("Not from Debian: no Debian archive that apt knows has these versions:", outside)):
        if group:
            out.append(title)
            out += ["%-*s  %-*s  %-5s  %s" % (width, pkg, vwidth, version, arch, what)
                    for pkg, version, arch, what in group]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
