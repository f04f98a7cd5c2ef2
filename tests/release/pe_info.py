#!/usr/bin/env python3
"""Prints what a Windows executable says about itself, as JSON: its version block (the fixed
file and product versions, the file flags and the strings) and its manifest, read from its resource section.

    pe_info.py EXE
"""
import json
import struct
import sys

RT_VERSION, RT_MANIFEST = 16, 24


def resources(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
    table = opt + opt_size
    for i in range(sections):
        _, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if vaddr <= rsrc_rva < vaddr + max(vsize, rsize):
            base = raw + rsrc_rva - vaddr
            delta = vaddr - raw
            break
    else:
        return {}

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for k in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * k)
            yield name, target

    found = {}
    for type_id, t in entries(0):
        for _, n in entries(t & 0x7FFFFFFF):
            for _, leaf in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found.setdefault(type_id, []).append(data[rva - delta:rva - delta + size])
    return found


def version_node(block, pos):
    length, value_length, kind = struct.unpack_from("<HHH", block, pos)
    end = pos + length
    key_end = pos + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[pos + 6:key_end].decode("utf-16-le")
    cur = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = block[cur:cur + 2 * value_length].decode("utf-16-le").rstrip("\0")
        cur += 2 * value_length
    else:
        value = block[cur:cur + value_length]
        cur += value_length
    children = []
    cur = (cur + 3) & ~3
    while cur < end:
        child, cur = version_node(block, cur)
        children.append(child)
        cur = (cur + 3) & ~3
    return (key, value, children), end


def version_info(block):
    (key, fixed, children), _ = version_node(block, 0)
    info = {}
    if len(fixed) >= 52:
        sig, _, fms, fls, pms, pls, mask, flags = struct.unpack_from("<IIIIIIII", fixed, 0)
        assert sig == 0xFEEF04BD
        fmt = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        info["FixedFileVersion"] = fmt(fms, fls)
        info["FixedProductVersion"] = fmt(pms, pls)
        info["FileFlags"] = flags & mask
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, strings in tables:
                for name, value, _ in strings:
                    info[name] = value
    return info


def main():
    data = open(sys.argv[1], "rb").read()
    found = resources(data)
    out = {"version": version_info(found[RT_VERSION][0]) if RT_VERSION in found else None,
           "manifest": found[RT_MANIFEST][0].decode("utf-8", "replace") if RT_MANIFEST in found else None}
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    print()


if __name__ == "__main__":
    main()
