#!/usr/bin/env python3
"""Packs a folder into a .zip or .tar.gz that is the same bytes wherever and whenever it is made.

    pack.py ARCHIVE FOLDER EPOCH

The archive holds FOLDER's own name and everything below it, in byte order of the paths, every
entry stamped with EPOCH (seconds since 1970; the zip format starts at 1980), owned by root,
mode 0755 for executables and folders and 0644 for the rest, whatever the umask was.
"""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(folder):
    base = os.path.dirname(os.path.abspath(folder))
    found = []
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                sys.exit("pack: %s is a symbolic link" % path)
            found.append(path)
    found.append(folder)
    return sorted((os.path.relpath(os.path.abspath(p), base).replace(os.sep, "/"), p) for p in found)


def mode_of(path):
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode) or st.st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def pack_zip(archive, items, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(archive, "w") as z:
        for name, path in items:
            is_dir = os.path.isdir(path)
            info = zipfile.ZipInfo(name + "/" if is_dir else name, stamp)
            info.create_system = 3
            info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG) | mode_of(path)) << 16
            if is_dir:
                info.external_attr |= 0x10
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)


def pack_tar_gz(archive, items, epoch):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, path in items:
            info = t.gettarinfo(path, arcname=name)
            info.mtime = epoch
            info.mode = mode_of(path)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.pax_headers = {}
            if info.isreg():
                with open(path, "rb") as f:
                    t.addfile(info, f)
            else:
                t.addfile(info)
    with open(archive, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch, compresslevel=9) as z:
            z.write(data.getvalue())


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    archive, folder, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    items = entries(folder)
    if archive.endswith(".zip"):
        pack_zip(archive, items, epoch)
    elif archive.endswith(".tar.gz"):
        pack_tar_gz(archive, items, epoch)
    else:
        sys.exit("pack: %s: neither .zip nor .tar.gz" % archive)


if __name__ == "__main__":
    main()
