#!/usr/bin/env python3
"""A pseudo-terminal that a Wine prefix sees as a COM port, plugged and unplugged on request.

    fake-com.py --link DOSDEVICES/com7 --control DIR [--lifetime SECONDS]

Creates a raw pseudo-terminal, links it as the COM port, writes DIR/ready (the slave's path) and
then serves requests: a Windows program creates an empty file DIR/unplug, DIR/plug, DIR/rate or
DIR/quit; the request is done when the file has gone. unplug removes the link, plug restores it,
rate writes the line's current baud rate to DIR/line, quit removes the link and DIR and ends. The
line starts at 9600 baud, a rate no program of ours sets, so a rate other than that shows that some
program has opened and set up the port. The link also goes when the lifetime runs out or DIR
disappears, so a test that dies leaves no stale port behind. Nothing is read or written on the line.
"""

import argparse
import fcntl
import os
import signal
import sys
import termios
import time
import tty

POLL_SECONDS = 0.01
IDLE_BAUD = termios.B9600
RATES = {getattr(termios, name): int(name[1:]) for name in dir(termios)
         if name[:1] == "B" and name[1:].isdigit()}


def open_pty():
    master, slave = os.openpty()
    # Raw before anything flows, so no byte turns into a signal; the slave becomes our controlling
    # terminal so that the Wine processes that open it never get it as theirs.
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = IDLE_BAUD
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    try:
        os.setsid()
    except OSError:
        pass
    try:
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    except OSError:
        pass
    return master, slave, os.ttyname(slave)


def plug(link, target):
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(target, link)


def unplug(link, target):
    # Only our own link: another port may have been mapped there meanwhile.
    if os.path.islink(link) and os.readlink(link) == target:
        os.unlink(link)


def requested(control, name):
    return os.path.exists(os.path.join(control, name))


def done(control, name):
    try:
        os.unlink(os.path.join(control, name))
    except FileNotFoundError:
        pass


def remove_control(control):
    for entry in os.listdir(control):
        os.unlink(os.path.join(control, entry))
    os.rmdir(control)


def report_rate(control, slave):
    line = os.path.join(control, "line")
    with open(line + ".tmp", "w") as f:
        f.write("%d\n" % RATES.get(termios.tcgetattr(slave)[5], 0))
    os.rename(line + ".tmp", line)


def serve(link, control, target, slave, lifetime):
    end = time.monotonic() + lifetime
    while time.monotonic() < end and os.path.isdir(control):
        if requested(control, "unplug"):
            unplug(link, target)
            done(control, "unplug")
        if requested(control, "plug"):
            plug(link, target)
            done(control, "plug")
        if requested(control, "rate"):
            report_rate(control, slave)
            done(control, "rate")
        if requested(control, "quit"):
            return True
        time.sleep(POLL_SECONDS)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

    master, slave, target = open_pty()
    plug(args.link, target)
    try:
        ready = os.path.join(args.control, "ready")
        with open(ready + ".tmp", "w") as f:
            f.write(target + "\n")
        os.rename(ready + ".tmp", ready)
        serve(args.link, args.control, target, slave, args.lifetime)
    finally:
        unplug(args.link, target)
        if os.path.isdir(args.control):
            remove_control(args.control)
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    main()
