#!/usr/bin/env python3
"""A pseudo-terminal that Wine programs open as a COM port, with a simple device on the far end.

  wine-pty.py echo   LINK... --ready FILE   every byte written to the port comes back
  wine-pty.py delay  LINK... --ready FILE   bytes come back half a second after they were written
  wine-pty.py hangup LINK... --ready FILE   the first byte written to the port hangs it up;
                                           a fresh terminal takes its place a moment later
  wine-pty.py stall  LINK... --ready FILE   nothing written to the port is ever read, so the
                                           line fills up (a device that stopped reading)

Each LINK (for example $WINEPREFIX/dosdevices/com9) is made a link to the terminal. Once the
links are in place, FILE gets the helper's process id (it may run in a child of the process
started). Ends on SIGTERM or SIGINT and removes its links.
"""
import argparse
import fcntl
import os
import select
import signal
import sys
import termios
import time
import tty

# A hung-up port stays gone this long, so that a program sees the failure and not a new device.
HANGUP_GAP_S = 0.5
# Long enough that a reader is already waiting when the bytes come back.
ECHO_DELAY_S = 0.5
CHUNK = 4096

running = True


def stop(_signum, _frame):
    global running
    running = False


def open_terminal(links):
    """A raw pseudo-terminal whose slave is kept open, so the master never reads EIO while
    the Wine side has the port closed."""
    master, slave = os.openpty()
    # Raw before any byte flows: a byte like 0x03 must not become a signal.
    tty.setraw(slave)
    tty.setraw(master)
    # wineserver opens the port without O_NOCTTY; as our controlling terminal the pty cannot
    # become wineserver's, so closing it never sends wineserver SIGHUP.
    try:
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    except OSError:
        pass
    name = os.ttyname(slave)
    for link in links:
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(name, tmp)
        os.replace(tmp, link)
    return master, slave


def remove_links(links):
    for link in links:
        if os.path.lexists(link):
            os.unlink(link)


def serve(mode, links, ready):
    master, slave = open_terminal(links)
    with open(ready + ".new", "w") as out:
        out.write("%d\n" % os.getpid())
    os.replace(ready + ".new", ready)
    while running and mode == "stall":
        time.sleep(0.2)
    while running:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(master, CHUNK)
        except OSError:
            continue
        if mode != "hangup":
            if mode == "delay":
                time.sleep(ECHO_DELAY_S)
            view = memoryview(data)
            while view:
                view = view[os.write(master, view):]
            continue
        # Hang up: the Wine side's reads and writes fail from now on.
        remove_links(links)
        os.close(master)
        os.close(slave)
        time.sleep(HANGUP_GAP_S)
        master, slave = open_terminal(links)
    # No link may outlive the terminal: its number goes to the next one made, another test's.
    remove_links(links)
    os.close(master)
    os.close(slave)


def own_session():
    """Makes this process a session leader with no controlling terminal yet."""
    try:
        os.setsid()
    except OSError:
        # A process group leader cannot start a session: go on in a child.
        if os.fork():
            os._exit(0)
        os.setsid()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "delay", "hangup", "stall"])
    parser.add_argument("links", nargs="+")
    parser.add_argument("--ready", required=True, help="gets our process id once we serve")
    args = parser.parse_args()
    own_session()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Hanging up our own controlling terminal must not end us.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    links = [os.path.abspath(link) for link in args.links]
    try:
        serve(args.mode, links, args.ready)
    finally:
        remove_links(links)
    return 0


if __name__ == "__main__":
    sys.exit(main())
