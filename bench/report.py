#!/usr/bin/python3
"""Turns bench/bench.py's results.json into the summary, the plot and bench/README.md."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the constants and the wire bounds)

KIND_TEXT = {
    "sz": "`sz --xmodem --1k` → `devsim --xmodem`",
    "kx_fast": "`kestrix-update` → `devsim` (answers the version query at once)",
    "kx_silent": "`kestrix-update` → `devsim --silent` (no reply: the full 2-second listening)",
}


def mmm(values):
    return min(values), statistics.median(values), max(values)


def fmt_s(values, digits=3):
    lo, med, hi = mmm(values)
    return f"{lo:.{digits}f} / **{med:.{digits}f}** / {hi:.{digits}f}"


def fmt_pct(values, digits=1):
    lo, med, hi = mmm(values)
    return f"{100 * lo:.{digits}f} / **{100 * med:.{digits}f}** / {100 * hi:.{digits}f} %"


def walls(runs):
    return [r["wall"] for r in runs]


def blocks_sent(value, blocks):
    """The data packets out when a progress notification came: it carries sent // step after
    blocks 1, step + 1, 2 * step + 1, ... (the 'C' opener sends block 1 with no notification), so
    with a step of 1 the value is the count itself. Checked against tests/unit/progress_vectors.txt
    as the engine is."""
    step = max(1, blocks // 100)
    sent = value if step == 1 else value * step + 1
    return min(blocks, sent)


def delivered(run, size):
    """(time, image bytes handed to the port) from the status lines of one run."""
    blocks = bench.blocks_of(size)
    points = [(0.0, 0)]
    for t, code, value in run["events"]:
        if code == 2:
            points.append((t, min(size, blocks_sent(value, blocks) * bench.BLOCK)))
        elif code == 3:
            points.append((t, size))
    return points


def phase_split(run):
    """Seconds from start to the version status, from there to the done status, and the rest."""
    t9 = next((t for t, c, _ in run["events"] if c == 9), None)
    t3 = next((t for t, c, _ in run["events"] if c == 3), None)
    if t9 is None or t3 is None:
        return None
    return t9, t3 - t9, run["wall"] - t3


def fit(scaling, size_key=int):
    xs, ys = [], []
    for size, runs in scaling.items():
        for r in runs:
            xs.append(bench.blocks_of(size_key(size)))
            ys.append(r["wall"])
    return bench.fit_line(xs, ys)


class Report:
    def __init__(self, res):
        self.res = res
        self.size = res["image_size"]
        self.peer = res["peer"]
        self.paced = res["paced"]
        self.sc_un = {int(k): v for k, v in res["scaling_unpaced"].items()}
        self.sc_pa = {int(k): v for k, v in res["scaling_paced"].items()}
        self.kx_bound_bytes = bench.kx_wire_bytes(self.size)
        self.kx_bound = bench.bound_s(self.kx_bound_bytes)
        self.sz_bound_bytes = bench.sz_wire_bytes(self.size)
        self.sz_bound = bench.bound_s(self.sz_bound_bytes)
        m = res.get("multi") or {}
        self.multi = {kind: {int(n): v for n, v in runs.items()} for kind, runs in m.items()}
        self.multi_size = res.get("multi_image_size", self.size)

    # --- figures ---

    def all_kx_runs(self):
        runs = self.peer["kx_fast"] + self.peer["kx_silent"] + self.paced["kx"]
        for v in list(self.sc_un.values()) + list(self.sc_pa.values()):
            runs += v
        return runs

    def peer_ratio(self):
        kx = statistics.median(walls(self.peer["kx_fast"]))
        sz = statistics.median(walls(self.peer["sz"]))
        return kx / sz

    def pair_ratios(self, kind):
        by_round = {r["round"]: r["wall"] for r in self.peer["sz"]}
        return [r["wall"] / by_round[r["round"]] for r in self.peer[kind] if r["round"] in by_round]

    # --- several cameras at once ---

    def multi_ratios(self, kind, n):
        """Wall time of N cameras ÷ the median time of one camera over all rounds (a single slow
        one-camera run would otherwise skew every ratio of its round)."""
        one = [r["wall"] for r in self.multi["one"].get(1, [])]
        if not one:
            return []
        base = statistics.median(one)
        return [r["wall"] / base for r in self.multi[kind].get(n, [])]

    def multi_cpu(self, r):
        """The CLI's CPU time per camera, as a share of one core."""
        return r["cpu_share"] / r["cameras"]

    def multi_rss_slope(self):
        """KiB of peak RSS per added camera: least-squares line over the one-process runs."""
        xs, ys = [], []
        for n, runs in self.multi["one"].items():
            xs += [n] * len(runs)
            ys += [r["rss_kib"] for r in runs]
        if len(set(xs)) < 2:
            return None
        return bench.fit_line(xs, ys)

    def multi_rss_spread(self):
        """Max − min of the peak RSS over the one-camera runs: the noise of one run."""
        runs = self.multi["one"].get(1, [])
        return max(r["rss_kib"] for r in runs) - min(r["rss_kib"] for r in runs) if runs else 0

    def multi_growth(self, n):
        """Peak RSS growth per camera from one camera to N (medians)."""
        one = self.multi["one"].get(1)
        if not one or n < 2:
            return None
        base = statistics.median(r["rss_kib"] for r in one)
        return (statistics.median(r["rss_kib"] for r in self.multi["one"][n]) - base) / (n - 1)

    def multi_targets(self):
        out = []
        one = self.multi.get("one") or {}
        small = [n for n in sorted(one) if 1 < n <= bench.MULTI_RATIO_UP_TO]
        if small:
            meds = {n: statistics.median(self.multi_ratios("one", n)) for n in small}
            worst = max(meds, key=meds.get)
            out.append((f"several cameras: wall time of N ÷ one ≤ {bench.MULTI_RATIO_TARGET} for "
                        f"N ≤ {bench.MULTI_RATIO_UP_TO}",
                        meds[worst] <= bench.MULTI_RATIO_TARGET,
                        "median ratio " + ", ".join(f"{meds[n]:.3f} at N = {n}" for n in small)))
        if one:
            runs = [r for v in one.values() for r in v]
            worst = max(runs, key=self.multi_cpu)
            out.append((f"several cameras: CLI CPU ≤ {100 * bench.MULTI_CPU_TARGET:.0f} % of one "
                        f"core per camera", self.multi_cpu(worst) <= bench.MULTI_CPU_TARGET,
                        f"highest {100 * self.multi_cpu(worst):.2f} % (N = {worst['cameras']}) "
                        f"over {len(runs)} runs"))
        growth = {n: self.multi_growth(n) for n in sorted(one) if n > 1}
        fitted = self.multi_rss_slope()
        if growth and fitted:
            # The slope over every N: one run's peak RSS moves by hundreds of KiB with the
            # program's file pages alone (see the section), which a difference of two runs at
            # small N would read as growth.
            out.append((f"several cameras: peak RSS growth ≤ {bench.MULTI_RSS_TARGET_KIB} KiB per "
                        f"camera", fitted[1] <= bench.MULTI_RSS_TARGET_KIB,
                        f"least-squares slope {fitted[1]:.0f} KiB per camera over N = "
                        f"{', '.join(str(n) for n in sorted(one))}; from the medians, "
                        + ", ".join(f"{growth[n]:.0f} KiB per camera from 1 to {n}"
                                    for n in sorted(growth))))
        return out

    def targets(self):
        """(name, met, sentence) for each target."""
        out = []
        ratio = self.peer_ratio()
        silent = statistics.median(walls(self.peer["kx_silent"])) / \
            statistics.median(walls(self.peer["sz"]))
        out.append(("unpaced `kestrix-update` ≤ 0.8 × `sz`", ratio <= bench.PEER_TARGET,
                    f"median ratio {ratio:.3f} against a device that answers at once "
                    f"({silent:.2f} against a silent one)"))
        if self.paced["kx"]:
            pr = statistics.median(walls(self.paced["kx"])) / self.kx_bound
            out.append(("paced ≤ 1.02 × wire bound", pr <= bench.PACED_TARGET,
                        f"median ratio {pr:.4f} (bound {self.kx_bound:.3f} s)"))
        kx_runs = self.all_kx_runs()
        worst = max(r["cpu_share"] for r in kx_runs)
        over = [r for r in kx_runs if r["cpu_share"] > bench.CPU_TARGET]
        out.append(("sender CPU ≤ 5 % of wall in every run", not over,
                    f"highest {100 * worst:.1f} %; {len(over)} of {len(kx_runs)} runs above 5 %"))
        rss = max(r["rss_kib"] for r in kx_runs)
        out.append(("peak RSS of `kestrix-update` ≤ 8 MiB", rss <= bench.RSS_TARGET_KIB,
                    f"highest {rss} KiB ({rss / 1024:.2f} MiB) over {len(kx_runs)} runs"))
        return out + self.multi_targets()

    def summary(self):
        lines = []
        for kind in ("sz", "kx_fast", "kx_silent"):
            if self.peer.get(kind):
                w = walls(self.peer[kind])
                lines.append(f"unpaced {kind:9s} wall {fmt_s(w)} s  cpu "
                             f"{fmt_pct([r['cpu_share'] for r in self.peer[kind]])}  rss max "
                             f"{max(r['rss_kib'] for r in self.peer[kind])} KiB")
        for kind in ("kx", "sz"):
            if self.paced.get(kind):
                bound = self.kx_bound if kind == "kx" else self.sz_bound
                w = walls(self.paced[kind])
                lines.append(f"paced   {kind:9s} wall {fmt_s(w)} s  bound {bound:.3f} s  ratio "
                             f"{statistics.median(w) / bound:.4f}")
        for size in sorted(self.sc_un):
            w = walls(self.sc_un[size])
            lines.append(f"scaling {size:>9d} B  {bench.blocks_of(size):>6d} blocks  "
                         f"wall {fmt_s(w)} s  {1e6 * statistics.median(w) / bench.blocks_of(size):.1f}"
                         f" µs/block")
        for kind in ("one", "separate"):
            for n, runs in sorted((self.multi.get(kind) or {}).items()):
                ratio = self.multi_ratios(kind, n)
                lines.append(f"multi   {n:2d} cameras {kind:8s} wall {fmt_s(walls(runs))} s  ÷ one "
                             f"{statistics.median(ratio):.3f}  cpu/camera "
                             f"{100 * max(self.multi_cpu(r) for r in runs):.2f} %  rss "
                             f"{max(r['rss_kib'] for r in runs)} KiB  failed "
                             f"{sum(not r['ok'] for r in runs)}")
        for name, met, text in self.targets():
            lines.append(f"target {'MET   ' if met else 'MISSED'} {name.replace('`', '')}: {text}")
        return "\n".join(s.replace("**", "") for s in lines)

    # --- the plot ---

    def plot(self, path):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, (ax1, ax3, ax2) = plt.subplots(1, 3, figsize=(18, 5.2))
        runs = self.paced["kx"]
        med = sorted(runs, key=lambda r: r["wall"])[len(runs) // 2]
        for r in runs:
            pts = delivered(r, self.size)
            ax1.plot([t for t, _ in pts], [b / 1e6 for _, b in pts],
                     color="tab:blue", lw=2.2 if r is med else 0.8, alpha=1 if r is med else 0.35,
                     label="kestrix-update, median paced run" if r is med else None)
        per_block = (bench.PACKET + 1) / bench.WIRE_BYTES_PER_S
        t0 = (bench.QUERY_BYTES + bench.VERSION_REPLY_BYTES + bench.START_BYTES + 1) / \
            bench.WIRE_BYTES_PER_S
        ax1.plot([t0, self.kx_bound], [0, self.size / 1e6], "k--", lw=1.2,
                 label=f"wire limit, 921600 baud 8N1 ({self.kx_bound:.2f} s)")
        ax1.set_xlabel("seconds since the sender started")
        ax1.set_ylabel("image bytes delivered (MB)")
        ax1.set_title(f"Paced update of the embedded image ({self.size:,} bytes)")
        ax1.grid(alpha=0.3)
        ax1.legend(loc="upper left")

        rate = bench.BLOCK / per_block  # image bytes per second at the wire limit
        for r in runs:
            pts = delivered(r, self.size)[1:]
            ax3.plot([b / 1e6 for _, b in pts], [1e3 * (t - t0 - b / rate) for t, b in pts],
                     color="tab:blue", lw=2.2 if r is med else 0.8, alpha=1 if r is med else 0.35)
        ax3.set_xlabel("image bytes delivered (MB)")
        ax3.set_ylabel("behind the wire-limit line (ms)")
        ax3.set_title("Paced runs: lag behind the wire limit")
        ax3.grid(alpha=0.3)

        def per_block_points(scaling):
            xs, meds, lo, hi = [], [], [], []
            for size in sorted(scaling):
                n = bench.blocks_of(size)
                w = [r["wall"] / n for r in scaling[size]]
                a, m, b = mmm(w)
                xs.append(n)
                meds.append(1e3 * m)
                lo.append(1e3 * (m - a))
                hi.append(1e3 * (b - m))
            return xs, meds, lo, hi

        xs, meds, lo, hi = per_block_points(self.sc_un)
        ax2.errorbar(xs, meds, yerr=[lo, hi], fmt="o-", color="tab:orange", capsize=3,
                     label="unpaced pseudo-terminal (median, min–max)")
        paced = dict(self.sc_pa)
        if self.paced["kx"]:
            paced[self.size] = self.paced["kx"]
        if paced:
            xs2, meds2, lo2, hi2 = per_block_points(paced)
            ax2.errorbar(xs2, meds2, yerr=[lo2, hi2], fmt="s-", color="tab:blue", capsize=3,
                         label="paced 921600-baud wire")
        ax2.axhline(1e3 * per_block, color="k", ls="--", lw=1,
                    label=f"wire limit per block ({1e3 * per_block:.2f} ms)")
        ax2.set_xscale("log")
        ax2.set_yscale("log")
        ax2.set_xlabel("blocks in the image (64 KiB … 16 MiB − 4096)")
        ax2.set_ylabel("whole update time ÷ blocks (ms)")
        ax2.set_title("Time per block by image size")
        ax2.grid(alpha=0.3, which="both")
        ax2.legend(loc="center right")
        fig.tight_layout()
        fig.savefig(path, dpi=110)

    def plot_multi(self, path):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, (ax1, ax2, ax3) = plt.subplots(1, 3, figsize=(18, 5.2))
        styles = {"one": ("o-", "tab:blue", "one kestrix-update, N --port"),
                  "separate": ("s--", "tab:orange", "N kestrix-update processes")}

        def series(kind, values_of):
            ns, meds, lo, hi = [], [], [], []
            runs = dict(self.multi.get(kind) or {})
            if runs and kind == "separate":
                runs.setdefault(1, self.multi["one"].get(1, []))  # one camera: the same run
            for n in sorted(runs):
                v = values_of(runs[n], n)
                if not v:
                    continue
                a, m, b = mmm(v)
                ns.append(n)
                meds.append(m)
                lo.append(m - a)
                hi.append(b - m)
            return ns, meds, [lo, hi]

        def ratios(kind):
            return lambda runs, n: [1.0] if n == 1 else self.multi_ratios(kind, n)

        cpu = lambda runs, n: [100 * self.multi_cpu(r) for r in runs]
        rss = lambda runs, n: [r["rss_kib"] for r in runs]
        panels = [
            (ax1, {k: ratios(k) for k in styles}, bench.MULTI_RATIO_TARGET,
             f"target ≤ {bench.MULTI_RATIO_TARGET} (N ≤ {bench.MULTI_RATIO_UP_TO})",
             "wall time of N cameras ÷ one camera", "Whole time of N updates at once"),
            (ax2, {k: cpu for k in styles}, 100 * bench.MULTI_CPU_TARGET,
             f"target ≤ {100 * bench.MULTI_CPU_TARGET:.0f} %",
             "CLI CPU per camera (% of one core)", "Processor time of the CLI per camera"),
            # N separate processes hold N whole programs: that is in the table, not on this scale.
            (ax3, {"one": rss}, None, None, "peak resident memory (KiB)",
             "Peak RSS of the one kestrix-update"),
        ]
        for ax, values_by_kind, target, target_label, ylabel, title in panels:
            for kind, values_of in values_by_kind.items():
                fmt, color, label = styles[kind]
                ns, meds, err = series(kind, values_of)
                if ns:
                    ax.errorbar(ns, meds, yerr=err, fmt=fmt, color=color, capsize=3, label=label)
            if target is not None:
                ax.axhline(target, color="k", ls=":", lw=1, label=target_label)
            ax.set_xscale("log", base=2)
            ax.set_xticks(bench.MULTI_COUNTS, [str(n) for n in bench.MULTI_COUNTS])
            ax.set_xlabel("cameras updated at once (N)")
            ax.set_ylabel(ylabel)
            ax.set_title(title)
            ax.grid(alpha=0.3, which="both")
        one = self.multi["one"].get(1)
        if one:
            base = statistics.median(r["rss_kib"] for r in one)
            ns = sorted(self.multi["one"])
            ax3.plot(ns, [base + (n - 1) * bench.MULTI_RSS_TARGET_KIB for n in ns], "k:", lw=1,
                     label=f"target: one camera's + {bench.MULTI_RSS_TARGET_KIB} KiB per camera")
            ax3.set_ylim(0, 1.1 * (base + (max(ns) - 1) * bench.MULTI_RSS_TARGET_KIB))
        ax1.set_ylim(0.95, max(1.1, ax1.get_ylim()[1]))
        ax2.set_ylim(0, max(100 * bench.MULTI_CPU_TARGET * 1.3, ax2.get_ylim()[1]))
        for ax in (ax1, ax2, ax3):
            ax.legend(loc="lower right" if ax is ax3 else "upper right", fontsize=9)
        fig.suptitle(f"Several cameras at once over the paced 921600-baud wire "
                     f"({self.multi_size:,}-byte image, each camera on its own pseudo-terminal)")
        fig.tight_layout()
        fig.savefig(path, dpi=110)

    def readme_multi(self, plot_name):
        r = []
        w = r.append
        one = self.multi["one"]
        sep = self.multi.get("separate") or {}
        size = self.multi_size
        n1 = bench.blocks_of(size)
        bound = bench.bound_s(bench.kx_wire_bytes(size))
        rounds = max(len(v) for v in one.values())
        m = self.res["machine"]
        w("## 6. Several cameras at once (paced 921600-baud wire)\n")
        w(f"One `devsim --cameras N --paced` plays N cameras, each on its own pseudo-terminal and "
          f"its own emulated wire, each writing what it received to its own file; "
          f"`kestrix-update --port P1 … --port PN` updates them all with the "
          f"{'built-in' if size == self.size else 'given'} image ({size:,} bytes, {n1:,} blocks), "
          f"timed by `bench/spawn` (its wall time, its user + system time and its peak RSS from "
          f"`wait4`). For comparison, N separate `kestrix-update` processes, one `--port` each, "
          f"started together (wall time from the first start to the last exit; CPU time and "
          f"peak RSS summed). Each wire is independent, so the bound is one camera's: "
          f"{bound:.3f} s (section 2). {rounds} round{'s' if rounds != 1 else ''} of N = "
          f"{', '.join(str(n) for n in sorted(one))} in alternating order, each ratio against "
          f"the median of the one-camera runs; separate processes in "
          f"{max((len(v) for v in sep.values()), default=0)} of them. Every camera's received "
          f"image is compared with the image byte for byte: failed cameras "
          f"{sum(len(r['bad_cameras']) for v in list(one.values()) + list(sep.values()) for r in v)}"
          f", failed runs "
          f"{sum(not r['ok'] for v in list(one.values()) + list(sep.values()) for r in v)}. "
          f"The machine has {m['nproc']} processors and is shared"
          + (f"; this section took {self.res['multi_duration_s'] / 60:.1f} minutes"
             if "multi_duration_s" in self.res else "") + ".\n")
        w("| cameras | how | runs | wall time (s) | ÷ one camera | ÷ wire bound | CLI CPU per "
          "camera (% of a core) | peak RSS | RSS growth per camera | devsim CPU (% of a core) |")
        w("|---|---|---|---|---|---|---|---|---|---|")
        for kind, runs_by_n in (("one", one), ("separate", sep)):
            for n in sorted(runs_by_n):
                runs = runs_by_n[n]
                ratio = self.multi_ratios(kind, n)
                growth = self.multi_growth(n) if kind == "one" else None
                if kind == "separate" and one.get(1):
                    base = statistics.median(x["rss_kib"] for x in one[1])
                    growth = (statistics.median(x["rss_kib"] for x in runs) - base) / (n - 1)
                dev = [x["device_cpu"] / x["wall"] for x in runs if x.get("device_cpu")]
                w(f"| {n} | {'one process' if kind == 'one' else f'{n} processes'} | {len(runs)} | "
                  f"{fmt_s(walls(runs))} | {fmt_s(ratio) if ratio and n > 1 else '1'} | "
                  f"{statistics.median(walls(runs)) / bound:.4f} | "
                  f"{fmt_s([100 * self.multi_cpu(x) for x in runs], 2)} | "
                  f"{max(x['rss_kib'] for x in runs)} KiB | "
                  f"{f'{growth:.0f} KiB' if growth is not None else '—'} | "
                  f"{fmt_s([100 * x for x in dev], 1) if dev else '?'} |")
        fitted = self.multi_rss_slope()
        w("")
        if fitted:
            w(f"- Peak RSS of the one process, least-squares line over all its runs: "
              f"{fitted[0]:.0f} KiB + {fitted[1]:.1f} KiB × cameras (R² = {fitted[2]:.3f}). "
              f"A camera's session costs its thread (whose stack pages are touched only as deep "
              f"as the engine goes), its port and buffers; the image is read from one temporary "
              f"file by every session.")
            w(f"- One run's peak RSS is noisy: the one-camera runs alone spread over "
              f"{self.multi_rss_spread():.0f} KiB. `ru_maxrss` counts the program's file-backed "
              f"pages too, and how many of `kestrix-update`'s own (its code and the built-in "
              f"image's neighbourhood) get mapped at a fault varies from run to run with the page "
              f"cache (sampled by hand from `/proc/PID/smaps` during one-camera runs with "
              f"`--image`, not rerun by the script: that mapping held 288 to 808 KiB, the "
              f"libraries' pages moved by 100 KiB at most). The growth per camera is therefore "
              f"read from the slope over all N, where that noise is divided by up to "
              f"{max(one) - 1} added cameras.")
        if sep:
            big = max(sep)
            what = "its libraries and the built-in image" if size == self.size else "its libraries"
            w(f"- Separate processes: each pays the program, {what} again, so {big} of them hold "
              f"{statistics.median(x['rss_kib'] for x in sep[big]) / 1024:.1f} MiB together "
              f"against {statistics.median(x['rss_kib'] for x in one[big]) / 1024:.1f} MiB for "
              f"one process with {big} ports.")
        w("- The CPU figures are the CLI's own (from `wait4`); `devsim`'s are beside them because "
          "it runs on the same machine: one thread per camera, each paying its packets' wire time "
          "and checking them, so on a real bench its share is the cameras' own, not the host's.")
        w("")
        w(f"![several cameras at once: time ratio, CPU per camera, peak memory]({plot_name})\n")
        w("Left: wall time of N cameras ÷ the median one-camera time (median, min–max over the "
          "rounds). Middle: "
          "the CLI's user + system time ÷ wall time ÷ N. Right: peak resident memory of the one "
          "process with N ports, against one camera's plus the allowed growth. "
          "N on a log scale.\n")
        return "\n".join(r)

    # --- the write-up ---

    def readme(self, command, plot_name, git_rev, multi_plot_name=None):
        m = self.res["machine"]
        r = []
        w = r.append
        w("# Benchmarks of the update\n")
        w("What `kestrix-update` costs when it updates a device: side by side with lrzsz's `sz`, "
          "the standard XMODEM-1K sender, on the same simulated receiver and the same kind of link; "
          "against the physical limit of a 921600-baud line; in CPU time and memory; as the "
          "image grows; and with several cameras updated at once. This file is written by the "
          "benchmark itself from what it measured.\n")
        w("## How it was run\n")
        w(f"    {command}\n")
        w("It installs what it lacks with apt-get (`lrzsz`, `python3`, `python3-matplotlib`), builds "
          "`kestrix-update` and `devsim` in `build/bench` (Release), runs every measurement and "
          "rewrites this file and the plots. `bench/run.sh --smoke` does one short run of each kind "
          "(one and two cameras at once with a 64 KiB image) in a few seconds and rewrites "
          "nothing; the test command's smoke run takes the programs of its native build "
          "(`KESTRIX_BENCH_PROGRAMS`).\n")
        w(f"- Machine: {m['nproc']} processors, {m['cpu']}, {m['mem']} memory, Linux {m['kernel']}, "
          f"{m['os']}; {m['sz']}.")
        w(f"- Tree: `{git_rev}`. Measured {self.res.get('date', '?')}; the whole run took "
          f"{self.res['duration_s'] / 60:.1f} minutes. Load average (1 min) "
          f"{self.res['load_before'][0]:.2f} before, {self.res['load_after'][0]:.2f} after: the "
          "machine is shared, so absolute times are noisy; the figures that matter are ratios of "
          "runs made side by side.")
        w("- Every run starts a fresh `devsim` on a new pseudo-terminal and checks what it "
          "received: `kestrix-update`'s image byte for byte; `sz`'s file as a prefix, followed only "
          "by 0x1A fill to a whole block; with several cameras, one `devsim --cameras N` and every "
          "camera's image. "
          f"Failed transfers: {len(self.res['failures'])}.")
        w("- Both senders are timed the same way, by `bench/spawn` (from `bench/spawn.c`): from its "
          "`fork` to the sender's exit, with the sender's user + system CPU time and peak resident "
          "memory from `wait4`. `kestrix-update` sends its built-in image (as a user runs it, which "
          "includes writing it to a temporary file) and runs with `--events`, whose status lines "
          "give the timestamps of the plot; `sz` sends `res/TolmUpdate.bin`, the same bytes, with "
          "its stdin and stdout on the pseudo-terminal.")
        w("- Runs alternate: each round of the unpaced comparison runs `sz` and both "
          "`kestrix-update` variants in a rotated order, the paced runs alternate `kestrix-update` "
          "and `sz`, and the image sizes of the scaling runs are taken in turn. Figures are "
          "min / **median** / max.\n")

        w("## 1. Against a peer sender, same receiver, same link (unpaced pseudo-terminal)\n")
        w("| sender → receiver | runs | wall time (s) | CPU ÷ wall | peak RSS |")
        w("|---|---|---|---|---|")
        for kind in ("sz", "kx_fast", "kx_silent"):
            runs = self.peer[kind]
            w(f"| {KIND_TEXT[kind]} | {len(runs)} | {fmt_s(walls(runs))} | "
              f"{fmt_pct([x['cpu_share'] for x in runs])} | "
              f"{max(x['rss_kib'] for x in runs)} KiB |")
        fast = self.pair_ratios("kx_fast")
        slow = self.pair_ratios("kx_silent")
        w("")
        w(f"- Ratio of medians, `kestrix-update` (device answers at once) ÷ `sz`: "
          f"**{self.peer_ratio():.3f}**; per round: {fmt_s(fast)}.")
        sl = statistics.median(walls(self.peer['kx_silent'])) / statistics.median(walls(self.peer['sz']))
        w(f"- Ratio of medians, `kestrix-update` (silent device, 2-second listening) ÷ `sz`: "
          f"**{sl:.2f}**; per round: {fmt_s(slow, 2)}.")
        n = bench.blocks_of(self.size)
        dev = {k: [x["device_cpu"] / n for x in self.peer[k] if x.get("device_cpu")]
               for k in ("sz", "kx_fast")}
        if dev["sz"] and dev["kx_fast"]:
            w(f"- Per block, in CPU time: `kestrix-update` "
              f"{fmt_s([1e6 * x['cpu'] / n for x in self.peer['kx_fast']], 1)} µs, `sz` "
              f"{fmt_s([1e6 * x['cpu'] / n for x in self.peer['sz']], 1)} µs (whole runs, start-up "
              f"included), against the wall time per block of "
              f"{1e6 * statistics.median(walls(self.peer['kx_fast'])) / n:.0f} µs; the receiver, "
              f"`devsim`, spends {fmt_s([1e6 * x for x in dev['kx_fast']], 1)} µs of CPU per packet "
              f"serving `kestrix-update` and {fmt_s([1e6 * x for x in dev['sz']], 1)} µs serving "
              f"`sz`.")
        splits = [phase_split(x) for x in self.peer["kx_fast"]]
        splits = [s for s in splits if s]
        if splits:
            a = [s[0] for s in splits]
            b = [s[1] for s in splits]
            c = [s[2] for s in splits]
            w(f"- Where `kestrix-update`'s time goes (device answers at once), from its status "
              f"lines: start to the version status (process start, built-in image written out, "
              f"version query and reply) {fmt_s([1e3 * x for x in a], 1)} ms; version status to "
              f"done (start command and {bench.blocks_of(self.size)} packets) "
              f"{fmt_s([1e3 * x for x in b], 1)} ms; done to exit {fmt_s([1e3 * x for x in c], 1)} ms.")
        w("")

        if self.paced["kx"]:
            w("## 2. Against the wire (devsim --paced: 921600 baud, 8N1)\n")
            h, d = self.kx_bound_bytes
            n = bench.blocks_of(self.size)
            w(f"The bound is the bytes on the critical path of the stop-and-wait exchange, both ways, "
              f"at {bench.WIRE_BYTES_PER_S:,} bytes/s. `kestrix-update`: host {n:,} × "
              f"{bench.PACKET:,} + {bench.QUERY_BYTES} (query) + {bench.START_BYTES} (start command) + "
              f"{bench.EOT_WRITES} (EOT) = {h:,} bytes; device {bench.VERSION_REPLY_BYTES} (version "
              f"reply) + 1 ('C') + {n:,} ACKs + 1 (the ACK on EOT) = {d:,} bytes (the last packet's "
              f"ACK and the answer to EOT are both waited for); {h + d:,} bytes = "
              f"**{self.kx_bound:.3f} s**. `sz` for comparison: {self.sz_bound_bytes[0]:,} host bytes "
              f"(1K packets, a 128-byte packet for the tail, EOT) and {self.sz_bound_bytes[1]:,} "
              f"device bytes ('C', one ACK per packet and the ACK on EOT) = "
              f"**{self.sz_bound:.3f} s**.\n")
            w("| sender | runs | wall time (s) | bound (s) | measured ÷ bound | CPU ÷ wall |")
            w("|---|---|---|---|---|---|")
            for kind, bound in (("kx", self.kx_bound), ("sz", self.sz_bound)):
                runs = self.paced.get(kind) or []
                if not runs:
                    continue
                ratios = [x["wall"] / bound for x in runs]
                name = "`kestrix-update`" if kind == "kx" else "`sz --xmodem --1k`"
                w(f"| {name} | {len(runs)} | {fmt_s(walls(runs))} | {bound:.3f} | "
                  f"{fmt_s(ratios, 4)} | {fmt_pct([x['cpu_share'] for x in runs], 2)} |")
            splits = [s for s in (phase_split(x) for x in self.paced["kx"]) if s]
            if splits:
                over = [x["wall"] - self.kx_bound for x in self.paced["kx"]]
                w("")
                w(f"- Time above the bound, `kestrix-update`: {fmt_s([1e3 * x for x in over], 1)} ms "
                  f"in all, that is {fmt_s([1e6 * x / n for x in over], 1)} µs per block. Start to "
                  f"the version status: {fmt_s([1e3 * s[0] for s in splits], 1)} ms.")
                wk = self.res.get("wakeup")
                dcpu = [x["device_cpu"] / n for x in self.paced["kx"] if x.get("device_cpu")]
                kcpu = [x["cpu"] / n for x in self.paced["kx"]]
                if wk and dcpu:
                    w(f"- What a block's time above the bound is made of: `devsim` spends "
                      f"{1e6 * statistics.median(dcpu):.0f} µs of CPU on each packet after its "
                      f"wire time (median), and paces each round trip with two sleeps, which on "
                      f"this machine wake up late by {wk['short_us']:.0f} µs (the reply byte's "
                      f"10.85 µs) and {wk['long_us']:.0f} µs (the packet's 11.18 ms), medians "
                      f"measured by `bench/wakeup`; both ends then wake up on the pseudo-terminal "
                      f"for every packet and every reply. `kestrix-update` itself spends "
                      f"{1e6 * statistics.median(kcpu):.0f} µs of CPU per block.")
            w("")

        w("## 3. Cost: CPU time and memory of the sender\n")
        w("CPU time is the sender's own user + system time (from `wait4`) as a share of its wall "
          "time, for every run of this benchmark; the peak resident memory is `ru_maxrss`.\n")
        w("| runs | n | CPU ÷ wall | user + system (ms) | peak RSS |")
        w("|---|---|---|---|---|")
        groups = [("unpaced, `kestrix-update`, device answers at once", self.peer["kx_fast"]),
                  ("unpaced, `kestrix-update`, silent device", self.peer["kx_silent"]),
                  ("unpaced, `sz`", self.peer["sz"]),
                  ("paced, `kestrix-update`", self.paced.get("kx", [])),
                  ("paced, `sz`", self.paced.get("sz", []))]
        for size in sorted(self.sc_un):
            groups.append((f"scaling unpaced {size:,} B, `kestrix-update`", self.sc_un[size]))
        for size in sorted(self.sc_pa):
            groups.append((f"scaling paced {size:,} B, `kestrix-update`", self.sc_pa[size]))
        for name, runs in groups:
            if not runs:
                continue
            w(f"| {name} | {len(runs)} | {fmt_pct([x['cpu_share'] for x in runs])} | "
              f"{fmt_s([1e3 * x['cpu'] for x in runs], 1)} | "
              f"{max(x['rss_kib'] for x in runs)} KiB |")
        w("")

        w("## 4. Scaling with the image size\n")
        a, b, r2 = fit(self.sc_un)
        w(f"Unpaced, {len(next(iter(self.sc_un.values())))} runs per size. Least-squares line over "
          f"all runs: time = {1e3 * a:.1f} ms + {1e6 * b:.1f} µs × blocks (R² = {r2:.5f}). The "
          f"images are random bytes of the given size (the embedded one for {self.size:,}); the "
          f"largest is served by `devsim --capacity 3`, the others by capacity code 1.\n")
        w("| image (bytes) | blocks | wall time (s) | per block, wall ÷ blocks (µs) | "
          "off the line |")
        w("|---|---|---|---|---|")
        for size in sorted(self.sc_un):
            n = bench.blocks_of(size)
            wl = walls(self.sc_un[size])
            med = statistics.median(wl)
            off = (med - (a + b * n)) / (a + b * n)
            w(f"| {size:,} | {n:,} | {fmt_s(wl)} | {fmt_s([1e6 * x / n for x in wl], 1)} | "
              f"{100 * off:+.1f} % |")
        big = [s for s in sorted(self.sc_un) if s >= 1024 * 1024]
        if len(big) > 1:
            pb = [statistics.median(walls(self.sc_un[s])) / bench.blocks_of(s) for s in big]
            w("")
            w(f"From 1 MiB up, the median time per block stays within {1e6 * min(pb):.0f}–"
              f"{1e6 * max(pb):.0f} µs ({100 * (max(pb) / min(pb) - 1):.0f} % apart) while the "
              f"block count grows {bench.blocks_of(big[-1]) // bench.blocks_of(big[0])}-fold: the "
              f"time grows linearly in the number of blocks. The 64 KiB image's higher figure is "
              f"the fixed cost (the line's {1e3 * a:.0f} ms: start-up, handshake, start command) "
              f"spread over 64 blocks.")
        if self.sc_pa or self.paced["kx"]:
            paced = dict(self.sc_pa)
            if self.paced["kx"]:
                paced[self.size] = self.paced["kx"]
            w("")
            w("Paced (921600 baud):\n")
            w("| image (bytes) | blocks | runs | wall time (s) | bound (s) | ÷ bound | "
              "per block (ms) |")
            w("|---|---|---|---|---|---|---|")
            for size in sorted(paced):
                n = bench.blocks_of(size)
                wl = walls(paced[size])
                bound = bench.bound_s(bench.kx_wire_bytes(size))
                w(f"| {size:,} | {n:,} | {len(wl)} | {fmt_s(wl)} | {bound:.3f} | "
                  f"{statistics.median(wl) / bound:.4f} | "
                  f"{1e3 * statistics.median(wl) / n:.3f} |")
            if bench.CAPACITY_3_LIMIT not in paced:
                w("\nThe 16 MiB − 4096 image is not run paced by default (it alone would take "
                  f"{bench.bound_s(bench.kx_wire_bytes(bench.CAPACITY_3_LIMIT)):.0f} s); "
                  "`bench/run.sh --paced-16m` adds it.")
        w("")

        w("## 5. The picture\n")
        w(f"![bytes delivered over time, and time per block by image size]({plot_name})\n")
        w("Left: image bytes handed to the port over time in the paced runs (from the progress "
          "status lines, every 13 blocks; the median run bold), against the wire-limit line. "
          "Middle: the same runs as the time each point lies behind that line; a straight rise "
          "means a constant cost per block. Right: the whole update time divided by the number of "
          "blocks, by image size, unpaced and paced, against the wire's time per block "
          "(1,029 + 1 bytes).\n")

        if self.multi.get("one"):
            w(self.readme_multi(multi_plot_name))
        w("## Targets\n")
        for name, met, text in self.targets():
            w(f"- {name}: **{'met' if met else 'missed'}** — {text}. {self.why(name, met)}")
        w("")
        w(self.diagnosis())
        return "\n".join(r) + "\n"

    def why(self, name, met):
        """The reason, from the figures measured."""
        if name.startswith("several cameras"):
            return self.why_multi(name, met)
        n = bench.blocks_of(self.size)
        if name.startswith("unpaced"):
            by_round = {r["round"]: r["wall"] for r in self.peer["sz"]}
            free = [(r["wall"] - r["cpu"]) / by_round[r["round"]] for r in self.peer["kx_fast"]
                    if r["round"] in by_round]
            kx = self.peer["kx_fast"]
            t9 = [s[0] for s in (phase_split(r) for r in kx) if s]
            pr = self.pair_ratios("kx_fast")
            head = (f"`kestrix-update` takes {statistics.median(pr):.2f} × `sz`'s time here, not "
                    f"0.8 (round by round {min(pr):.2f} to {max(pr):.2f}). "
                    if not met else "")
            return (head + f"Both are stop-and-wait senders on the same receiver, so each block "
                    f"costs one round trip through `devsim` and the pseudo-terminal "
                    f"({1e6 * statistics.median(walls(kx)) / n:.0f} µs), of which the sender's "
                    f"own part is its CPU time ({1e6 * statistics.median([r['cpu'] for r in kx]) / n:.0f}"
                    f" µs per block, start-up included); even a sender that cost nothing at all "
                    f"would take {statistics.median(free):.2f} × `sz`'s time, so 0.8 is out of "
                    f"reach for any sender that keeps one packet in flight, while "
                    f"`kestrix-update` also pays fixed costs `sz` has not (the built-in image "
                    f"written out, the version query answered after the first 10 ms listening "
                    f"pause, the start command: "
                    f"{1e3 * statistics.median(t9) if t9 else float('nan'):.0f} ms to the version "
                    f"status).")
        if name.startswith("paced"):
            over = statistics.median(walls(self.paced["kx"])) - self.kx_bound
            sz = self.paced.get("sz") or []
            szr = statistics.median(walls(sz)) / self.sz_bound if sz else float("nan")
            budget = (bench.PACED_TARGET - 1) * self.kx_bound / n
            per_block = (bench.PACKET + 1) / bench.WIRE_BYTES_PER_S
            own = statistics.median([x["cpu"] for x in self.paced["kx"]]) / n / per_block
            return (f"`sz` on the same paced line comes to {szr:.3f} × its bound, so the "
                    f"{1e6 * over / n:.0f} µs per block above the bytes' own time belong to the "
                    f"emulated link, not to the sender: 1.02 leaves {1e6 * budget:.0f} µs per "
                    f"block for every turnaround, and `devsim`'s processing of each packet, its "
                    f"pacing and the pseudo-terminal's wake-ups at both "
                    f"ends already take more (section 2); `kestrix-update`'s own CPU per block is "
                    f"{100 * own:.1f} % of a block's wire time.") if not met else \
                ("What is left above the bound is the link's per-round-trip latency.")
        if name.startswith("sender CPU"):
            paced = self.paced.get("kx", [])
            pp = max((x["cpu_share"] for x in paced), default=0)
            return (f"Above 5 % only where nothing paces the link: on a bare pseudo-terminal a "
                    f"block's round trip is a few hundred microseconds and the sender's own "
                    f"system calls for it (read of the reply, poll, the block read, the 1029-byte "
                    f"write into the terminal layer) are about a tenth of that — `sz` shows a "
                    f"higher share — and the smallest images add the fixed start-up cost; on the "
                    f"paced wire, the case this target is about, the highest share is "
                    f"{100 * pp:.2f} %: the sender sleeps in poll between replies, it does not "
                    f"spin." if not met else "The sender sleeps in poll between replies.")
        builtin = max(r["rss_kib"] for r in self.peer["kx_fast"] + self.peer["kx_silent"])
        given = max(r["rss_kib"] for v in self.sc_un.values() for r in v)
        return (f"With `--image` it peaks at {given} KiB (the program and its C and C++ "
                f"libraries); with the built-in image at {builtin} KiB, the difference being the "
                f"image's own pages, read once to write the temporary file.")

    def why_multi(self, name, met):
        one = self.multi["one"]
        sep = self.multi.get("separate") or {}
        top = max(one)
        nproc = self.res["machine"]["nproc"]

        def dev_share(runs):
            v = [x["device_cpu"] / x["wall"] for x in runs if x.get("device_cpu")]
            return statistics.median(v) if v else float("nan")

        if "wall time" in name:
            meds = {n: statistics.median(self.multi_ratios("one", n)) for n in one if n > 1}
            at_top = f"At N = {top} the ratio is {meds[top]:.3f}." if top in meds else ""
            if met:
                return (f"Each camera has its own wire and its own session, and a session waits in "
                        f"`poll` between replies, so N sessions in one process take the time of "
                        f"one. {at_top}")
            worst = max((n for n in meds if n <= bench.MULTI_RATIO_UP_TO), key=meds.get)
            seprat = self.multi_ratios("separate", worst)
            return (f"At N = {worst} the simulated cameras alone use "
                    f"{100 * dev_share(one[worst]):.0f} % of a core (one `devsim` thread per "
                    f"camera, on a shared {nproc}-processor machine; load average "
                    f"{self.res['load_before'][0]:.2f} before the run)"
                    + (f", and N separate processes come to {statistics.median(seprat):.3f}"
                       if seprat else "")
                    + f"; the CLI itself used {100 * max(self.multi_cpu(r) for r in one[worst]):.2f}"
                    f" % of a core per camera. {at_top}")
        if "CPU" in name:
            total = statistics.median(r["cpu_share"] for r in one[top])
            base = statistics.median(r["cpu_share"] for r in one.get(1, one[top]))
            return (f"One camera costs the CLI {100 * base:.2f} % of a core (start-up included); "
                    f"{top} cameras cost {100 * total:.2f} % in all: the start-up is paid once and "
                    f"every session sleeps in `poll` until its camera answers."
                    + ("" if met else " The runs over the target are named above."))
        growth = {n: self.multi_growth(n) for n in one if n > 1}
        spread = self.multi_rss_spread()
        text = (f"From 1 to {top} cameras the one process grows by "
                f"{growth[top] * (top - 1):.0f} KiB in all (medians), while one camera's own runs "
                f"spread over {spread:.0f} KiB"
                + (f"; {top} separate processes hold "
                   f"{statistics.median(r['rss_kib'] for r in sep[top]) / 1024:.1f} MiB together."
                   if top in sep else "."))
        return text

    def diagnosis(self):
        """Profiles taken by hand while building this benchmark (perf, strace -c, a patched copy of
        devsim built outside the tree); not rerun by bench/run.sh."""
        return DIAGNOSIS


DIAGNOSIS = """## Diagnosis of the misses (profiled by hand, not rerun by the script)

Taken on this machine with `strace -c`, `perf record -g` and `perf stat` on single unpaced
updates of the embedded image, and `bench/wakeup`; the numbers vary with the machine's load.

- **`kestrix-update` per block** (`strace -c`): about 2.3 `read` (the reply, the image block,
  now and then an empty read before waiting), 1 `write` of 1,029 bytes and 0.33 `poll`: 3.7
  system calls. `sz` makes about 8 (3 `write`, two of them its progress line on stderr, 2 `read`,
  2 `alarm`, 1 `rt_sigaction`). `perf`: nearly all of `kestrix-update`'s CPU time is in the kernel
  (terminal write, poll, read, scheduling); its largest user-space item is `CFLASH::Crc16` at
  about 9 % of its CPU. There is no spinning and no copy worth removing: nothing in the engine or
  the CLI stands out to fix for these targets.
- **The receiver, before and after**: profiled first, about 54 % of `devsim`'s CPU time was
  `clock_gettime` (`Session::Next` read `steady_clock` three times for every byte, even for a
  byte already in `Line`'s buffer) and another 14 % its bit-by-bit CRC; each round trip also had
  two pacing sleeps (after the packet, and before the one-byte reply), each waking 70–170 µs late
  on this virtual machine (`bench/wakeup`). `devsim` now takes buffered bytes without the clock,
  checks the CRC by table, keeps the reply's wire time on the clock to be paid by the next
  receive instead of sleeping for it, and waits out the last 300 µs of a paced stretch on the
  clock instead of in a sleep. That halved the unpaced update time of both senders alike (the
  `sz` ratio stayed near 1) and took the paced run from 1.069 to about 1.026 × the bound.
- **What is left on the paced wire**: the two wake-ups per round trip on the pseudo-terminal (the
  device's when the packet arrives, the sender's when the reply arrives) and `devsim`'s check of
  each packet, for `sz` as for `kestrix-update`. The emulated wire cannot honestly absorb them: a
  device that started a packet's wire time before it saw the packet would hide the sender's own
  turnaround.
- **Not ours**: the wake-up latency of this machine and the pseudo-terminal's hand-over through
  the kernel's work queue. A real USB serial link has latencies of its own (not measured here).
- **The targets themselves**: 0.8 × `sz` asks a stop-and-wait sender to be a fifth faster than
  another stop-and-wait sender on the same receiver, while the sender's own share of a round trip
  is about a tenth; and "≤ 5 % CPU in every run" cannot hold on an unpaced pseudo-terminal, where
  there is no wire to wait for. The paced figures are the ones that say whether the sender waits
  or spins.
"""


def git_rev(root):
    try:
        rev = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" with uncommitted changes in the work tree" if dirty else "")
    except OSError:
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--readme")
    ap.add_argument("--plot")
    ap.add_argument("--multi-plot", help="the plot of several cameras at once")
    ap.add_argument("--command", default="bench/run.sh")
    ap.add_argument("--summary-only", action="store_true")
    args = ap.parse_args()
    with open(args.results) as f:
        res = json.load(f)
    res.setdefault("date", time.strftime("%Y-%m-%d %H:%M %Z",
                                         time.localtime(os.path.getmtime(args.results))))
    rep = Report(res)
    print(rep.summary())
    if args.summary_only:
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rev = git_rev(root)  # before the plots are rewritten, which would show as changes
    rep.plot(args.plot)
    multi_name = None
    if rep.multi.get("one") and args.multi_plot:
        rep.plot_multi(args.multi_plot)
        multi_name = os.path.basename(args.multi_plot)
    with open(args.readme, "w") as f:
        f.write(rep.readme(args.command, os.path.basename(args.plot), rev, multi_name))
    print(f"report: wrote {args.readme}, {args.plot}" + (f" and {args.multi_plot}" if multi_name else ""))


if __name__ == "__main__":
    main()
