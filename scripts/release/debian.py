#!/usr/bin/env python3
"""The Linux side of a release: the manual page, the bash completion and the udev rule beside
kestrix-update, and the .deb that installs them.

    debian.py extras FOLDER BINARY VERSION USB_IDS
    debian.py deb OUTDIR LINUX_FOLDER VERSION MAINTAINER VENDOR COPYRIGHT EPOCH IMAGE_LINE
              APPSTREAM_ID SUPPORT_URL

USB_IDS is "vvvv:pppp,..." (lower-case) or empty: then there is no udev rule. LINUX_FOLDER holds
what the Linux archive holds: the program, its man page, completion and udev rule, LICENSE.txt
(and the vendor's LICENSE-VENDOR.txt), THIRD-PARTY-NOTICES.txt. SUPPORT_URL may be empty.
"""
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PACKAGE = "kestrix-update"
RULES = "70-kestrix-update.rules"  # before 73-seat-late.rules, which acts on uaccess
SUMMARY = "update Kestrix dashboard cameras over their USB serial port"


def udev_rule(ids):
    lines = ["# Kestrix dashboard cameras: the user at the machine may open their serial port without",
             "# root (uaccess), and ModemManager does not probe them as modems."]
    for pair in ids.split(","):
        vendor, product = pair.split(":")
        match = 'ATTRS{idVendor}=="%s", ATTRS{idProduct}=="%s"' % (vendor, product)
        lines.append('SUBSYSTEM=="tty", %s, TAG+="uaccess", ENV{ID_MM_DEVICE_IGNORE}="1"' % match)
        lines.append('SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", %s, ENV{ID_MM_DEVICE_IGNORE}="1"'
                     % match.replace("ATTRS", "ATTR"))
    return "\n".join(lines) + "\n"


def appstream(rules, component_id):
    """AppStream metadata that tells software centres which cameras the package is for."""
    with open(rules) as f:
        ids = re.findall(r'SUBSYSTEM=="tty", ATTRS\{idVendor\}=="(\w+)", ATTRS\{idProduct\}=="(\w+)"', f.read())
    modaliases = "".join("    <modalias>usb:v%sp%sd*</modalias>\n" % (v.upper(), p.upper()) for v, p in ids)
    return """<?xml version="1.0" encoding="UTF-8"?>
<component type="console-application">
  <id>%s</id>
  <metadata_license>FSFAP</metadata_license>
  <name>kestrix-update</name>
  <summary>Update Kestrix dashboard cameras over their USB serial port</summary>
  <description>
    <p>Brings a Kestrix dashboard camera up to date over USB with the update image built in.</p>
  </description>
  <provides>
    <binary>kestrix-update</binary>
%s  </provides>
</component>
""" % (component_id, modaliases)


def help_of(binary):
    return subprocess.run([binary, "--help"], capture_output=True, text=True, check=True,
                          env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}).stdout


def options_of(binary):
    text = help_of(binary)
    return sorted(set(re.findall(r"^ {2}(--[a-z][a-z-]*)", text, re.M))), text


def completion(binary):
    options, _ = options_of(binary)
    return """# bash completion for kestrix-update
_kestrix_update() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} p
    case $prev in
        --port)
            # The serial ports that cameras come as, not every terminal of the system.
            COMPREPLY=()
            for p in /dev/ttyACM* /dev/ttyUSB*; do
                [ -e "$p" ] && [[ $p == "$cur"* ]] && COMPREPLY+=("$p")
            done
            return ;;
        --image | --log | --trace | --state)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --log-format)
            mapfile -t COMPREPLY < <(compgen -W "text json" -- "$cur")
            return ;;
        --match)
            return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "%s" -- "$cur")
}
complete -o filenames -F _kestrix_update kestrix-update
""" % " ".join(options)


def roff(text):
    """Text for a manual page: backslashes kept, options' hyphens as minus signs, and no line
    that troff would take for a request."""
    if any(ord(c) > 126 for c in text):
        sys.exit("debian: the help text is not plain ASCII: %r" % text)
    text = text.replace("\\", "\\e")
    # Options and the program's name are typed as they are printed: minus signs, not hyphens.
    text = re.sub(r"(?<![\w-])(--?[a-z][\w-]*|%s)" % PACKAGE, lambda m: m.group(1).replace("-", "\\-"), text)
    return "\\&" + text if text[:1] in (".", "'") else text


def option_term(term):
    """"--port DEVICE" -> bold option, italic placeholder; a literal value ("json") in bold."""
    words = term.split(" ")
    out = ["\\fB%s\\fR" % roff(words[0])]
    for w in words[1:]:
        out.append(("\\fI%s\\fR" if re.match(r"^[A-Z][A-Z,.\[\]]*$", w) else "\\fB%s\\fR") % roff(w))
    return " ".join(out)


def parse_help(text):
    """The sections of --help: its usage lines, the paragraphs before "options:", the option and
    exit status lists with the paragraphs that follow each, and the rest. Exits on a line that
    fits none of them, so that the manual page never silently loses a part of the help."""
    blocks = [b.split("\n") for b in re.split(r"\n\s*\n", text.strip("\n"))]
    if not blocks[0][0].startswith("usage: "):
        sys.exit("debian: --help does not start with 'usage: '")
    width = len("usage: ")
    usage = [blocks[0][0][width:]] + [line[width:] for line in blocks[0][1:]]
    sections = {"description": [], "options": [], "exit status": [], "notes": []}
    current = "description"
    for block in blocks[1:]:
        head = block[0]
        if head in ("options:", "exit status:"):
            current = head[:-1]
            entries, para = sections[current], None
            for line in block[1:]:
                m = re.match(r"^  (\S+(?: \S+)*?)  +(\S.*)$", line)
                if para is None and m and (current == "options" and m.group(1).startswith("-") or
                                           current == "exit status" and m.group(1).isdigit()):
                    entries.append(("entry", m.group(1), [m.group(2)]))
                elif para is None and entries and line.startswith("      ") and line.strip():
                    entries[-1][2].append(line.strip())
                elif not line.startswith(" ") and line.strip():
                    if para is None:
                        para = []
                        entries.append(("para", None, para))
                    para.append(line)
                else:
                    sys.exit("debian: --help, %s: a line that is no entry: %r" % (current, line))
            current = "notes" if current == "exit status" else current
            continue
        if any(line.startswith(" ") for line in block):
            sys.exit("debian: --help: an indented block outside the lists: %r" % block[0])
        target = sections[current]
        target.append(("para", None, block))
    if not sections["options"] or not sections["exit status"]:
        sys.exit("debian: --help has no 'options:' or no 'exit status:' list")
    return usage, sections


# What --help cannot say: the program's surroundings once the .deb has installed it.
ENVIRONMENT = [
    ("LC_ALL, LC_MESSAGES, LANG", "the language and the character set of the texts, as NOTES says"),
    ("TMPDIR", "where an image read from a pipe is kept while it is sent (default /tmp)"),
    ("JOURNAL_STREAM, NOTIFY_SOCKET", "set by systemd: with them the station writes its lines to the "
     "journal as entries with fields (see JOURNAL) and tells systemd that it is ready, its status "
     "and that it is alive"),
]
FILES = [
    ("/lib/systemd/system/kestrix-station.service", "the station as a service: kestrix-update --watch with "
     "the options of /etc/default/kestrix-station; the package leaves it disabled "
     "(systemctl enable --now kestrix-station starts it)"),
    ("/etc/default/kestrix-station", "the service's options: KESTRIX_MATCH (the cameras' USB ids or "
     "product texts), KESTRIX_LOG (default /var/log/kestrix-station/station.jsonl), KESTRIX_LOG_FORMAT "
     "(json or text) and KESTRIX_STATION_NAME (default: the host name)"),
    ("/var/log/kestrix-station/", "the service's log, which /etc/logrotate.d/kestrix-station rotates "
     "weekly (SIGHUP reopens it)"),
    ("/var/lib/kestrix-station/station.state", "the service's state (--state): the cameras it updated "
     "that are still plugged in, which a restart leaves alone, and its counts of the day, the week and "
     "all; a purge removes it with the logs"),
    ("/run/lock/LCK..DEVICE", "the lock file of a serial port (LCK..ttyACM0) while a camera on it is "
     "updated, shared with the other programs that open serial ports"),
    ("/lib/udev/rules.d/70-kestrix-update.rules", "with the cameras' USB ids: the user at the machine "
     "may open a camera's port without root, and ModemManager leaves it alone"),
    ("/usr/share/doc/kestrix-update/", "README, and copyright: the licences of the program and of the "
     "parts of other projects in it"),
]
JOURNAL = ("Under systemd each line of the station is a journal entry with the fields KESTRIX_EVENT "
           "(update, station_start, station_stop, plugged_in, skipped, already_updated, not_taken, "
           "open_denied, log_failed, not_recorded, log_behind, log_backlog_full, log_caught_up, "
           "state_damaged, state_failed), KESTRIX_STATION, KESTRIX_TOOL_VERSION and, for an update, KESTRIX_RESULT "
           "(updated, failed, stopped), KESTRIX_RESULT_CODE, KESTRIX_RESULT_TEXT, KESTRIX_CAUSE, "
           "KESTRIX_DEVICE, KESTRIX_USB_ID, KESTRIX_PORT_PATH, KESTRIX_SERIAL, KESTRIX_DEVICE_VERSION, "
           "KESTRIX_IMAGE_DATABASE_VERSION, KESTRIX_IMAGE_SIZE, KESTRIX_IMAGE_SHA256, KESTRIX_SECONDS, "
           "KESTRIX_START and KESTRIX_END: journalctl -u kestrix-station KESTRIX_RESULT=failed")
SEE_ALSO = ["systemctl(1)", "journalctl(1)", "systemd.exec(5)", "udev(7)", "logrotate(8)"]


def man_page(binary, version, out, ids):
    usage, sections = parse_help(help_of(binary))
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    date = time.strftime("%Y-%m-%d", time.gmtime(epoch))
    lines = ['.TH KESTRIX\\-UPDATE 1 "%s" "%s %s" "User Commands"' % (date, PACKAGE, version),
             ".SH NAME", "%s \\- %s" % (roff(PACKAGE), roff(SUMMARY)), ".SH SYNOPSIS", ".nf"]
    for line in usage:
        lines.append(re.sub(r"^" + re.escape(roff(PACKAGE)), lambda m: "\\fB%s\\fR" % m.group(0), roff(line)))
    lines.append(".fi")
    sections["environment"] = [("entry", term, [text]) for term, text in ENVIRONMENT]
    sections["files"] = [("entry", term, [text]) for term, text in FILES if ids or "udev" not in term]
    sections["journal"] = [("para", None, [JOURNAL])]
    titles = {"description": "DESCRIPTION", "options": "OPTIONS", "exit status": "EXIT STATUS",
              "environment": "ENVIRONMENT", "files": "FILES", "journal": "JOURNAL", "notes": "NOTES"}
    for key in ("description", "options", "exit status", "environment", "files", "journal", "notes"):
        if not sections[key]:
            continue
        lines.append(".SH " + titles[key])
        for kind, term, body in sections[key]:
            if kind == "entry":
                lines += [".TP", option_term(term) if key == "options" else ".B " + roff(term)]
            elif not lines[-1].startswith(".SH"):
                lines.append(".PP")
            lines.append(roff(" ".join(body)))
    lines += [".SH SEE ALSO", ",\n".join(".BR %s (%s)" % tuple(ref[:-1].split("(")) for ref in SEE_ALSO)]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def extras(folder, binary, version, ids):
    man_page(binary, version, os.path.join(folder, "kestrix-update.1"), ids)
    with open(os.path.join(folder, "kestrix-update.bash-completion"), "w") as f:
        f.write(completion(binary))
    if ids:
        with open(os.path.join(folder, RULES), "w") as f:
            f.write(udev_rule(ids))


def gzip_file(src, dst, epoch):
    with open(src, "rb") as f, open(dst, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch, compresslevel=9) as z:
            z.write(f.read())


def install(src, dst, mode):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def shlibdeps(root):
    work = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(work, "debian"))
        with open(os.path.join(work, "debian", "control"), "w") as f:
            f.write("Source: %s\n\nPackage: %s\nArchitecture: amd64\n" % (PACKAGE, PACKAGE))
        out = subprocess.run(["dpkg-shlibdeps", "-O", "-e", os.path.join(root, "usr/bin", PACKAGE)],
                             cwd=work, capture_output=True, text=True, check=True).stdout
    finally:
        shutil.rmtree(work)
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    if not m:
        sys.exit("debian: dpkg-shlibdeps named no dependencies: %s" % out)
    return m.group(1)


# ---- the station as a service: its unit, configuration, log rotation and maintainer scripts (kept
# apart from the rest)
STATION_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "station", "service")
# (file in station/service, where the package puts it, mode, whether it is a configuration file)
STATION_FILES = [
    ("kestrix-station.logrotate", "etc/logrotate.d/kestrix-station", 0o644, True),
    ("kestrix-station.service", "lib/systemd/system/kestrix-station.service", 0o644, False),
    ("kestrix-station", "usr/lib/kestrix-update/kestrix-station", 0o755, False),
    ("kestrix-station.default", "etc/default/kestrix-station", 0o644, True),
    ("kestrix-update.lintian-overrides", "usr/share/lintian/overrides/kestrix-update", 0o644, False),
]
# As dh_installsystemd and dh_installdeb write them: the unit stopped on removal, restarted on
# upgrade, its enable links purged; the service's logs and state go on purge.
STATION_SCRIPTS = ["postinst", "prerm", "postrm"]
# The dynamic user's name for ps and ls (nss-systemd); without it they show its number.
STATION_RECOMMENDS = "libnss-systemd"


def station_files(root):
    """Installs the station's service files under `root`; returns its configuration files."""
    conffiles = []
    for name, where, mode, conf in STATION_FILES:
        install(os.path.join(STATION_SOURCES, name), os.path.join(root, where), mode)
        if conf:
            conffiles.append("/" + where)
    return conffiles


def station_scripts(control):
    """Puts the station's maintainer scripts into the package's control folder `control`."""
    for script in STATION_SCRIPTS:
        install(os.path.join(STATION_SOURCES, "%s.%s" % (PACKAGE, script)), os.path.join(control, script), 0o755)
# ---- end of the station's part


def field_text(text):
    """Text as the continuation lines of a control field: indented, empty lines as " ."."""
    return "".join(" %s\n" % line if line.strip() else " .\n" for line in text.rstrip("\n").split("\n"))


def copyright_file(folder, version, maintainer, vendor, copyright_text, image_line):
    """The machine-readable copyright file: the program under Apache-2.0 (and the vendor's terms),
    and the parts of other projects in it with their notices."""
    vendor_terms = os.path.join(folder, "LICENSE-VENDOR.txt")
    own = "Apache-2.0" + (" and Vendor-Terms" if os.path.exists(vendor_terms) else "")
    with open(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
        notices = f.read()
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
           "Upstream-Name: Kestrix UPDATER\nUpstream-Contact: %s\n" % maintainer,
           "Comment: kestrix-update %s of %s, with the update image\n%s" % (
               version, vendor, field_text(image_line + "\n\nThe program links parts of other projects, "
                                           "whose copyright files are the third-party notices below.")),
           "\nFiles: *\nCopyright: %s\nLicense: %s\n" % (copyright_text or vendor, own),
           "\nFiles: usr/bin/kestrix-update\nCopyright: %s\n the holders that the third-party notices name\n"
           "License: %s and Third-Party-Notices\n" % (copyright_text or vendor, own),
           "\nLicense: Apache-2.0\n" + field_text(
               "Licensed under the Apache License, Version 2.0 (the \"License\"); you may not use\n"
               "this file except in compliance with the License. Unless required by applicable\n"
               "law or agreed to in writing, software distributed under the License is\n"
               "distributed on an \"AS IS\" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND,\n"
               "either express or implied. See the License for the specific language governing\n"
               "permissions and limitations under the License.\n\n"
               "On Debian systems, the complete text of the Apache License, Version 2.0 can be\n"
               "found in \"/usr/share/common-licenses/Apache-2.0\".")]
    if os.path.exists(vendor_terms):
        with open(vendor_terms, encoding="utf-8") as f:
            out.append("\nLicense: Vendor-Terms\n" + field_text("The terms of %s:\n\n%s" % (vendor, f.read())))
    out.append("\nLicense: Third-Party-Notices\n" + field_text(notices))
    return "".join(out)


def readme(version, vendor, support_url, rules):
    lines = ["kestrix-update %s for Debian and Ubuntu, from %s" % (version, vendor), "",
             "kestrix-update brings Kestrix dashboard cameras up to date over their USB serial port",
             "with the update image built in: kestrix-update --help, man kestrix-update.", ""]
    if support_url:
        lines += ["Support: " + support_url, ""]
    lines += ["The package installs:",
              "  /usr/bin/kestrix-update                    the program",
              "  /usr/share/man/man1/kestrix-update.1.gz    its manual page",
              "  /usr/share/bash-completion/completions/kestrix-update  completion for bash"]
    if rules:
        lines += ["  /lib/udev/rules.d/%s  the cameras' ports for the user at the machine" % RULES]
    lines += ["  /lib/systemd/system/kestrix-station.service  the station as a service, disabled",
              "  /etc/default/kestrix-station               the station's options", "",
              "A station that updates each camera plugged in, as a service:",
              "  sudoedit /etc/default/kestrix-station",
              "  sudo systemctl enable --now kestrix-station",
              "  journalctl -u kestrix-station", "",
              "The licences of the program (Apache-2.0) and of the parts of other projects in it",
              "are in /usr/share/doc/kestrix-update/copyright."]
    return "\n".join(lines) + "\n"


def deb(outdir, folder, version, maintainer, vendor, copyright_text, epoch, image_line, component_id,
        support_url):
    epoch = int(epoch)
    work = tempfile.mkdtemp()
    root = os.path.join(work, "root")
    try:
        os.umask(0o022)
        install(os.path.join(folder, PACKAGE), os.path.join(root, "usr/bin", PACKAGE), 0o755)
        man = os.path.join(root, "usr/share/man/man1", PACKAGE + ".1.gz")
        os.makedirs(os.path.dirname(man))
        gzip_file(os.path.join(folder, PACKAGE + ".1"), man, epoch)
        install(os.path.join(folder, PACKAGE + ".bash-completion"),
                os.path.join(root, "usr/share/bash-completion/completions", PACKAGE), 0o644)
        if os.path.exists(os.path.join(folder, RULES)):
            install(os.path.join(folder, RULES), os.path.join(root, "lib/udev/rules.d", RULES), 0o644)
            metainfo = os.path.join(root, "usr/share/metainfo", component_id + ".metainfo.xml")
            os.makedirs(os.path.dirname(metainfo))
            with open(metainfo, "w") as f:
                f.write(appstream(os.path.join(folder, RULES), component_id))
        conffiles = station_files(root)  # the station's part
        doc = os.path.join(root, "usr/share/doc", PACKAGE)
        os.makedirs(doc)
        with open(os.path.join(doc, "copyright"), "w", encoding="utf-8") as f:
            f.write(copyright_file(folder, version, maintainer, vendor, copyright_text, image_line))
        with open(os.path.join(doc, "README"), "w", encoding="utf-8") as f:
            f.write(readme(version, vendor, support_url, os.path.exists(os.path.join(folder, RULES))))
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(epoch))
        changelog = os.path.join(work, "changelog")
        m = re.match(r"^(.*): (\d+) bytes, database version (\S+), SHA-256 ([0-9a-f]+)$", image_line)
        with open(changelog, "w") as f:
            f.write("%s (%s) stable; urgency=medium\n\n  * Release %s.\n"
                    "  * Update image %s: %s bytes, database version %s,\n    SHA-256 %s.\n\n -- %s  %s\n"
                    % ((PACKAGE, version, version) + m.groups() + (maintainer, date)))
        gzip_file(changelog, os.path.join(doc, "changelog.gz"), epoch)
        for top, dirs, files in os.walk(root):
            for d in dirs:
                os.chmod(os.path.join(top, d), 0o755)
        depends = shlibdeps(root)
        size = 0
        sums = []
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                size += (os.path.getsize(path) + 1023) // 1024
                with open(path, "rb") as f:
                    sums.append("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), os.path.relpath(path, root)))
        os.makedirs(os.path.join(root, "DEBIAN"))
        long_text = ("kestrix-update brings a Kestrix dashboard camera (a rear-view mirror with a\n"
                     "speed-camera database) up to date over USB with the update image built in.\n"
                     "It finds the camera by itself, checks that the image fits, sends it in\n"
                     "1 KiB CRC-protected blocks and says how it went; several cameras can be\n"
                     "updated at once, or one after another at a service bench.\n")
        control = ("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: %s\nInstalled-Size: %d\n"
                   "Depends: %s\nRecommends: %s\nSection: utils\nPriority: optional\nDescription: %s\n%s"
                   % (PACKAGE, version, maintainer, size, depends, STATION_RECOMMENDS, SUMMARY,
                      "".join(" " + line + "\n" for line in long_text.splitlines())))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(control)
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as f:
            f.write("".join(sums))
        if conffiles:  # the station's part
            with open(os.path.join(root, "DEBIAN", "conffiles"), "w") as f:
                f.write("".join(c + "\n" for c in conffiles))
        station_scripts(os.path.join(root, "DEBIAN"))  # the station's part
        for top, dirs, files in os.walk(root):
            for name in dirs + files:
                os.utime(os.path.join(top, name), (epoch, epoch), follow_symlinks=False)
            os.utime(top, (epoch, epoch))
        target = os.path.join(outdir, "%s_%s_amd64.deb" % (PACKAGE, version))
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, target], check=True,
                       env=env, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "extras" and len(sys.argv) == 6:
        extras(*sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == "deb" and len(sys.argv) == 12:
        deb(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
