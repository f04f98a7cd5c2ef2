#!/usr/bin/python3
"""Benchmarks of kestrix-update: against lrzsz's sz on the same simulated receiver, against the
wire limit of a 921600-baud line, its CPU and memory cost, its scaling with the image size, and
several cameras updated at once.

Run through bench/run.sh, which installs the packages and builds the programs first.
"""
import argparse
import json
import os
import platform
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import kestrix_test  # noqa: E402

BAUD = 921600
WIRE_BYTES_PER_S = BAUD // 10  # 8N1: ten bit times per byte
BLOCK = 1024
PACKET = BLOCK + 5  # STX, number, complement, 1024 bytes, CRC
SHORT_BLOCK = 128  # plain XMODEM's SOH block, which sz uses for a short tail
SHORT_PACKET = SHORT_BLOCK + 5
QUERY_BYTES = 6
VERSION_REPLY_BYTES = 9
START_BYTES = 15
EOT_WRITES = 4
PAD = 0x1A
CAPACITY_1_LIMIT = 0x3FF000
CAPACITY_3_LIMIT = 0xFFF000
RSS_TARGET_KIB = 8 * 1024
CPU_TARGET = 0.05
PACED_TARGET = 1.02
PEER_TARGET = 0.8
IDLE_MS = 5000
UNPACED_LIMIT_S = 120
PACED_LIMIT_S = 400
MULTI_COUNTS = [1, 2, 4, 8, 16]
MULTI_RATIO_TARGET = 1.05  # for N <= MULTI_RATIO_UP_TO
MULTI_RATIO_UP_TO = 8
MULTI_CPU_TARGET = 0.02  # of one core, per camera
MULTI_RSS_TARGET_KIB = 256  # growth per camera


def die(msg):
    print("bench: " + msg, file=sys.stderr)
    sys.exit(1)


class Devsim:
    """One simulated device serving one update on a fresh pseudo-terminal."""

    def __init__(self, spawn, result_file, exe, args, output):
        self.output = output
        self.result_file = result_file
        # Through the launcher too, for the device's own CPU time in each run.
        self.proc = subprocess.Popen([spawn, result_file, exe, "--output", output,
                                      "--idle-timeout", str(IDLE_MS)] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        self.port = kestrix_test.devsim_port(line)
        if not self.port:
            self.proc.kill()
            die("devsim did not start: " + line.strip())

    def finish(self, timeout=10):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            out, _ = self.proc.communicate()
        cpu = None
        try:
            with open(self.result_file) as f:
                fields = f.read().split()
            cpu = float(fields[2]) + float(fields[3])
        except (OSError, IndexError, ValueError):
            pass
        return self.proc.returncode, out.strip(), cpu


def run_sender(spawn, result_file, argv, stdin=None, stdout=None, stderr=None, events=False,
               limit_s=UNPACED_LIMIT_S):
    """Runs one sender through the spawn launcher: wall time from fork to exit, its own CPU time and
    peak RSS from wait4, and the `status` lines of --events with the time each was read, on the
    launcher's time line."""
    proc = subprocess.Popen([spawn, result_file] + argv, stdin=stdin,
                            stdout=subprocess.PIPE if events else stdout, stderr=stderr,
                            close_fds=True, start_new_session=True)
    raw = []
    if events:
        fd = proc.stdout.fileno()
        pending = b""
        while True:
            chunk = os.read(fd, 4096)
            now = time.monotonic_ns()
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            raw += [(now, line) for line in lines]
        proc.stdout.close()
    try:
        proc.wait(timeout=limit_s)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    with open(result_file) as f:
        fields = f.read().split()
    if len(fields) != 6:
        die("spawn gave no result for " + " ".join(argv))
    start_ns = int(fields[0])
    wall, user, sys_s = float(fields[1]), float(fields[2]), float(fields[3])
    ev = []
    for now, line in raw:
        parts = line.split()
        if len(parts) == 3 and parts[0] == b"status":
            ev.append(((now - start_ns) / 1e9, int(parts[1]), int(parts[2])))
    cpu = user + sys_s
    return {"wall": wall, "user": user, "sys": sys_s, "cpu": cpu,
            "cpu_share": cpu / wall if wall > 0 else 0.0, "rss_kib": int(fields[4]),
            "rc": int(fields[5]), "events": ev}


class Bench:
    def __init__(self, build, spawn, work, image):
        self.spawn = spawn
        self.result_file = os.path.join(work, "spawn.txt")
        self.device_file = os.path.join(work, "spawn-devsim.txt")
        self.kx = os.path.join(build, "cli", "kestrix-update")
        self.devsim = os.path.join(build, "tools", "devsim", "devsim")
        for exe in (self.kx, self.devsim):
            if not os.access(exe, os.X_OK):
                die("missing " + exe)
        self.work = work
        self.image = image
        with open(image, "rb") as f:
            self.image_bytes = f.read()
        self.failures = []

    def _received(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def kestrix(self, image_path, expected, devsim_args, events=False, paced=False, kx_args=()):
        out = os.path.join(self.work, "received.bin")
        dev = Devsim(self.spawn, self.device_file, self.devsim, devsim_args + (["--paced"] if paced else []), out)
        argv = [self.kx, "--port", dev.port] + list(kx_args)
        if image_path:  # None: the built-in image, as a user runs it
            argv += ["--image", image_path]
        if events:
            argv.append("--events")
        with open(os.path.join(self.work, "kx.out"), "wb") as so, \
                open(os.path.join(self.work, "kx.err"), "wb") as se:
            r = run_sender(self.spawn, self.result_file, argv, stdout=so, stderr=se, events=events,
                           limit_s=PACED_LIMIT_S if paced else UNPACED_LIMIT_S)
        drc, summary, r["device_cpu"] = dev.finish()
        got = self._received(out)
        r["ok"] = r["rc"] == 0 and drc == 0 and got == expected
        r["devsim"] = summary.splitlines()[-1] if summary else ""
        if not r["ok"]:
            self.failures.append(("kestrix-update", devsim_args, r["rc"], drc, r["devsim"]))
        return r

    def sz(self, paced=False):
        out = os.path.join(self.work, "received.bin")
        dev = Devsim(self.spawn, self.device_file, self.devsim, ["--xmodem"] + (["--paced"] if paced else []), out)
        line = os.open(dev.port, os.O_RDWR | os.O_NOCTTY)
        try:
            with open(os.path.join(self.work, "sz.err"), "wb") as se:
                r = run_sender(self.spawn, self.result_file, ["sz", "--xmodem", "--1k", self.image], stdin=line, stdout=line,
                               stderr=se, limit_s=PACED_LIMIT_S if paced else UNPACED_LIMIT_S)
        finally:
            os.close(line)
        drc, summary, r["device_cpu"] = dev.finish()
        got = self._received(out)
        n = len(self.image_bytes)
        # sz fills its last block with 0x1A: the image is the prefix, the rest is padding.
        r["ok"] = (r["rc"] == 0 and drc == 0 and got[:n] == self.image_bytes
                   and all(b == PAD for b in got[n:]) and len(got) % SHORT_BLOCK == 0)
        r["received_len"] = len(got)
        r["devsim"] = summary.splitlines()[-1] if summary else ""
        if not r["ok"]:
            self.failures.append(("sz", ["--xmodem"], r["rc"], drc, r["devsim"]))
        return r


class Rack:
    """One devsim playing N cameras on N pseudo-terminals, all plugged at start, each serving one
    update into its own file."""

    def __init__(self, spawn, result_file, exe, cameras, work, args):
        self.result_file = result_file
        self.outputs = [os.path.join(work, f"received-{k}.bin") for k in range(cameras)]
        for path in self.outputs:
            if os.path.exists(path):
                os.unlink(path)
        # Standard input ended at once: the rack ends when every camera has served its update.
        self.proc = subprocess.Popen([spawn, result_file, exe, "--cameras", str(cameras),
                                      "--output", os.path.join(work, "received-%d.bin"),
                                      "--idle-timeout", str(IDLE_MS)] + args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.ports = {}
        while len(self.ports) < cameras:
            line = self.proc.stdout.readline()
            parts = line.split()
            # "devsim: camera K plugged on /dev/pts/N"
            if len(parts) >= 6 and parts[1] == "camera" and parts[3] == "plugged":
                self.ports[int(parts[2])] = parts[5]
            else:
                self.proc.kill()
                die("devsim's cameras did not start: " + line.strip())
        self.ports = [self.ports[k] for k in range(cameras)]

    def finish(self, timeout=30):
        return Devsim.finish(self, timeout)


def spawn_result(path):
    with open(path) as f:
        fields = f.read().split()
    if len(fields) != 6:
        return None
    return {"start_ns": int(fields[0]), "wall": float(fields[1]),
            "cpu": float(fields[2]) + float(fields[3]), "rss_kib": int(fields[4]),
            "rc": int(fields[5])}


# --- wire bounds: the bytes on the critical path of a stop-and-wait exchange, both ways ---

def blocks_of(size):
    return (size + BLOCK - 1) // BLOCK


def kx_wire_bytes(size, answers=True):
    """Host: query, start command, every packet, four EOTs. Device: the version reply, 'C', one
    ACK per packet (the last one's is waited for) and the ACK of the EOT, which is waited for
    too."""
    n = blocks_of(size)
    host = QUERY_BYTES + START_BYTES + n * PACKET + EOT_WRITES
    device = (VERSION_REPLY_BYTES if answers else 0) + 1 + n + 1
    return host, device


def sz_wire_bytes(size):
    """sz: 'C', 1K packets, 128-byte packets for a short tail, EOT; the device ACKs every packet and
    the EOT, and sz waits for each."""
    full, tail = divmod(size, BLOCK)
    short = (tail + SHORT_BLOCK - 1) // SHORT_BLOCK
    host = full * PACKET + short * SHORT_PACKET + 1
    device = 1 + full + short + 1
    return host, device


def bound_s(host_device):
    return sum(host_device) / WIRE_BYTES_PER_S


# --- statistics ---

def mmm(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values),
            "n": len(values)}


def fit_line(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    a = my - b * mx
    ss_res = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    return a, b, 1 - ss_res / ss_tot if ss_tot > 0 else 1.0


def make_image(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    return path


# --- the measurements ---

def multi_run(b, cameras, separate, image_path, expected):
    """N cameras updated at once over the paced wire: by one kestrix-update with N --port options,
    or by N kestrix-update processes started together. Every camera's image is checked."""
    rack = Rack(b.spawn, b.device_file, b.devsim, cameras, b.work, ["--paced"])
    argv_image = ["--image", image_path] if image_path else []
    so = open(os.path.join(b.work, "kx.out"), "wb")
    se = open(os.path.join(b.work, "kx.err"), "wb")
    try:
        if not separate:
            argv = [b.kx] + [a for p in rack.ports for a in ("--port", p)] + argv_image
            proc = subprocess.Popen([b.spawn, b.result_file] + argv, stdout=so, stderr=se,
                                    close_fds=True, start_new_session=True)
            procs = [(proc, b.result_file)]
        else:
            procs = []
            for k, p in enumerate(rack.ports):
                rf = os.path.join(b.work, f"spawn-{k}.txt")
                procs.append((subprocess.Popen([b.spawn, rf, b.kx, "--port", p] + argv_image,
                                               stdout=so, stderr=se, close_fds=True,
                                               start_new_session=True), rf))
        for proc, _ in procs:
            try:
                proc.wait(timeout=PACED_LIMIT_S)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    finally:
        so.close()
        se.close()
    drc, summary, device_cpu = rack.finish()
    results = [spawn_result(rf) for _, rf in procs]
    if any(r is None for r in results):
        die("spawn gave no result for a multi-camera run")
    begin = min(r["start_ns"] for r in results)
    end = max(r["start_ns"] + r["wall"] * 1e9 for r in results)
    bad = [k for k, path in enumerate(rack.outputs) if b._received(path) != expected]
    rc = max(r["rc"] for r in results)
    r = {"cameras": cameras, "separate": separate, "wall": (end - begin) / 1e9,
         "cpu": sum(x["cpu"] for x in results),
         # One process: its own peak. Separate processes: what they hold together at most.
         "rss_kib": results[0]["rss_kib"] if not separate else sum(x["rss_kib"] for x in results),
         "rss_each_kib": [x["rss_kib"] for x in results], "rc": rc, "device_rc": drc,
         "device_cpu": device_cpu, "bad_cameras": bad,
         "ok": rc == 0 and drc == 0 and not bad}
    r["cpu_share"] = r["cpu"] / r["wall"] if r["wall"] > 0 else 0.0
    if not r["ok"]:
        b.failures.append(("kestrix-update multi", cameras, "separate" if separate else "one",
                           rc, drc, bad, summary.splitlines()[-1] if summary else ""))
    return r


def multi(b, counts, rounds, separate_rounds, image_path, expected):
    """Rounds over the camera counts, in alternating order; one process per run, and in the first
    `separate_rounds` rounds also N processes (N > 1: for one camera the two are the same)."""
    runs = {"one": {n: [] for n in counts}, "separate": {n: [] for n in counts if n > 1}}
    for i in range(rounds):
        for n in (counts if i % 2 == 0 else list(reversed(counts))):
            kinds = ["one"] + (["separate"] if i < separate_rounds and n > 1 else [])
            for kind in (kinds if i % 2 == 0 else list(reversed(kinds))):
                r = multi_run(b, n, kind == "separate", image_path, expected)
                r["round"] = i
                runs[kind][n].append(r)
                print(f"  multi round {i + 1}/{rounds} {n:2d} cameras, {kind:8s} "
                      f"{r['wall']:.3f} s cpu {100 * r['cpu_share'] / n:.2f}%/camera "
                      f"rss {r['rss_kib']} KiB devsim cpu "
                      f"{100 * (r['device_cpu'] or 0) / r['wall']:.1f}% "
                      f"{'ok' if r['ok'] else 'FAILED ' + str(r['bad_cameras'])}", flush=True)
    return runs


def peer(b, rounds):
    """Alternating rounds of sz, kestrix-update against a device that answers the version query
    at once, and kestrix-update against a silent device (the full 2-second listening)."""
    kinds = ["kx_fast", "sz", "kx_silent"]
    runs = {k: [] for k in kinds}
    for i in range(rounds):
        order = kinds[i % 3:] + kinds[:i % 3]
        if i % 2:
            order.reverse()
        for k in order:
            if k == "sz":
                r = b.sz()
            elif k == "kx_fast":
                r = b.kestrix(None, b.image_bytes, [], events=True)
            else:
                r = b.kestrix(None, b.image_bytes, ["--silent"], events=True)
            r["round"] = i
            runs[k].append(r)
            print(f"  peer round {i + 1}/{rounds} {k:9s} {r['wall']:.3f} s "
                  f"cpu {100 * r['cpu_share']:.1f}% rss {r['rss_kib']} KiB "
                  f"{'ok' if r['ok'] else 'FAILED'}", flush=True)
    return runs


def paced(b, rounds, with_sz):
    runs = {"kx": [], "sz": []}
    for i in range(rounds):
        order = ["kx", "sz"] if i % 2 == 0 else ["sz", "kx"]
        for k in order:
            if k == "sz" and not with_sz:
                continue
            if k == "kx":
                r = b.kestrix(None, b.image_bytes, [], events=True, paced=True)
            else:
                r = b.sz(paced=True)
            runs[k].append(r)
            print(f"  paced round {i + 1}/{rounds} {k:2s} {r['wall']:.3f} s "
                  f"cpu {100 * r['cpu_share']:.2f}% {'ok' if r['ok'] else 'FAILED'}", flush=True)
    return runs


def scaling(b, sizes, reps, paced_sizes):
    """Unpaced: `reps` runs of each size, sizes taken round-robin; paced: one run per size."""
    images = {}
    for size in sizes:
        if size == len(b.image_bytes):
            images[size] = (b.image, b.image_bytes)
        else:
            path = make_image(os.path.join(b.work, f"image-{size}.bin"), size, size)
            with open(path, "rb") as f:
                images[size] = (path, f.read())
    cap = lambda s: ["--capacity", "3"] if s > CAPACITY_1_LIMIT else ["--capacity", "1"]
    unpaced, pacedr = {s: [] for s in sizes}, {}
    for i in range(reps):
        for size in (sizes if i % 2 == 0 else list(reversed(sizes))):
            path, data = images[size]
            r = b.kestrix(path, data, cap(size))
            unpaced[size].append(r)
            print(f"  scaling {size:>9d} B run {i + 1}/{reps} {r['wall']:.3f} s "
                  f"{'ok' if r['ok'] else 'FAILED'}", flush=True)
    for size in paced_sizes:
        path, data = images[size]
        r = b.kestrix(path, data, cap(size), events=True, paced=True)
        pacedr[size] = [r]
        print(f"  scaling paced {size:>9d} B {r['wall']:.3f} s {'ok' if r['ok'] else 'FAILED'}",
              flush=True)
    return unpaced, pacedr


# --- the end of the transfer: this build against an older one, same run ---

COMPARE_KINDS = ["old", "new", "old_paced", "new_paced", "new_paced_trace"]


def compare(new, old, rounds, paced_rounds):
    """Rounds of the built-in image against a sound devsim, each build with its own devsim:
    unpaced and paced, and this build paced with --trace. The kinds take turns, their order
    rotating from round to round."""
    runs = {k: [] for k in COMPARE_KINDS}
    trace = os.path.join(new.work, "trace.txt")
    for i in range(max(rounds, paced_rounds)):
        kinds = [k for k in COMPARE_KINDS if i < (paced_rounds if "paced" in k else rounds)]
        shift = i % len(kinds)
        for k in kinds[shift:] + kinds[:shift]:
            b = old if k.startswith("old") else new
            extra = ["--trace", trace] if k.endswith("trace") else []
            r = b.kestrix(None, b.image_bytes, [], events=True, paced="paced" in k, kx_args=extra)
            if extra:
                r["trace_bytes"] = os.path.getsize(trace)
            r["round"] = i
            runs[k].append(r)
            print(f"  compare round {i + 1} {k:16s} {r['wall']:.3f} s "
                  f"cpu {100 * r['cpu_share']:.2f}% {'ok' if r['ok'] else 'FAILED'}", flush=True)
    return runs


def write_compare(res, path):
    def walls(k):
        return [r["wall"] for r in res["compare"][k]]

    def cell(k):
        w = walls(k)
        return (f"{min(w):.3f} / **{statistics.median(w):.3f}** / {max(w):.3f} s "
                f"(n = {len(w)})") if w else "-"

    def ratio(a, b):
        if not walls(a) or not walls(b):
            return "-"
        return f"{statistics.median(walls(a)) / statistics.median(walls(b)):.4f}"

    m = res["machine"]
    lines = [
        "# The end of the transfer: cost on a sound device",
        "",
        "Written by `bench/bench.py --compare OLD_BUILD` (through `bench/run.sh --compare "
        "OLD_BUILD`). Each run is one `kestrix-update --port PTY --events` with the built-in "
        f"image ({res['image_size']:,} bytes) against a sound `devsim` on a fresh pseudo-terminal, "
        "wall time from fork to exit measured by `bench/spawn.c`; each build runs with its own "
        "`devsim`, a sound camera that acknowledges every block and the first EOT. Kinds take "
        "turns within each round. min / **median** / max.",
        "",
        f"Machine: {m['cpu']}, {m['nproc']} CPUs, {m['mem']}, {m['os']}, kernel {m['kernel']}; "
        f"load before {res['load_before'][0]:.2f}, after {res['load_after'][0]:.2f} (other "
        "work was running on the machine).",
        "",
        "| run | older build | this build | this ÷ older (medians) |",
        "|---|---|---|---|",
        f"| unpaced | {cell('old')} | {cell('new')} | {ratio('new', 'old')} |",
        f"| paced 921600 baud | {cell('old_paced')} | {cell('new_paced')} | "
        f"{ratio('new_paced', 'old_paced')} |",
        f"| paced, this build with `--trace FILE` | | {cell('new_paced_trace')} | "
        f"{ratio('new_paced_trace', 'new_paced')} (against this build paced without it) |",
        "",
    ]
    traced = res["compare"]["new_paced_trace"]
    if traced:
        lines.append(f"A trace of the built-in image is {traced[0]['trace_bytes']:,} bytes.")
        lines.append("")
    if res["failures"]:
        lines.append(f"Failed transfers: {len(res['failures'])}.")
        lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def wakeup_latency(exe):
    """Median oversleep (µs) of a 10.85 µs and of an 11.18 ms sleep on this machine."""
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    return {"short_us": float(out[0]), "long_us": float(out[1])}


def machine():
    info = {"nproc": os.cpu_count(), "kernel": platform.release(), "cpu": "?", "mem": "?",
            "os": "?"}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    info["mem"] = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    info["os"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    info["sz"] = subprocess.run(["sz", "--version"], capture_output=True, text=True).stdout.strip() \
        or subprocess.run(["sz", "--version"], capture_output=True, text=True).stderr.strip()
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--spawn", required=True, help="the launcher built from bench/spawn.c")
    ap.add_argument("--image", required=True)
    ap.add_argument("--out", required=True, help="where results.json goes")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--paced-rounds", type=int, default=5)
    ap.add_argument("--scaling-reps", type=int, default=5)
    ap.add_argument("--paced-16m", action="store_true", help="also a paced run of the 16 MiB image")
    ap.add_argument("--multi-rounds", type=int, default=3,
                    help="rounds of 1, 2, 4, 8, 16 cameras at once (built-in image, paced)")
    ap.add_argument("--multi-separate-rounds", type=int, default=1,
                    help="of those, rounds that also run N separate kestrix-update processes")
    ap.add_argument("--compare", metavar="OLD_BUILD",
                    help="only this: the built-in image against a sound devsim, this build against "
                         "OLD_BUILD (its cli/ and tools/devsim/), unpaced, paced and with --trace; "
                         "writes bench/end-of-transfer.md")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    started = time.time()
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="kestrix-bench-") as work:
        b = Bench(args.build, os.path.abspath(args.spawn), work, os.path.abspath(args.image))
        size = len(b.image_bytes)
        res = {"machine": machine(), "image_size": size, "smoke": args.smoke,
               "load_before": load_before,
               "wakeup": wakeup_latency(os.path.join(os.path.dirname(os.path.abspath(args.spawn)),
                                                     "wakeup"))}
        if args.compare:
            old = Bench(os.path.abspath(args.compare), os.path.abspath(args.spawn), work,
                        os.path.abspath(args.image))
            print("the end of the transfer: this build against " + args.compare, flush=True)
            res["compare"] = compare(b, old, 1 if args.smoke else args.rounds,
                                     1 if args.smoke else args.paced_rounds)
            b.failures += old.failures
            res["failures"] = b.failures
            res["load_after"] = os.getloadavg()
            with open(os.path.join(args.out, "compare.json"), "w") as f:
                json.dump(res, f, indent=1)
            if not args.smoke:
                write_compare(res, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "end-of-transfer.md"))
            for fail in b.failures:
                print("bench: FAILED transfer:", fail, file=sys.stderr)
            sys.exit(1 if b.failures else 0)
        if args.smoke:
            print("peer (smoke)", flush=True)
            res["peer"] = peer(b, 1)
            print("paced (smoke: 64 KiB)", flush=True)
            small = 64 * 1024
            uns, pac = scaling(b, [small], 1, [small])
            res["scaling_unpaced"], res["scaling_paced"] = uns, pac
            res["paced"] = {"kx": [], "sz": []}
            print("multi (smoke: 1 and 2 cameras, 64 KiB)", flush=True)
            path = os.path.join(work, f"image-{small}.bin")  # made by the scaling run
            with open(path, "rb") as f:
                data = f.read()
            res["multi"] = multi(b, [1, 2], 1, 1, path, data)
            res["multi_image_size"] = small
        else:
            print("1. peer sender, same receiver (unpaced)", flush=True)
            res["peer"] = peer(b, args.rounds)
            print("2. paced 921600-baud wire", flush=True)
            res["paced"] = paced(b, args.paced_rounds, with_sz=True)
            print("4. scaling", flush=True)
            sizes = [64 * 1024, 1024 * 1024, size, CAPACITY_1_LIMIT, CAPACITY_3_LIMIT]
            paced_sizes = [64 * 1024, 1024 * 1024, CAPACITY_1_LIMIT] + \
                ([CAPACITY_3_LIMIT] if args.paced_16m else [])
            uns, pac = scaling(b, sizes, args.scaling_reps, paced_sizes)
            res["scaling_unpaced"], res["scaling_paced"] = uns, pac
            print("6. several cameras at once (paced)", flush=True)
            multi_started = time.time()
            res["multi"] = multi(b, MULTI_COUNTS, args.multi_rounds, args.multi_separate_rounds,
                                 None, b.image_bytes)
            res["multi_image_size"] = size
            res["multi_duration_s"] = time.time() - multi_started
        res["failures"] = b.failures
    res["load_after"] = os.getloadavg()
    res["duration_s"] = time.time() - started
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    print(f"bench: {res['duration_s']:.0f} s; results in {args.out}/results.json", flush=True)
    if b.failures:
        for fail in b.failures:
            print("bench: FAILED transfer:", fail, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
