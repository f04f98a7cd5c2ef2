#!/usr/bin/env python3
"""Writes the release's software bill of materials, an SPDX 2.3 JSON document: every program with
its SHA-256, the Debian packages (with version) that each one links in, the libraries of the
system that the Linux program loads at run time, the fonts and the update image each one embeds.
What each program links comes from the same link maps, read the same way, as its notices
(notices.py --data).

    sbom.py OUT --name NAME --version V --vendor NAME [--copyright TEXT] --epoch SECONDS
            --image FILE NAME --fonts DIR --platform PLATFORM DATA PROGRAMS_DIR [--platform ...]

The document is the same bytes for the same inputs: its time is EPOCH, its namespace is made from
its content.
"""
import argparse
import hashlib
import json
import os
import re
import sys
import time
import urllib.parse

# The programs that embed the update image; Update.exe alone embeds the fonts.
IMAGE_PROGRAMS = ("Update", "kestrix-update")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def spdx_id(*parts):
    # One "." for each character that an identifier may not hold, so that g++ and g+ stay apart.
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.-]", ".", p) for p in parts)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--vendor", required=True)
    p.add_argument("--copyright", default="")
    p.add_argument("--epoch", type=int, required=True)
    p.add_argument("--image", nargs=2, required=True, metavar=("FILE", "NAME"))
    p.add_argument("--fonts", required=True)
    p.add_argument("--platform", nargs=3, action="append", default=[],
                   metavar=("PLATFORM", "DATA", "PROGRAMS_DIR"))
    args = p.parse_args()

    supplier = "Organization: " + args.vendor
    packages, relationships = [], []
    debian = {}  # (name, version, arch) -> SPDX id

    def debian_package(name, version, arch, purpose):
        key = (name, version, arch)
        if key not in debian:
            debian[key] = spdx_id("Debian", name, version, arch)
            packages.append({
                "SPDXID": debian[key], "name": name, "versionInfo": version,
                "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
                "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
                "comment": "Debian package; its copyright file is in the notices beside the program",
                "primaryPackagePurpose": purpose,
                "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                  "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % (
                                      urllib.parse.quote(name), urllib.parse.quote(version), arch)}]})
        return debian[key]

    image_file, image_name = args.image
    image_id = spdx_id("Image", image_name)
    packages.append({
        "SPDXID": image_id, "name": "update image " + image_name, "versionInfo": args.version,
        "supplier": supplier, "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(image_file)}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
        "copyrightText": args.copyright or "NOASSERTION", "primaryPackagePurpose": "FIRMWARE",
        "comment": "%d bytes, sent byte for byte to the camera" % os.path.getsize(image_file)})
    font_ids = {}

    def font(name, licences):
        if name not in font_ids:
            path = os.path.join(args.fonts, name)
            texts = "".join(open(os.path.join(args.fonts, lic), encoding="utf-8", errors="replace").read()
                            for lic in licences)
            font_ids[name] = spdx_id("Font", name)
            packages.append({
                "SPDXID": font_ids[name], "name": name, "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False, "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(path)}],
                "licenseConcluded": "NOASSERTION",
                "licenseDeclared": ("OFL-1.1" if re.search(r"SIL Open Font License,? Version 1\.1", texts, re.I)
                                    else "NOASSERTION"),
                "copyrightText": "NOASSERTION", "primaryPackagePurpose": "FILE",
                "comment": "user-interface font; licences: " + ", ".join(licences)})
        return font_ids[name]

    for platform, data_path, programs_dir in args.platform:
        with open(data_path, encoding="utf-8") as f:
            data = json.load(f)
        for program in sorted(data["programs"]):
            exe = program + (".exe" if platform.startswith("windows") else "")
            pid = spdx_id("Program", platform, exe)
            packages.append({
                "SPDXID": pid, "name": "%s (%s)" % (exe, platform), "versionInfo": args.version,
                "supplier": supplier, "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                "checksums": [{"algorithm": "SHA256",
                               "checksumValue": sha256(os.path.join(programs_dir, exe))}],
                "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
                "copyrightText": args.copyright or "NOASSERTION", "primaryPackagePurpose": "APPLICATION"})
            relationships.append(("SPDXRef-DOCUMENT", "DESCRIBES", pid))
            for part in data["programs"][program]:
                did = debian_package(part["package"], part["version"], part["architecture"], "LIBRARY")
                relationships.append((pid, "STATIC_LINK", did))
            for lib in data["runtime"].get(program, []):
                did = debian_package(lib["package"], lib["version"], lib["architecture"], "LIBRARY")
                relationships.append((pid, "DYNAMIC_LINK", did))
            for name in data["fonts"].get(program, []):
                relationships.append((pid, "CONTAINS", font(name, data["font_licences"][program])))
            if program in IMAGE_PROGRAMS:
                relationships.append((pid, "CONTAINS", image_id))

    doc = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": args.name,
        "creationInfo": {"created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.epoch)),
                         "creators": [supplier, "Tool: Kestrix UPDATER scripts/release.sh"]},
        "packages": sorted(packages, key=lambda p: p["SPDXID"]),
        "relationships": [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
                          for a, t, b in sorted(set(relationships))],
    }
    # A namespace of its own for every different document, and the same one for the same.
    digest = hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()[:32]
    doc["documentNamespace"] = "https://spdx.kestrix.example/%s-%s" % (args.name, digest)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
