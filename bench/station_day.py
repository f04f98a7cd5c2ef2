#!/usr/bin/env python3
"""A station's day in minutes: devsim's camera rack plugged and unplugged at random (some plugs
far shorter than an update, some pulled and back within one poll), a few cameras that cannot take
the image mixed with sound ones, and kestrix-update --watch with a JSON log.

Checks, and exits 1 when one fails:
  - every camera that stayed plugged for at least its update time plus two polls got exactly one
    update for that plug (a sound camera the whole image, a faulty one its refusal), and no plug
    ever got two;
  - the JSON log has one valid object per update, as many as the station's summary counts,
    between the station's start and stop events; a too-small camera's record has its version
    and cause;
  - no camera that cannot take the image is ever recorded as updated;
  - stopped by Ctrl-C, the station exits 130 whatever its cameras' results.

    bench/station_day.py --cameras 8 --plugs 60 --seed 1      # short form (the test command)
    bench/station_day.py --cameras 32 --plugs 400             # a long day (bench/station-day.sh)
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

POLL_S = 1.0  # the station looks for cameras once a second


def parse_args():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(here, "..", "build", "linux"))
    p.add_argument("--cameras", type=int, default=8)
    p.add_argument("--plugs", type=int, default=60, help="plugs in all, spread over the cameras")
    p.add_argument("--faulty", type=int, default=2, help="cameras too small for the image")
    p.add_argument("--image-kib", type=int, default=48)
    p.add_argument("--max-on", type=float, default=5.0, help="longest plug, seconds")
    p.add_argument("--max-off", type=float, default=2.0, help="longest gap, seconds")
    p.add_argument("--seed", type=int, default=None)
    return p.parse_args()


class Rack:
    """devsim's rack, its commands and its timed event lines."""

    def __init__(self, devsim, tree, cameras, faulty):
        args = [devsim, "--cameras", str(cameras), "--plugged", "none", "--count", "0",
                "--paced", "--sysfs", tree + "/sys", "--devdir", tree + "/dev",
                "--output", tree + "/received-%d.bin"]
        if faulty:
            # Capacity code 0: a camera that takes no image at all.
            args += ["--faults-on", ",".join(str(k) for k in range(faulty)), "--capacity", "0"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.events = []  # (seconds, camera, what, line)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pattern = re.compile(r"devsim: camera (\d+) (plugged|received|unplugged)")
        for line in self.proc.stdout:
            m = pattern.match(line)
            if m:
                with self.lock:
                    self.events.append((time.monotonic(), int(m.group(1)), m.group(2), line.strip()))

    def command(self, text):
        with self.lock:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()

    def wait_for(self, camera, what, after):
        for _ in range(500):
            with self.lock:
                for t, k, w, _line in self.events:
                    if k == camera and w == what and t >= after:
                        return t
            time.sleep(0.01)
        raise RuntimeError("devsim did not %s camera %d" % (what, camera))

    def close(self):
        self.command("quit")
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=5)


def drive(rack, camera, plugs, args, rng, done):
    """One camera's day: plugged in, left a while, pulled out, left out a while."""
    for _ in range(plugs):
        time.sleep(rng.choice([0.05, rng.uniform(0.05, args.max_off)]))  # sometimes back at once
        before = time.monotonic()
        rack.command("plug %d" % camera)
        rack.wait_for(camera, "plugged", before)
        time.sleep(rng.choice([rng.uniform(0.1, 0.6), rng.uniform(0.1, args.max_on),
                               args.max_on]))
        before = time.monotonic()
        rack.command("unplug %d" % camera)
        rack.wait_for(camera, "unplugged", before)
    done.append(camera)


def plug_intervals(events):
    """Per camera: [(plugged, unplugged, [received lines])]."""
    out = {}
    for t, k, what, line in sorted(events):
        spans = out.setdefault(k, [])
        if what == "plugged":
            spans.append([t, None, []])
        elif what == "unplugged" and spans and spans[-1][1] is None:
            spans[-1][1] = t
        elif what == "received" and spans:
            spans[-1][2].append(line)
    return out


def main():
    args = parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    devsim = os.path.join(args.build, "tools", "devsim", "devsim")
    cli = os.path.join(args.build, "cli", "kestrix-update")
    tree = tempfile.mkdtemp(prefix="kestrix-day-")
    image = os.path.join(tree, "image.bin")
    with open(image, "wb") as f:
        body = bytes(rng.randrange(256) for _ in range(args.image_kib * 1024 - 12))
        f.write(b"KXIM" + (0).to_bytes(4, "little") + (41).to_bytes(4, "little") + body)
    log = os.path.join(tree, "station.json")
    env = dict(os.environ, KESTRIX_SYSFS_ROOT=tree + "/sys", KESTRIX_DEV_DIR=tree + "/dev",
               LC_ALL="C.UTF-8")
    rack = Rack(devsim, tree, args.cameras, args.faulty)
    out = open(os.path.join(tree, "station.out"), "w+")
    station = subprocess.Popen([cli, "--watch", "--match", "1209:0001", "--image", image,
                                "--log", log, "--log-format", "json"],
                               stdout=out, stderr=subprocess.STDOUT, env=env)
    t0 = time.monotonic()
    done = []
    per_camera = [args.plugs // args.cameras + (1 if k < args.plugs % args.cameras else 0)
                  for k in range(args.cameras)]
    drivers = [threading.Thread(target=drive,
                                args=(rack, k, per_camera[k], args, random.Random(seed * 100 + k),
                                      done))
               for k in range(args.cameras)]
    for d in drivers:
        d.start()
    for d in drivers:
        d.join()
    time.sleep(2 * POLL_S)  # the last results come in
    station.send_signal(signal.SIGINT)
    code = station.wait(timeout=60)
    rack.close()
    elapsed = time.monotonic() - t0
    out.seek(0)
    summary = out.read()

    failures = []
    records = []
    with open(log) as f:
        for n, line in enumerate(f, 1):
            try:
                records.append(json.loads(line))
            except ValueError:
                failures.append("log line %d is no JSON object: %r" % (n, line))
    keys = {"time", "device", "usb_id", "serial", "device_version", "image_database_version",
            "image_size", "image_sha256", "result_code", "result", "seconds", "cause", "start",
            "end", "station", "tool_version", "usb_port"}
    # The station's own events, first and last, are no updates.
    events = [r.get("event") for r in records if "event" in r]
    if events != ["station_start", "station_stop"] or "event" not in records[0] \
            or "event" not in records[-1]:
        failures.append("the station's events in the log: %s" % events)
    records = [r for r in records if "event" not in r]
    for r in records:
        if set(r) != keys:
            failures.append("record with the fields %s" % sorted(r))
    m = re.search(r"(\d+) updated, (\d+) failed, (\d+) stopped", summary)
    if not m:
        failures.append("no counts in the summary")
        counted = -1
    else:
        counted = sum(int(g) for g in m.groups())
    if counted != len(records):
        failures.append("the log has %d records, the summary counts %d" % (len(records), counted))
    updated = [r for r in records if r["result_code"] == 0]
    faulty_serials = {"DEVSIM-%d" % k for k in range(args.faulty)}
    for r in updated:
        if r["serial"] in faulty_serials:
            failures.append("a camera that takes no image is recorded as updated: %s" % r)
    # A camera too small for the image says why, and which version it reported.
    for r in records:
        if r["serial"] in faulty_serials and r["result_code"] == 10 and \
                (r["device_version"] is None or not r["cause"]):
            failures.append("a too-small camera's record without its version or cause: %s" % r)
    update_s = max([r["seconds"] for r in updated] or [0.0])
    threshold = update_s + 2 * POLL_S

    with open(os.path.join(tree, "devsim.events"), "w") as f:
        for t, _k, _what, line in sorted(rack.events):
            f.write("%.3f %s\n" % (t - t0, line))
    spans = plug_intervals(rack.events)
    long_plugs = short_plugs = 0
    for k, camera_spans in sorted(spans.items()):
        for start, end, received in camera_spans:
            end = end if end is not None else start
            served = len(received)
            complete = [r for r in received if "incomplete" not in r]
            if served > 1:
                failures.append("camera %d served %d updates in one plug: %s" % (k, served, received))
            if end - start >= threshold:
                long_plugs += 1
                if k >= args.faulty and len(complete) != 1:
                    failures.append("camera %d plugged %.1f s got %d whole images"
                                    % (k, end - start, len(complete)))
                if k < args.faulty and served != 1:
                    failures.append("faulty camera %d plugged %.1f s was asked %d times"
                                    % (k, end - start, served))
            else:
                short_plugs += 1
    received_images = sum(1 for spans_k in spans.values() for s in spans_k for r in s[2]
                          if "incomplete" not in r)

    print("station day: seed %d, %d cameras (%d too small), %d plugs in %.0f s"
          % (seed, args.cameras, args.faulty, sum(len(s) for s in spans.values()), elapsed))
    print("  plugs of at least %.1f s (update %.1f s + two polls): %d; shorter: %d"
          % (threshold, update_s, long_plugs, short_plugs))
    print("  records: %d (%d updated), whole images received: %d, station exit %d"
          % (len(records), len(updated), received_images, code))
    if long_plugs == 0:
        failures.append("no plug was long enough to check anything")
    # Stopped by Ctrl-C the station says so; its cameras' failures are in the records.
    if code != 130:
        failures.append("the station exited %d, not 130 (stopped by SIGINT)" % code)
    for f in failures:
        print("  FAIL: " + f)
    if failures:
        print("  files kept in " + tree)
        return 1
    subprocess.run(["rm", "-rf", tree])
    print("  every long plug updated exactly once, the log whole: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
