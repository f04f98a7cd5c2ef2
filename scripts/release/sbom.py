#!/usr/bin/env python3
"""Writes the release's software bill of materials, an SPDX 2.3 JSON document: every file that
the release ships (its archives, its .deb, the page's files) with its SHA-256 and what it holds;
every program with the Debian packages (with version) that it links in, the libraries of the
system that the Linux program loads at run time, the fonts and the update image it embeds; the
page's module with the image and the runtime that emscripten compiled into it. What each program
links comes from the same link maps, read the same way, as its notices (notices.py --data); what
each archive or package holds is found by the checksums of its members.

    sbom.py OUT --released DIR --name NAME --version V --vendor NAME --domain DOMAIN
            [--copyright TEXT] --epoch SECONDS --image FILE NAME DB_VERSION
            --platform PLATFORM DATA PROGRAMS_DIR [--platform ...] [--font FILE LICENCE ...]
            [--license-file FILE] [--emscripten DIR]

--released DIR    the release's folder: every file in it is described, but the release's own
                  texts (RELEASE.txt, BUILD-RECORD.txt, SHA256SUMS and its signature) and OUT
--font FILE LICENCE  a font that a program embeds, and its licence file
--license-file F  the vendor's terms, which the vendor's files come under beside Apache-2.0
--emscripten DIR  the emscripten that compiled the page's module (its system/lib is read)

The document is the same bytes for the same inputs: its time is EPOCH, its namespace is made from
its content, in the vendor's domain.
"""
import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import urllib.parse
import zipfile

PROJECT_LICENCE = "Apache-2.0"
VENDOR_TERMS = "LicenseRef-Vendor-Terms"
# The licences that the runtime libraries of these Debian source packages are under (their
# copyright files are not machine-readable); mingw-w64's runtime is a mix of many, and stays
# NOASSERTION: its copyright file is in the notices.
DEBIAN_LICENCES = {
    "glibc": "LGPL-2.1-or-later",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "systemd": "LGPL-2.1-or-later",
}
# The parts of emscripten's runtime that a C++ module links, where its version is written, and
# their licences.
EMSCRIPTEN_RUNTIME = (
    ("musl", "libc/musl/VERSION", "MIT"),
    ("libc++", "libcxx/readme.txt", "Apache-2.0 WITH LLVM-exception"),
    ("libc++abi", "libcxxabi/readme.txt", "Apache-2.0 WITH LLVM-exception"),
    ("compiler-rt", "compiler-rt/readme.txt", "Apache-2.0 WITH LLVM-exception"),
)
# The release's own texts: they describe the release, the bill of materials among it.
OWN_TEXTS = ("RELEASE.txt", "BUILD-RECORD.txt", "SHA256SUMS", "SHA256SUMS.asc", ".kestrix-release")


def digest(data, algorithm="sha256"):
    return hashlib.new(algorithm, data).hexdigest()


def spdx_id(*parts):
    # One "." for each character that an identifier may not hold, so that g++ and g+ stay apart.
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.-]", ".", p) for p in parts)


def members(path):
    """(path below the top folder, SHA-256) of every regular file that an archive or a .deb holds."""
    below = lambda name: name.lstrip("./").partition("/")[2]
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return {(below(i.filename), digest(z.read(i))) for i in z.infolist() if not i.is_dir()}
    if path.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True, check=True).stdout
        tar = tarfile.open(fileobj=io.BytesIO(data))
    elif path.endswith(".tar.gz"):
        tar = tarfile.open(path)
    else:
        return set()
    with tar:
        return {(below(i.name), digest(tar.extractfile(i).read())) for i in tar if i.isreg()}


def dpkg_field(packages, field):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${%s}\n" % field] + sorted(packages),
                       capture_output=True, text=True)
    return dict(line.split("\t", 1) for line in r.stdout.splitlines() if "\t" in line)


def font_facts(licence):
    """(version, copyright lines, where it came from) as the font's licence file says them."""
    with open(licence, encoding="utf-8") as f:
        head, _, rest = f.read().partition("\n\n")
    version = re.search(r"\bVersion ([0-9][0-9.]*[0-9])", head)
    holders = rest.split("\n\n", 1)[0].strip()
    if not version or not re.search(r"(©|\(c\)|copyright)", holders, re.I):
        sys.exit("sbom: %s does not name the font's version and its copyright" % licence)
    return version.group(1), holders, " ".join(head.split())


class Bill:
    def __init__(self, args):
        self.args = args
        self.supplier = "Organization: " + args.vendor
        self.own = PROJECT_LICENCE + (" AND " + VENDOR_TERMS if args.license_file else "")
        self.copyright = args.copyright or "NOASSERTION"
        self.packages, self.files, self.relationships = [], [], set()
        self.by_sha = {}  # SHA-256 -> the id of the program, font or image with those bytes
        self.debian = {}

    def relate(self, a, kind, b):
        self.relationships.add((a, kind, b))

    def package(self, pid, name, version, supplier, purpose, licence, copyright_text, sha=None, **extra):
        entry = {"SPDXID": pid, "name": name, "versionInfo": version, "supplier": supplier,
                 "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                 "licenseConcluded": "NOASSERTION", "licenseDeclared": licence,
                 "copyrightText": copyright_text, "primaryPackagePurpose": purpose}
        if sha:
            entry["checksums"] = [{"algorithm": "SHA256", "checksumValue": sha}]
        entry.update(extra)
        self.packages.append(entry)
        return pid

    def debian_package(self, name, version, arch):
        key = (name, version, arch)
        if key not in self.debian:
            self.debian[key] = self.package(
                spdx_id("Debian", name, version, arch), name, version, "Organization: Debian", "LIBRARY",
                DEBIAN_LICENCES.get(self.sources.get(name), "NOASSERTION"), "NOASSERTION",
                comment="Debian package; its copyright file is in the notices beside the program",
                externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                               "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % (
                                   urllib.parse.quote(name), urllib.parse.quote(version), arch)}])
        return self.debian[key]

    def image(self):
        path, name, db = self.args.image
        with open(path, "rb") as f:
            self.image_bytes = f.read()
        sha = digest(self.image_bytes)
        self.image_id = self.by_sha[sha] = self.package(
            spdx_id("Image", name), "update image " + name, db, self.supplier, "FIRMWARE", "NOASSERTION",
            self.copyright, sha,
            comment="database version %s, %d bytes, sent byte for byte to the camera" % (db, len(self.image_bytes)))

    def fonts(self):
        self.font_ids, self.font_bytes = {}, {}
        for path, licence in self.args.font:
            name = os.path.basename(path)
            version, holders, origin = font_facts(licence)
            with open(path, "rb") as f:
                self.font_bytes[name] = f.read()
            sha = digest(self.font_bytes[name])
            self.font_ids[name] = self.by_sha[sha] = self.package(
                spdx_id("Font", name), name, version, self.supplier, "FILE", "OFL-1.1", holders, sha,
                sourceInfo=origin, comment="user-interface font; licence: " + os.path.basename(licence))

    def programs(self):
        datas = []
        for platform, data_path, programs_dir in self.args.platform:
            with open(data_path, encoding="utf-8") as f:
                datas.append((platform, json.load(f), programs_dir))
        parts = {p["package"] for _, d, _ in datas for lists in (d["programs"], d["runtime"])
                 for entries in lists.values() for p in entries}
        self.sources = {pkg: src.split(" ")[0] or pkg for pkg, src in dpkg_field(parts, "source:Package").items()}
        self.program_ids = []
        for platform, data, programs_dir in datas:
            for program in sorted(data["programs"]):
                exe = program + (".exe" if platform.startswith("windows") else "")
                with open(os.path.join(programs_dir, exe), "rb") as f:
                    content = f.read()
                pid = self.by_sha[digest(content)] = self.package(
                    spdx_id("Program", platform, exe), "%s (%s)" % (exe, platform), self.args.version,
                    self.supplier, "APPLICATION", self.own, self.copyright, digest(content))
                self.program_ids.append(pid)
                for part in data["programs"][program]:
                    self.relate(pid, "STATIC_LINK", self.debian_package(part["package"], part["version"],
                                                                        part["architecture"]))
                for lib in data["runtime"].get(program, []):
                    self.relate(pid, "DYNAMIC_LINK", self.debian_package(lib["package"], lib["version"],
                                                                         lib["architecture"]))
                for font, _ in data["fonts"].get(program, []):
                    # What the notices say it embeds, it must hold byte for byte.
                    if self.font_bytes[font] not in content:
                        sys.exit("sbom: %s (%s) does not hold the font %s" % (exe, platform, font))
                    self.relate(pid, "CONTAINS", self.font_ids[font])
                if self.image_bytes in content:
                    self.relate(pid, "CONTAINS", self.image_id)

    def runtime(self):
        """The packages of emscripten's runtime that the page's module is compiled with."""
        lib = os.path.join(self.args.emscripten, "system", "lib")
        owner = subprocess.run(["dpkg-query", "-S", lib], capture_output=True, text=True).stdout.split(":")[0]
        debian = dpkg_field([owner], "Version").get(owner, "") if owner else ""
        ids = []
        for name, where, licence in EMSCRIPTEN_RUNTIME:
            with open(os.path.join(lib, where), encoding="utf-8") as f:
                m = re.search(r"(?:^|based on release )([0-9]+\.[0-9]+\.[0-9]+)", f.read())
            if not m:
                sys.exit("sbom: %s names no version" % os.path.join(lib, where))
            ids.append(self.package(
                spdx_id("Emscripten", name, m.group(1)), name, m.group(1),
                "Organization: Debian" if debian else "NOASSERTION", "LIBRARY", licence, "NOASSERTION",
                comment="emscripten's %s, compiled into the module%s" % (
                    name, " (Debian package %s %s)" % (owner, debian) if debian else "")))
        return ids

    def released(self, folder, out_name):
        """Every file that the release ships, with what it holds."""
        shipped = []
        for top, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                rel = os.path.relpath(os.path.join(top, name), folder).replace(os.sep, "/")
                if rel not in OWN_TEXTS and rel != out_name:
                    shipped.append(rel)
        runtime = self.runtime() if self.args.emscripten else []
        file_ids = {}
        for rel in (r for r in shipped if r.startswith("web/")):
            with open(os.path.join(folder, rel), "rb") as f:
                content = f.read()
            sha = digest(content)
            fid = file_ids[rel[len("web/"):], sha] = spdx_id("File", rel)
            self.files.append({"SPDXID": fid, "fileName": "./" + rel,
                               "checksums": [{"algorithm": "SHA1", "checksumValue": digest(content, "sha1")},
                                             {"algorithm": "SHA256", "checksumValue": sha}],
                               "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
            self.relate("SPDXRef-DOCUMENT", "DESCRIBES", fid)
            if sha in self.by_sha:
                self.relate(fid, "COPY_OF", self.by_sha[sha])
            elif self.image_bytes in content:
                self.relate(fid, "CONTAINS", self.image_id)
            if rel.endswith(".wasm"):
                for rid in runtime:
                    self.relate(fid, "STATIC_LINK", rid)
        source = None
        for rel in (r for r in shipped if not r.startswith("web/")):
            path = os.path.join(folder, rel)
            with open(path, "rb") as f:
                sha = digest(f.read())
            is_source = rel.endswith("-source.tar.gz")
            pid = self.package(
                spdx_id("Release", rel), rel, self.args.version, self.supplier,
                "SOURCE" if is_source else "INSTALL" if rel.endswith(".deb") else "ARCHIVE",
                PROJECT_LICENCE + " AND OFL-1.1" if is_source else self.own, self.copyright, sha)
            self.relate("SPDXRef-DOCUMENT", "DESCRIBES", pid)
            source = pid if is_source else source
            # A program, font or image by its bytes; in the page's archive, a file of the page by
            # its name and bytes.
            page = rel.endswith("-web.zip")
            for held in members(path):
                found = page and file_ids.get(held) or self.by_sha.get(held[1])
                if found:
                    self.relate(pid, "CONTAINS", found)
        if source:
            for pid in self.program_ids:
                self.relate(pid, "GENERATED_FROM", source)

    def document(self):
        args = self.args
        doc = {
            "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
            "name": args.name,
            "creationInfo": {"created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.epoch)),
                             "creators": [self.supplier, "Tool: Kestrix UPDATER scripts/release.sh"]},
            "packages": sorted(self.packages, key=lambda p: p["SPDXID"]),
            "files": sorted(self.files, key=lambda f: f["SPDXID"]),
            "relationships": [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
                              for a, t, b in sorted(self.relationships)],
        }
        if args.license_file:
            with open(args.license_file, encoding="utf-8") as f:
                doc["hasExtractedLicensingInfos"] = [{"licenseId": VENDOR_TERMS, "name": "the terms of " + args.vendor,
                                                      "extractedText": f.read()}]
        # A namespace of its own for every different document, and the same one for the same.
        content = hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()[:32]
        doc["documentNamespace"] = "https://%s/spdx/%s-%s" % (args.domain, urllib.parse.quote(args.name), content)
        return doc


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--released", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--vendor", required=True)
    p.add_argument("--domain", required=True)
    p.add_argument("--copyright", default="")
    p.add_argument("--epoch", type=int, required=True)
    p.add_argument("--image", nargs=3, required=True, metavar=("FILE", "NAME", "DB_VERSION"))
    p.add_argument("--font", nargs=2, action="append", default=[], metavar=("FILE", "LICENCE"))
    p.add_argument("--license-file")
    p.add_argument("--emscripten")
    p.add_argument("--platform", nargs=3, action="append", default=[],
                   metavar=("PLATFORM", "DATA", "PROGRAMS_DIR"))
    args = p.parse_args()

    bill = Bill(args)
    bill.image()
    bill.fonts()
    bill.programs()
    bill.released(args.released, os.path.relpath(os.path.abspath(args.out), os.path.abspath(args.released)))
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(bill.document(), f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
