#!/usr/bin/env python3
"""End-to-end test of Update.exe: the real window under Wine and Xvfb, devsim on the COM port.

    run_e2e.py --exe build/win64/app/Update.exe --probe build/win64/tests/e2e/kx_probe.exe
               --devsim build/linux/tools/devsim/devsim --image res/TolmUpdate.bin
               [--exe32 build/win32/app/Update.exe] [--cli build/win64/cli/kestrix-update.exe]
               [--launcher build/win64/tests/win/kx_ctrl_launcher.exe]
               [--out DIR] [--only NAME,...] [--skip NAME,...]

Each scenario starts the tool in a fresh working directory, drives it with kx_probe (state line,
progress, buttons, focus, message boxes) or with real key and mouse events (xdotool) and checks
what the user and the device see. Screenshots go to DIR. The last line is "N passed, N failed";
the exit code is 0 only when nothing failed.
"""
import argparse
import glob
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kestrix_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Control identifiers of the main window.
IDC_STATE, IDC_UPDATE, IDC_PROGRESS, IDC_VERSION, IDCANCEL = 1001, 1002, 1004, 1006, 2

COM = 7
# A second camera of the kind, as Windows names it.
SECOND_COM = 8
SECOND_FRIENDLY = "Talvor USB-Serial Communications Port #2 (COM%d)" % SECOND_COM
DEVICE_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\USB\VID_1234&PID_5678\%s"
PORTS_GUID = "{4D36E978-E325-11CE-BFC1-08002BE10318}"
FRIENDLY = "Talvor USB-Serial Communications Port (COM%d)" % COM
# The message box buttons.
IDOK, IDYES, IDNO = 1, 6, 7

# Texts the window shows, per locale: (connected, disconnected, caption, exit button, ...).
# A state line's second line, as the probe prints it.
NEXT_LINE = "\\n"
EN = {
    "connected": "USB state: connected! (COM%d)" % COM,
    "disconnected": "USB state: disconnected!",
    "last_failed": NEXT_LINE + "The last update did not finish: press Update to try again.",
    "several": "USB state: 2 cameras connected, connect only one!",
    "several_box": "More than one camera is connected. Connect only the camera to update, then "
                   "press Update again.",
    "question": "The update is not finished. Closing now leaves the camera without a complete "
                "update.\r\nClose anyway?",
    "caption": "Update",
    "exit": "Exit",
    "no_device": "Disconnected, Please check the connection!",
    "link_error": "USB connect error, failed to update!\r\nPlease reconnect it.",
    "upload_error": "Upload file error, failed to update!",
    "success": "Upload file finish, update successful!Please reboot.",
    "extract_failed": "Failed to install USB drive, Please try again.",
    "done_state": "USB state: updated! Unplug the camera to restart it.",
    "updating": "Ready, Updating...",
}
PORT_SUFFIX = " (COM%d)" % COM
LANGUAGES = [
    ("en_US.UTF-8", {"connected": EN["connected"], "exit": "Exit", "update": "Update",
                     "caption": EN["caption"], "success": EN["success"],
                     "question": EN["question"], "about": "About Kestrix UPDATER",
                     "about_version": "Version ", "about_image": "Update image: database version "}),
    ("zh_CN.UTF-8", {"connected": "USB状态: 主机与电脑连接成功！" + PORT_SUFFIX, "exit": "退出",
                     "update": "升级", "caption": "数据更新",
                     "success": "文件上传完成，升级成功！\r\n请重启设备。",
                     "question": "升级尚未完成。现在关闭，设备将得不到完整的升级。\r\n仍要关闭吗？",
                     "about": "关于 Kestrix UPDATER", "about_version": "版本 ",
                     "about_image": "升级数据：数据库版本 "}),
    ("zh_TW.UTF-8", {"connected": "USB狀態: 主機與電腦連接成功！" + PORT_SUFFIX, "exit": "退出",
                     "update": "升級", "caption": "資料更新",
                     "success": "文件上傳完成，升級成功！\r\n請重啟設備。",
                     "question": "升級尚未完成。現在關閉，設備將得不到完整的升級。\r\n仍要關閉嗎？",
                     "about": "關於 Kestrix UPDATER", "about_version": "版本 ",
                     "about_image": "升級資料：資料庫版本 "}),
    ("ru_RU.UTF-8", {"connected": "USB-статус: подключено！" + PORT_SUFFIX, "exit": "Выход",
                     "update": "Обновить", "caption": "Обновить",
                     "success": "Обновление установлено! ",
                     "question": "Обновление не завершено. Если закрыть сейчас, камера останется без "
                                 "полного обновления.\r\nВсё равно закрыть?",
                     "about": "О программе Kestrix UPDATER", "about_version": "Версия ",
                     "about_image": "Образ обновления: версия базы "}),
]

# The least ink, in pixels per character, of a text that is drawn: in the window's 24-pixel font
# (measured: 45 or more in English and Russian, over 120 in Chinese; a Chinese state line whose
# Chinese characters are blank has 16, all of it "USB:"), and in the message boxes' 8-point font
# (19 or more).
INK_PER_CHARACTER = 25
BOX_INK_PER_CHARACTER = 8
# Inside a button's 3D border and the focus rectangle.
BUTTON_INSET = 6
# The least ink of one full-width exclamation mark (measured: 36 in the window's own font, for
# Russian; 22 in the fallback font of the Chinese texts).
MARK_INK = 15
FULL_WIDTH_MARK = "\uff01"
# Pixels per logical inch the window is tried at, and its client area and controls at 96 DPI
# (the layout is scaled from there): ID left top right bottom.
DPIS = (96, 144, 192)
CLIENT_96 = (452, 415)
LAYOUT_96 = ["1002 69 346 199 381", "2 263 346 393 381", "1001 5 221 447 296",
             "1004 5 308 447 333", "1006 5 386 447 410"]
# The screen: room for the window at 192 DPI (910 x 873 outside) where a scenario shows it there,
# else one whose screenshots cost a little less to take and to read.
SCREEN = "1024x768x24"
DPI_SCREEN = "1024x960x24"
DPI_SCENARIOS = ("languages_at_every_dpi", "keys_during_update")

# Waits, in milliseconds: the first window of a cold Wine takes seconds, a monitor cycle 3 s.
WINDOW_MS = 20000
CONNECT_MS = 15000
UPDATE_MS = 120000
CYCLE_MS = 8000

# Keys during an update: devsim answers each packet REPLY_DELAY_MS late, so that the transfer
# lasts seconds, and this data packet SLOW_PACKET_MS late (the bar then stands at 96); the keys
# stop once the bar reaches KEYS_UNTIL_PROGRESS, so that none is left for the success box, where
# Space or Enter would close it, as it should.
REPLY_DELAY_MS = 2
SLOW_PACKET = 1250
SLOW_PACKET_MS = 1500
KEYS_UNTIL_PROGRESS = 90
KEY_PAUSE_S = 0.04
KEYS_DEVSIM = ["--count", "0", "--reply-delay", str(REPLY_DELAY_MS), "--slow-at", str(SLOW_PACKET),
               "--slow-ms", str(SLOW_PACKET_MS)]
# Space and Enter pressed while the update had visibly begun, at the least.
KEYS_DURING_UPDATE = 10

# The question when closing mid-update: the camera waits at this packet (past this percentage)
# long enough for the question to come while the update runs.
QUESTION_PACKET = 300
QUESTION_PROGRESS = 20
QUESTION_PAUSE_MS = 4000


Failure = kestrix_test.Failure
check = kestrix_test.check


class Wine:
    """A private prefix copied from the cached template, its wineserver and an X server."""

    def __init__(self, workdir, screen):
        self.workdir = workdir
        self.screen = screen
        self.env = dict(os.environ)
        self.env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("WINEARCH", None)
        self.xvfb = None
        self.server = None

    def start(self):
        tpl = subprocess.run(
            ["bash", "-c", 'source "$1"; kx_wine_template', "-", os.path.join(ROOT, "scripts", "wine-env.sh")],
            check=True, capture_output=True, text=True, env=self.env).stdout.strip()
        self.prefix = os.path.join(self.workdir, "prefix")
        subprocess.run(["cp", "-a", tpl, self.prefix], check=True)
        self.env["WINEPREFIX"] = self.prefix
        rfd, wfd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", self.screen, "-nolisten", "tcp"],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            display = f.readline().strip()
        check(display, "Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env)
        # The first program starts Wine's services, which outlive it: keep them off our pipes.
        subprocess.run(["wine", "cmd.exe", "/c", "exit", "0"], env=self.env, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.server:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()

    def run(self, args, timeout=60, cwd=None, env=None, with_errors=False):
        """Runs a Windows program to its end; its output goes through a file, not a pipe, since
        a Wine process it starts (the desktop, services) may keep a pipe open long after.
        with_errors: its error output too."""
        e = dict(self.env)
        e.update(env or {})
        with tempfile.TemporaryFile() as out:
            r = subprocess.run(["wine"] + args, cwd=cwd, env=e, stdout=out,
                               stderr=out if with_errors else subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            r.stdout = out.read()
        return r

    def popen(self, args, cwd, env=None):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.Popen(["wine"] + args, cwd=cwd, env=e,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def regedit(self, text):
        path = os.path.join(self.workdir, "device.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n" + text)
        r = self.run(["regedit", "/S", path])
        check(r.returncode == 0, "regedit failed")

    def dosdevice(self, name):
        return os.path.join(self.prefix, "dosdevices", name)


screen_pixels = kestrix_test.screen_pixels
ink = kestrix_test.ink


def check_ink(pixels, text, what, per_character=INK_PER_CHARACTER):
    return kestrix_test.check_ink(pixels, text, what, per_character)


class Suite:
    def __init__(self, args, names):
        self.args = args
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="kx-e2e-")
        self.wine = Wine(self.tmp, DPI_SCREEN if set(names) & set(DPI_SCENARIOS) else SCREEN)
        self.devsim = None
        # Cameras beside the one on COM7, and whether the second one is registered.
        self.other_devsims = []
        self.second_plugged = False
        self.apps = []
        with open(args.image, "rb") as f:
            self.image = f.read()

    # ---- pieces ----

    def probe(self, *args, timeout=None):
        for attempt in range(3):
            r = self.wine.run([self.args.probe] + [str(a) for a in args],
                              timeout=(timeout or 60000) / 1000 + 60)
            out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").rstrip("\n")
            # Under a heavy load Wine now and then fails to start a program at all; that says
            # nothing of the window, so the probe is started again.
            if r.returncode == 0 or "ShellExecuteEx failed" not in out:
                break
            print("    (Wine could not start the probe; again)")
        return r.returncode, out

    def spawn_devsim(self, devsim_args=(), com=COM):
        """Starts devsim on COM<com>; returns it, its output file and its pseudo-terminal."""
        output = os.path.join(self.tmp, "received-%d.bin" % time.monotonic_ns())
        devsim = subprocess.Popen(
            [self.args.devsim, "--link", self.wine.dosdevice("com%d" % com), "--output", output]
            + list(devsim_args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = devsim.stdout.readline()
        pty = kestrix_test.devsim_port(line)
        check(pty, "devsim did not start: " + line)
        return devsim, output, pty

    def plug(self, devsim_args=()):
        """Starts devsim on COM7 and registers the device; returns devsim's output file."""
        self.devsim, output, self.devsim_pty = self.spawn_devsim(devsim_args)
        self.register()
        return output

    def register(self, com=COM, instance="0001", friendly=FRIENDLY):
        key = DEVICE_KEY % instance
        self.wine.regedit(
            "[%s]\r\n\"FriendlyName\"=\"%s\"\r\n\"DeviceDesc\"=\"Talvor USB-Serial Communications Port\"\r\n"
            "\"Mfg\"=\"Talvor\"\r\n\"Class\"=\"Ports\"\r\n\"ClassGUID\"=\"%s\"\r\n\r\n"
            "[%s\\Device Parameters]\r\n\"PortName\"=\"COM%d\"\r\n" % (key, friendly, PORTS_GUID, key, com))

    def unplug(self, com=COM, instance="0001"):
        link = self.wine.dosdevice("com%d" % com)
        if os.path.lexists(link):
            os.unlink(link)
        self.wine.regedit("[-%s]\r\n" % (DEVICE_KEY % instance))

    def replug(self):
        """The camera pulled out and plugged in again, each seen by the monitor."""
        self.unplug()
        self.wait_state(EN["disconnected"], CYCLE_MS, starts=True)
        self.register()
        os.symlink(self.devsim_pty, self.wine.dosdevice("com%d" % COM))

    def stop_devsim(self, wait=True):
        """Ends devsim and returns what it printed after its first line."""
        if not self.devsim:
            return ""
        if not wait:
            self.devsim.terminate()
        try:
            text, _ = self.devsim.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.devsim.terminate()
            text, _ = self.devsim.communicate(timeout=10)
        self.devsim = None
        return text

    def temp_dirs(self):
        """The Wine user's temporary folder, where the tool makes its working file."""
        return glob.glob(os.path.join(self.wine.prefix, "drive_c", "users", "*", "Temp"))

    def working_files(self):
        found = []
        for d in self.temp_dirs():
            found += glob.glob(os.path.join(d, "TolmUpdate-*.bin"))
        return found

    def workdir(self, name):
        path = os.path.join(self.tmp, "work-" + name)
        os.makedirs(path, exist_ok=True)
        return path

    def start_update(self, cwd):
        """Starts the tool, waits until it sees the device, and presses Update."""
        app = self.start_app(cwd)
        self.wait_state(EN["connected"])
        self.probe("click", IDC_UPDATE)
        return app

    def wait_progress(self, pos):
        rc, _ = self.probe("wait-pos", pos, 60000, timeout=60000)
        check(rc == 0, "the transfer did not get going")

    def start_app(self, cwd, exe=None, lang="en_US.UTF-8", wait=True):
        app = self.wine.popen([exe or self.args.exe], cwd=cwd, env={"LC_ALL": lang, "LANG": lang})
        self.apps.append(app)
        if wait:
            check(self.wait_count(len([a for a in self.apps if a.poll() is None])),
                  "the window did not appear")
        return app

    def window_count(self):
        rc, out = self.probe("count")
        return int(out) if rc == 0 and out.strip().isdigit() else -1

    def wait_count(self, n, ms=WINDOW_MS):
        until = time.monotonic() + ms / 1000
        while time.monotonic() < until:
            rc, out = self.probe("count")
            if rc == 0 and out.strip() == str(n):
                return True
            time.sleep(0.2)
        return False

    def wait_state(self, text, ms=CONNECT_MS, starts=False):
        """Until the state line reads `text` (its first line does, with `starts`)."""
        if not starts:
            rc, out = self.probe("wait-text", IDC_STATE, text, ms, timeout=ms)
            check(rc == 0, "state line never read %r (%s)" % (text, out))
            return
        until = time.monotonic() + ms / 1000
        while time.monotonic() < until:
            rc, out = self.probe("text", IDC_STATE)
            if rc == 0 and out.split(NEXT_LINE)[0] == text:
                return
            time.sleep(0.2)
        raise Failure("state line never began with %r (%r)" % (text, out))

    def box(self, text, caption="Update", ms=UPDATE_MS):
        rc, out = self.probe("box", caption, ms, timeout=ms)
        check(rc == 0, "no message box %r appeared (%s)" % (caption, out))
        lines = out.split("\n")
        got = "\n".join(lines[:-1])
        check(got == text.replace("\r\n", "\n"), "box text %r, expected %r" % (got, text))
        return int(lines[-1].split()[-1])

    def press_ok(self, caption="Update", button=IDOK):
        rc, _ = self.probe("box-press", caption, button)
        check(rc == 0, "the box did not close")

    def no_box(self, caption="Update", ms=2000):
        rc, _ = self.probe("no-box", caption, ms)
        check(rc == 0, "a box %r came up" % caption)

    def close_app(self, app, ms=30000, asked=False):
        """Closes the window as its close box does; `asked`: during an update, so the question
        comes and is answered "Yes"."""
        rc, _ = self.probe("close")
        check(rc == 0, "no window to close")
        if asked:
            self.box(EN["question"], ms=5000)
            self.press_ok(button=IDYES)
        try:
            code = app.wait(timeout=ms / 1000)
        except subprocess.TimeoutExpired:
            raise Failure("the tool did not end after its window was closed")
        return code

    def close_apps(self, apps, ms=30000):
        # Which window belongs to which copy is not known (the probe orders them by process id),
        # so they are closed one at a time, then every copy must have ended.
        for left in range(len(apps) - 1, -1, -1):
            rc, _ = self.probe("@0", "close")
            check(rc == 0, "no window to close")
            check(self.wait_count(left, ms), "a window did not close")
        codes = []
        for app in apps:
            try:
                codes.append(app.wait(timeout=ms / 1000))
            except subprocess.TimeoutExpired:
                raise Failure("the tool did not end after its window was closed")
        return codes

    def button_enabled(self):
        rc, out = self.probe("enabled", IDC_UPDATE)
        return rc == 0 and out == "1"

    def screenshot(self, name, keep=True):
        """A screenshot of the whole screen; kept with the test's output, or a scratch one."""
        path = os.path.join(self.out if keep else self.tmp, name + ".png")
        subprocess.run(["import", "-display", self.wine.env["DISPLAY"], "-window", "root", path],
                       capture_output=True)
        return path

    def rect(self, *what):
        rc, out = self.probe(*what)
        check(rc == 0, "no rectangle for %r" % (what,))
        return tuple(int(v) for v in out.split())

    def cleanup_apps(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        self.apps = []
        for devsim in [self.devsim] + self.other_devsims:
            if devsim:
                devsim.kill()
                devsim.wait()
        self.devsim = None
        self.other_devsims = []
        self.unplug_quietly()

    def unplug_quietly(self):
        try:
            self.unplug()
            if self.second_plugged:
                self.unplug(SECOND_COM, "0002")
                self.second_plugged = False
        except Exception:
            pass

    # ---- scenarios ----

    def update_ok(self, exe, tag):
        received = self.plug()
        cwd = self.workdir("ok-" + tag)
        # A file of the user's with the old working file's name: the tool must leave it alone.
        mine = os.path.join(cwd, "TolmUpdate.bin")
        with open(mine, "wb") as f:
            f.write(b"the user's own file")
        app = self.start_app(cwd, exe)
        self.wait_state(EN["connected"])
        rc, client = self.probe("client")
        check(client.split("\n") == ["client %d %d" % CLIENT_96] + LAYOUT_96, "layout: " + client)
        rc, layout = self.probe("layout")
        check("visible-" not in layout, "a hidden button shows: " + layout)
        # The process runs with the rights it was given, no more.
        rc, privileges = self.probe("privileges")
        check(rc == 0, "the process's privileges cannot be read")
        check("SeDebugPrivilege" not in privileges.split("\n"),
              "the debug privilege is enabled: " + privileges.replace("\n", " "))
        self.screenshot("window-connected-" + tag)
        self.probe("click", IDC_UPDATE)
        top = self.box(EN["success"])
        check(top >= 50, "the bar never moved (highest %d)" % top)
        rc, pos = self.probe("pos")
        check(pos == "100", "bar at %s after success" % pos)
        # Until the camera has gone and come back, Update starts nothing.
        check(not self.button_enabled(), "button enabled after success")
        rc, state = self.probe("text", IDC_STATE)
        check(state == EN["done_state"], "state line %r" % state)
        rc, version = self.probe("text", IDC_VERSION)
        check(version == "DEVICE VER:V2.05 | DB VER: %d" % self.database_version(),
              "version line %r" % version)
        check(len(self.working_files()) == 1, "working files: %s" % self.working_files())
        self.screenshot("success-box-" + tag)
        self.press_ok()
        summary = self.stop_devsim()
        with open(received, "rb") as f:
            got = f.read()
        check(got == self.image, "devsim received %d bytes that differ from the image (%s)"
              % (len(got), summary.strip()))
        code = self.close_app(app)
        check(code == 0, "exit code %s" % code)
        check(not self.working_files(), "working file left behind")
        with open(mine, "rb") as f:
            check(f.read() == b"the user's own file", "the user's file was changed")

    def scenario_success_x64(self):
        self.update_ok(self.args.exe, "x64")

    def scenario_success_x86(self):
        if not self.args.exe32:
            raise Skip("no 32-bit build given")
        self.update_ok(self.args.exe32, "x86")

    def scenario_two_in_a_row(self):
        # A click as soon as the success box is closed starts nothing; once the camera has been
        # unplugged and plugged in again (it restarts to take the image), Update updates it again,
        # opening the port the first update closed.
        received = self.plug(["--count", "2"])
        cwd = self.workdir("twice")
        app = self.start_app(cwd)
        self.wait_state(EN["connected"])
        self.probe("click", IDC_UPDATE)
        self.box(EN["success"])
        self.press_ok()
        self.probe("click", IDC_UPDATE)
        self.no_box(ms=1500)
        rc, pos = self.probe("pos")
        check(pos == "100", "a click after success moved the bar to %s" % pos)
        self.replug()
        self.wait_state(EN["connected"], CYCLE_MS)
        check(self.button_enabled(), "Update still disabled after a replug")
        self.probe("click", IDC_UPDATE)
        self.box(EN["success"])
        self.press_ok()
        summary = self.stop_devsim()
        check(summary.count("incomplete") == 0 and summary.count("received 1389600 bytes") == 2,
              "devsim: " + summary)
        with open(received, "rb") as f:
            check(f.read() == self.image, "the second update did not deliver the image")
        check(self.close_app(app) == 0, "bad exit code")

    def scenario_no_device(self):
        cwd = self.workdir("nodev")
        app = self.start_app(cwd)
        self.wait_state(EN["disconnected"])
        self.probe("click", IDC_UPDATE)
        self.box(EN["no_device"])
        self.press_ok()
        check(not self.working_files(), "working file written")
        check(self.close_app(app) == 0, "bad exit code")

    def failing_update(self, devsim_args, text, name):
        """An update that fails: its box's text, then why, in the owner's words; the bar at 0,
        Update enabled, the state line saying the update did not finish."""
        self.plug(devsim_args)
        cwd = self.workdir(name)
        app = self.start_update(cwd)
        print("    %s: %s" % (name, self.failure_box(text)))
        rc, pos = self.probe("pos")
        check(pos == "0", "bar at %s after a failure" % pos)
        check(self.button_enabled(), "button disabled after a failure")
        rc, state = self.probe("text", IDC_STATE)
        check(state == EN["connected"] + EN["last_failed"], "state line %r" % state)
        self.screenshot("failure-" + name)
        self.press_ok()
        self.stop_devsim(wait=False)
        check(self.close_app(app) == 0, "bad exit code")
        check(not self.working_files(), "working file left behind")

    def scenario_refused(self):
        # devsim stays on the line after its NAK, as a device does: a hang-up would lose the NAK.
        self.failing_update(["--refuse", "--count", "0"], EN["upload_error"], "refused")

    def scenario_link_error(self):
        self.failing_update(["--unknown-at", "5"], EN["link_error"], "link-error")

    def scenario_stalled(self):
        # A device that stops reading while its ACKs keep coming: the writes move nothing.
        self.failing_update(["--stall-at", "5"], EN["link_error"], "stalled")

    def scenario_last_packet_refused(self):
        # The reply to the last of the image's 1358 packets is a CAN.
        self.failing_update(["--cancel-at", "1358"], EN["upload_error"], "last-refused")

    def scenario_unplugged(self):
        # Paced like a real line, so that the bar is seen moving before the cable goes. The owner
        # uses the keyboard: after the failure and a replug the window still says that the update
        # did not finish, until Update, pressed again, has updated the camera.
        self.plug(["--hangup-at", "200", "--paced"])
        cwd = self.workdir("unplug")
        app = self.start_app(cwd)
        self.wait_state(EN["connected"])
        self.xdotool("key", "Tab", "space")
        self.wait_progress(5)
        self.unplug()
        self.failure_box(EN["link_error"])
        self.xdotool("key", "Return")
        self.no_box(ms=1000)
        self.wait_state(EN["disconnected"] + EN["last_failed"], CYCLE_MS)
        check(self.button_enabled(), "button disabled after the device went")
        self.stop_devsim(wait=False)
        received = self.plug(["--paced"])
        self.wait_state(EN["connected"] + EN["last_failed"], CYCLE_MS)
        self.screenshot("replugged-after-failure")
        check(self.focus() == str(IDC_UPDATE), "the focus is not on Update after the failure")
        self.xdotool("key", "space")
        self.wait_state(EN["updating"], 5000)
        self.box(EN["success"])
        self.xdotool("key", "Return")
        self.wait_state(EN["done_state"], 5000)
        self.stop_devsim()
        with open(received, "rb") as f:
            check(f.read() == self.image, "the camera did not get the image after the replug")
        check(self.close_app(app) == 0, "bad exit code")

    def failure_box(self, text):
        """A failure's box: its text, a blank line and why, in the owner's words. The cause."""
        rc, out = self.probe("box", "Update", UPDATE_MS, timeout=UPDATE_MS)
        check(rc == 0, "no box came (%s)" % out)
        got = out.split("\n")[:-1]
        want = text.split("\r\n")
        check(got[:len(want)] == want and len(got) == len(want) + 2 and got[-2] == "" and got[-1],
              "box text %r: not %r and a cause under it" % (got, text))
        return got[-1]

    def scenario_unwritable_temp(self):
        self.plug()
        cwd = self.workdir("unwritable")
        # A file in the temporary folder's place: no file can be made there, even by root.
        temps = self.temp_dirs()
        check(temps, "no temporary folder in the prefix")
        for d in temps:
            os.rename(d, d + ".away")
            with open(d, "w") as f:
                f.write("not a folder")
        try:
            app = self.start_update(cwd)
            self.box(EN["extract_failed"])
        finally:
            for d in temps:
                os.unlink(d)
                os.rename(d + ".away", d)
        self.press_ok()
        rc, state = self.probe("text", IDC_STATE)
        check(state == EN["connected"], "state line %r" % state)
        check(self.button_enabled(), "button disabled")
        check(self.close_app(app) == 0, "bad exit code")

    def question_then_keep(self, how, keep_key, name=None):
        """Closing by `how` (xdotool arguments, or a function) while the update runs: the question
        comes with "No" focused, `keep_key` answers it, and the update goes on."""
        if callable(how):
            how()
        else:
            self.xdotool(*how)
        self.box(EN["question"], ms=5000)
        rc, focus = self.probe("box-focus", "Update")
        check(focus == str(IDNO), "the question's focus is on %r, not on No" % focus)
        if name:
            self.screenshot(name)
        self.xdotool("key", keep_key)
        self.no_box(ms=500)
        check(self.window_count() == 1, "the window closed")

    def click_close_box(self):
        rc, point = self.probe("close-box")
        check(rc == 0, "no close box found on the caption")
        x, y = point.split()
        self.xdotool("mousemove", x, y, "click", "1")

    def scenario_closing_asks(self):
        # While an update runs, each way of closing asks first and Space or Enter, pressed as
        # they were a moment ago, keep the update: Exit (Tab, then Space), the close box, Alt+F4,
        # Ctrl+Break. Paced like a real line, so that the update lasts long enough for all four.
        received = self.plug(["--paced", "--baud", "460800"])
        app = self.start_app(self.workdir("asks"))
        self.wait_state(EN["connected"])
        self.xdotool("key", "Tab", "space")
        self.wait_progress(2)
        check(self.focus() == str(IDC_PROGRESS), "the focus is not on the bar")
        self.question_then_keep(("key", "Tab", "space"), "space", "question-exit")
        self.question_then_keep(self.click_close_box, "Return")
        self.question_then_keep(("key", "alt+F4"), "space")
        self.question_then_keep(("key", "ctrl+Break"), "space")
        rc, pos = self.probe("pos")
        check(int(pos) < 100, "the update was over before the last question (%s)" % pos)
        self.box(EN["success"])
        self.press_ok()
        summary = self.stop_devsim()
        with open(received, "rb") as f:
            check(f.read() == self.image, "the camera did not get the whole image: " + summary)
        check(self.close_app(app) == 0, "bad exit code")

    def scenario_closed_mid_update(self):
        # The owner answers "Yes": the window closes at once and the camera is told. Paced like a
        # real line, so that the transfer lasts long enough to be interrupted.
        received = self.plug(["--paced"])
        cwd = self.workdir("close-mid")
        app = self.start_update(cwd)
        self.wait_progress(10)
        started = time.monotonic()
        self.probe("close")
        self.box(EN["question"], ms=5000)
        self.xdotool("key", "Tab", "space")
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the tool did not end after Yes")
        took = time.monotonic() - started
        check(code == 0, "exit code %s after closing mid-update" % code)
        check(not self.working_files(), "working file left behind")
        # The port is free again: a second run of the tool can update the device.
        summary = self.stop_devsim()
        print("    closed after %.1f s; devsim: %s" % (took, summary.strip().replace("\n", " | ")))
        check("aborted by the host" in summary, "the camera was not told that the update stopped")
        received = self.plug()
        app = self.start_update(cwd)
        self.box(EN["success"])
        self.press_ok()
        self.stop_devsim()
        with open(received, "rb") as f:
            check(f.read() == self.image, "the second update did not deliver the image")
        check(self.close_app(app) == 0, "bad exit code")

    def scenario_session_end_mid_update(self):
        # The system ends the session (log-off, shutdown): nobody is asked, and the camera is
        # still told before the process goes. It ends this Wine's session: the last scenario.
        self.plug(["--paced"])
        app = self.start_update(self.workdir("session-end"))
        self.wait_progress(10)
        self.wine.run(["wineboot", "--end-session"], timeout=60)
        try:
            app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the tool outlived the session")
        summary = self.stop_devsim()
        print("    devsim: %s" % summary.strip().replace("\n", " | "))
        check("aborted by the host" in summary, "the camera was not told that the update stopped")
        check(not self.working_files(), "working file left behind")

    def scenario_closed_while_device_silent(self):
        # The worker waits up to 10 s for a reply from a device gone quiet; closing the window
        # must not wait that out.
        self.plug(["--silent-at", "30"])
        cwd = self.workdir("close-silent")
        app = self.start_update(cwd)
        self.wait_progress(2)
        time.sleep(1.0)  # the device has gone quiet: the worker now waits for a reply
        started = time.monotonic()
        code = self.close_app(app, ms=30000, asked=True)
        took = time.monotonic() - started
        print("    closed after %.1f s" % took)
        check(code == 0, "exit code %s after closing" % code)
        check(took < 5.0, "closing waited out the device's silence (%.1f s)" % took)
        check(not self.working_files(), "working file left behind")
        self.stop_devsim(wait=False)

    def scenario_two_cameras(self):
        # With two cameras plugged in the window names neither and updates neither: Update says
        # that only one may be connected. With one unplugged it updates the other, and only it.
        received = self.plug(["--count", "0"])
        second, second_received, _ = self.spawn_devsim(["--count", "0"], SECOND_COM)
        self.other_devsims.append(second)
        self.register(SECOND_COM, "0002", SECOND_FRIENDLY)
        self.second_plugged = True
        app = self.start_app(self.workdir("two-cameras"))
        self.wait_state(EN["several"])
        self.screenshot("two-cameras")
        self.xdotool("key", "Tab", "space")
        self.box(EN["several_box"])
        self.xdotool("key", "Return")
        self.no_box(ms=1000)
        check(not self.working_files(), "a working file was written")
        self.unplug(SECOND_COM, "0002")
        self.second_plugged = False
        self.wait_state(EN["connected"], CYCLE_MS)
        self.xdotool("key", "space")
        self.box(EN["success"])
        self.xdotool("key", "Return")
        with open(received, "rb") as f:
            check(f.read() == self.image, "the camera left plugged in did not get the image")
        check(not os.path.exists(second_received) or os.path.getsize(second_received) == 0,
              "the unplugged camera received bytes")
        check(self.close_app(app) == 0, "bad exit code")

    def scenario_two_instances(self):
        self.plug()
        cwd_a, cwd_b = self.workdir("two-a"), self.workdir("two-b")
        self.start_app(cwd_a)
        self.start_app(cwd_b)
        check(self.wait_count(2), "two windows did not appear")
        self.wait_state(EN["connected"])
        # Closing one window must leave the other's monitor running.
        self.probe("close")
        check(self.wait_count(1), "one window did not close")
        self.replug()
        self.wait_state(EN["connected"], CYCLE_MS)
        self.probe("close")
        check(self.wait_count(0), "the second window did not close")
        self.stop_devsim_kill()

    def wait_all_states(self, text, n, ms=CONNECT_MS):
        """Until the state lines of n windows begin with text."""
        until = time.monotonic() + ms / 1000
        while time.monotonic() < until:
            rc, out = self.probe("text", IDC_STATE)
            if rc == 0 and [l.split(NEXT_LINE)[0] for l in out.split("\n")] == [text] * n:
                return
            time.sleep(0.2)
        raise Failure("the state lines never all read %r: %r" % (text, out))

    def check_one_update(self, summary, received, what):
        """devsim served exactly one update, the whole image at the address a camera of major
        version 2 takes, with no bad packet."""
        lines = [l for l in summary.split("\n") if "received" in l]
        check(len(lines) == 1, "%s: devsim served %d updates: %s" % (what, len(lines), summary))
        expected = "received %d bytes in %d packets, address 0x1000, size %d, 0 bad" % (
            len(self.image), (len(self.image) + 1023) // 1024, len(self.image))
        check(expected in lines[0], "%s: devsim: %s" % (what, lines[0]))
        with open(received, "rb") as f:
            check(f.read() == self.image, "%s: the camera did not get the image" % what)

    def scenario_two_windows_one_camera(self):
        # Wine lets both copies open the port: only the port's own lock keeps the second off it.
        # Paced like a real line, so that the second press comes while the first update runs.
        received = self.plug(["--paced"])
        apps = [self.start_app(self.workdir("one-cam-a")), self.start_app(self.workdir("one-cam-b"))]
        check(self.wait_count(2), "two windows did not appear")
        self.wait_all_states(EN["connected"], 2)
        self.probe("@0", "click", IDC_UPDATE)
        rc, _ = self.probe("@0", "wait-pos", 3, 60000, timeout=60000)
        check(rc == 0, "the first update did not get going")
        self.probe("@1", "click", IDC_UPDATE)
        rc, out = self.probe("@1", "box", "Update", UPDATE_MS, timeout=UPDATE_MS)
        got = out.split("\n")[:-1]
        check(rc == 0 and got[:2] == EN["link_error"].split("\r\n") and got[-1],
              "the second copy's box: %r" % out)
        print("    the second copy: %s" % got[-1])
        self.screenshot("two-windows-one-camera")
        self.probe("@1", "box-ok", "Update")
        rc, out = self.probe("@0", "box", "Update", UPDATE_MS, timeout=UPDATE_MS)
        check(rc == 0 and out.split("\n")[0] == EN["success"], "the first copy's box: %r" % out)
        self.probe("@0", "box-ok", "Update")
        self.check_one_update(self.stop_devsim(), received, "two windows")
        # Both monitors still watch the camera: both see it go.
        self.unplug()
        self.wait_all_states(EN["disconnected"], 2, CYCLE_MS)
        check(self.close_apps(apps) == [0, 0], "bad exit code")

    def scenario_two_console_copies_one_camera(self):
        if not self.args.cli:
            raise Skip("no kestrix-update.exe given")
        received = self.plug(["--paced"])
        first = self.wine.popen([self.args.cli, "--port", "COM%d" % COM], cwd=self.tmp)
        self.apps.append(first)
        # Until the first copy is sending: then the camera reads packets.
        time.sleep(3.0)
        second = self.wine.run([self.args.cli, "--port", "COM%d" % COM], cwd=self.tmp, timeout=60,
                               with_errors=True)
        out = second.stdout.decode("utf-8", "replace")
        check(second.returncode == 4, "the second copy ended with %d: %s" % (second.returncode, out))
        check("busy" in out, "the second copy did not say the port is busy: %s" % out)
        check(first.wait(timeout=UPDATE_MS / 1000) == 0, "the first copy failed")
        self.check_one_update(self.stop_devsim(), received, "two console copies")

    # ---- nothing beside the protocol decides the console program's update ----

    def console_run(self, args, closed=""):
        """kestrix-update.exe with `args` to its end, its standard descriptors `closed` (shell
        redirections such as ">&- 2>&-"): its exit status and what it wrote."""
        with tempfile.TemporaryFile() as out:
            r = subprocess.run(["bash", "-c", 'exec wine "$@" ' + closed, "-", self.args.cli] + args,
                               cwd=self.tmp, env=self.wine.env, stdin=subprocess.DEVNULL,
                               stdout=None if ">&-" in closed else out,
                               stderr=None if "2>&-" in closed else out, timeout=120)
            out.seek(0)
            return r.returncode, out.read().decode("utf-8", "replace")

    def scenario_console_beside_the_protocol(self):
        # Closed standard handles (Wine gives their numbers to its own descriptors), a stray '$'
        # before the version reply, and a trace that is the image or the port: the camera gets
        # the whole image at its address, or nothing at all.
        if not self.args.cli:
            raise Skip("no kestrix-update.exe given")
        port = "COM%d" % COM
        for closed in (">&- 2>&-", "<&- >&- 2>&-"):
            received = self.plug()
            code, _ = self.console_run(["--port", port], closed)
            check(code == 0, "%s: exit %d" % (closed, code))
            self.check_one_update(self.stop_devsim(), received, closed)
        received = self.plug(["--version-bytes", "24245603020501613f3f"])
        code, out = self.console_run(["--port", port])
        check(code == 0, "a stray '$': exit %d: %s" % (code, out))
        self.check_one_update(self.stop_devsim(), received, "a stray '$'")
        image = os.path.join(self.tmp, "trace-image.bin")
        with open(image, "wb") as f:
            f.write(self.image)
        for trace in ("Z:" + image.replace("/", "\\"), port, "\\\\.\\" + port):
            self.plug()
            code, out = self.console_run(["--port", port, "--image", "Z:" + image.replace("/", "\\"),
                                          "--trace", trace])
            summary = self.stop_devsim(wait=False)
            check(code == 64 and "the trace needs a file of its own" in out,
                  "--trace %s: exit %d: %s" % (trace, code, out))
            check("received" not in summary or "received 0 bytes" in summary,
                  "--trace %s: the camera heard from a refused update: %s" % (trace, summary))
            with open(image, "rb") as f:
                check(f.read() == self.image, "--trace %s: the image was touched" % trace)

    # ---- a console control event in the middle of an update ----

    INTERRUPTED = {
        "c": (130, "kestrix-update: interrupted: the update was stopped; the camera may need to "
                   "be reconnected"),
        "break": (149, "kestrix-update: interrupted by Ctrl-Break: the update was stopped; the "
                       "camera may need to be reconnected"),
    }

    def interrupt_console_update(self, event):
        """Sends `event` to kestrix-update.exe once it sends packets; None when Wine cannot send
        it, else what went wrong ("" nothing)."""
        self.plug(["--reply-delay", "200"])  # the update lasts minutes: it is sending when it comes
        temp_before = {f for d in self.temp_dirs() for f in glob.glob(os.path.join(d, "kxu*.tmp"))}
        output = os.path.join(self.tmp, "interrupted-%s.txt" % event)
        r = self.wine.run([self.args.launcher, event, "status 2 ", "Z:" + output, self.args.cli,
                           "--port", "COM%d" % COM, "--events"], cwd=self.tmp, timeout=120)
        said = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        if "launcher: the event could not be sent" in said:
            self.stop_devsim(wait=False)
            print("    %s: %s" % (event, said.strip()))
            return None
        # devsim ends by itself once the update has (the abort is its end).
        devsim = self.stop_devsim()
        with open(output, "rb") as f:
            lines = f.read().decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
        code, line = self.INTERRUPTED[event]
        problems = []
        if "launcher: exit %d" % code not in said:
            problems.append("the launcher said %r, not exit %d" % (said.strip(), code))
        if lines.count(line) != 1 or any(l.startswith("kestrix-update:") and l != line for l in lines):
            problems.append("the output is not the one line: %r" % lines[-6:])
        if "aborted by the host" not in devsim:
            problems.append("the camera was not told: %r" % devsim.strip())
        temp_after = {f for d in self.temp_dirs() for f in glob.glob(os.path.join(d, "kxu*.tmp"))}
        if temp_after - temp_before:
            problems.append("the temporary image is left: %r" % sorted(temp_after - temp_before))
        return "; ".join(problems)

    def scenario_console_interrupted(self):
        # Ctrl-C (and Ctrl-Break, where Wine can send it) in the middle of an update: the camera
        # is told with the sender's abort, the temporary image goes, one line, exit 128 + signal.
        if not self.args.cli or not self.args.launcher:
            raise Skip("no kestrix-update.exe or kx_ctrl_launcher.exe given")
        problems = []
        for event in ("c", "break"):
            got = self.interrupt_console_update(event)
            if got is None:
                check(event != "c", "Wine could not send Ctrl-C")
            elif got:
                problems.append("%s: %s" % (event, got))
        check(not problems, "; ".join(problems))

    def stop_devsim_kill(self):
        if self.devsim:
            self.devsim.terminate()
            self.devsim.wait()
            self.devsim = None

    def xdotool(self, *args):
        """Real key events through the X server to the window that has the input focus."""
        r = subprocess.run(["xdotool"] + list(args), env=self.wine.env, capture_output=True,
                           text=True, timeout=30)
        check(r.returncode == 0, "xdotool %s: %s" % (" ".join(args), r.stderr.strip()))

    def focus(self):
        rc, out = self.probe("focus")
        check(rc == 0, "no window to ask for its focus")
        return out

    def keys_during_one_update(self, name, texts, lines, watch_for_second):
        """A keyboard user's update: Tab to Update, Space, then Space and Enter again and again
        while it runs. The window must stay, the camera get the whole image, and the success box
        come; a double Space on it starts nothing more (`watch_for_second`: watched for seconds
        as well)."""
        check(self.focus() == str(IDCANCEL), "%s: the first focus is not on Exit" % name)
        self.xdotool("key", "Tab")
        focus = self.focus()
        check(focus == str(IDC_UPDATE), "%s: Tab put the focus on %s, not on Update" % (name, focus))
        # A probe takes longer to start than the pause between two keys: one that runs beside the
        # keys watches the bar.
        watcher = self.wine.popen([self.args.probe, "wait-pos", str(KEYS_UNTIL_PROGRESS),
                                   str(UPDATE_MS)], cwd=self.tmp)
        try:
            self.xdotool("key", "space")
            began = None
            pressed = during = 0
            next_look = time.monotonic() + 0.3
            until = time.monotonic() + UPDATE_MS / 1000
            while watcher.poll() is None and time.monotonic() < until:
                self.xdotool("key", "space", "Return")
                pressed += 1
                if began is not None:
                    during += 1
                elif time.monotonic() >= next_look:
                    # Once the bar moves the update runs: where is the focus, how does it look.
                    rc, pos = self.probe("pos")
                    if rc == 0 and pos not in ("", "-1", "0"):
                        began = self.focus()
                        self.screenshot("updating-" + name)
                    else:
                        check(self.window_count() == 1, "%s: the window closed under the keys after "
                              "%d presses" % (name, pressed))
                    next_look = time.monotonic() + 0.2
                time.sleep(KEY_PAUSE_S)
        finally:
            if watcher.poll() is None:
                watcher.kill()
            watcher.wait()
        if self.window_count() != 1:
            raise Failure("%s: the window closed under the keys (%d presses; devsim: %s)"
                          % (name, pressed, lines.next(5).strip()))
        check(watcher.returncode == 0, "%s: the bar never reached %d" % (name, KEYS_UNTIL_PROGRESS))
        check(began is not None, "%s: the bar was never seen moving" % name)
        check(began == str(IDC_PROGRESS), "%s: the focus was on %s during the update, not on the "
              "bar" % (name, began))
        check(during >= KEYS_DURING_UPDATE, "%s: only %d presses while the update ran"
              % (name, during))
        print("    %s: %d presses of Space and Enter, %d of them while the bar moved; focus %s"
              % (name, pressed, during, began))
        self.box(texts["success"], caption=texts["caption"])
        # The user closes the box with a double Space: the first closes it, the second must
        # start nothing, since Update waits for the camera to restart.
        self.xdotool("key", "space", "space")
        rc, _ = self.probe("no-box", texts["caption"], 1000)
        check(rc == 0, "%s: Space did not close the success box" % name)
        check(self.focus() == str(IDC_PROGRESS), "%s: the focus left the bar after success" % name)
        check(not self.button_enabled(), "%s: Update enabled after success" % name)
        if watch_for_second:
            # A second update would have cleared the bar and moved it by now.
            time.sleep(2.5)
            rc, pos = self.probe("pos")
            check(rc == 0 and pos == "100", "%s: a second update began (bar at %s)" % (name, pos))
        line = lines.next(10)
        expected = "received %d bytes in %d packets, address 0x1000, size %d, 0 bad" % (
            len(self.image), (len(self.image) + 1023) // 1024, len(self.image))
        check(expected in line, "%s: devsim: %s" % (name, line.strip()))


    def scenario_keys_during_update(self):
        # Every language at every DPI: a second Space (or Enter) after Update, pressed while the
        # window shows nothing yet or while the bar moves, must not quit the update.
        received = self.plug(KEYS_DEVSIM)
        lines = DevsimLines(self.devsim)
        problems = []
        try:
            for dpi in DPIS:
                self.set_dpi(dpi)
                for lang, texts in LANGUAGES:
                    name = "%s-%ddpi" % (lang.split(".")[0], dpi)
                    if os.path.exists(received):
                        os.remove(received)
                    app = self.start_app(self.workdir("keys-" + name), lang=lang)
                    try:
                        self.wait_state(texts["connected"])
                        self.keys_during_one_update(name, texts, lines, dpi == DPIS[0])
                        with open(received, "rb") as f:
                            check(f.read() == self.image, "%s: the camera did not get the image"
                                  % name)
                        check(self.close_app(app) == 0, "%s: bad exit code" % name)
                    except Failure as e:
                        problems.append(str(e))
                        self.screenshot("failed-keys-" + name)
                        self.cleanup_apps()
                        # Whatever the camera was left in, the next language starts afresh.
                        received = self.plug(KEYS_DEVSIM)
                        lines = DevsimLines(self.devsim)
        finally:
            self.set_dpi(DPIS[0])
        self.stop_devsim_kill()
        check(not problems, "; ".join(problems))

    def scenario_languages(self):
        # Each language's texts, its About box, the question when closing during the update, and
        # its success box; the controls and the boxes must carry ink, since a font without the
        # language's script draws its characters blank. The camera waits at a packet, so that
        # the question comes while the update runs.
        self.plug(["--count", str(len(LANGUAGES)), "--slow-at", str(QUESTION_PACKET),
                   "--slow-ms", str(QUESTION_PAUSE_MS)])
        drawn = {}
        for lang, texts in LANGUAGES:
            name = lang.split(".")[0]
            cwd = self.workdir("lang-" + name)
            app = self.start_app(cwd, lang=lang)
            self.wait_state(texts["connected"])
            rc, exit_text = self.probe("text", IDCANCEL)
            check(exit_text == texts["exit"], "%s: exit button %r" % (lang, exit_text))
            rc, update_text = self.probe("text", IDC_UPDATE)
            check(update_text == texts["update"], "%s: update button %r" % (lang, update_text))
            shot = self.screenshot("window-" + name)
            drawn[name] = {}
            for what, id, inset, text in (("update", IDC_UPDATE, BUTTON_INSET, texts["update"]),
                                          ("exit", IDCANCEL, BUTTON_INSET, texts["exit"]),
                                          ("state", IDC_STATE, 0, texts["connected"])):
                pixels = screen_pixels(shot, self.rect("rect", id), inset)
                got = check_ink(pixels, text, "%s: %s" % (lang, what))
                print("    %s %s: %d pixels of ink" % (name, what, got))
                drawn[name][what] = pixels
            self.about(name, texts)
            self.probe("click", IDC_UPDATE)
            self.wait_progress(QUESTION_PROGRESS)
            self.probe("close")
            drawn[name]["question"] = self.box_drawn(texts["question"], texts["caption"],
                                                     "question-" + name)
            # Enter answers the default, "No": the update goes on.
            self.xdotool("key", "Return")
            drawn[name]["box"] = self.box_drawn(texts["success"], texts["caption"],
                                                "success-box-" + name)
            self.press_ok(texts["caption"])
            check(self.close_app(app) == 0, "bad exit code")
        # Empty squares for characters that no font has would look alike in both.
        for what in ("update", "state", "box", "question"):
            check(drawn["zh_CN"][what] != drawn["zh_TW"][what],
                  "the Simplified and the Traditional Chinese %s look the same" % what)
        summary = self.stop_devsim()
        check(summary.count("received 1389600 bytes") == len(LANGUAGES) and
              "incomplete" not in summary, "devsim: " + summary)

    def box_drawn(self, text, caption, shot_name):
        """The box `caption` reads `text` and draws it: its text's pixels."""
        self.box(text, caption=caption)
        shot = self.screenshot(shot_name)
        pixels = screen_pixels(shot, self.rect("box-rect", caption))
        got = check_ink(pixels, text, "%s" % shot_name, BOX_INK_PER_CHARACTER)
        print("    %s: %d pixels of ink" % (shot_name, got))
        return pixels

    def about(self, name, texts):
        """The About box, from the system menu by the keyboard: Alt+Space, then its last item."""
        self.xdotool("key", "alt+space")
        time.sleep(0.3)
        self.xdotool("key", "Up", "Return")
        rc, out = self.probe("box", texts["about"], 5000)
        check(rc == 0, "%s: no About box (%s)" % (name, out))
        lines = out.split("\n")[:-1]
        check(lines[0] == "Kestrix UPDATER" and lines[1].startswith(texts["about_version"])
              and lines[-1] == texts["about_image"] + str(self.database_version()),
              "%s: the About box reads %r" % (name, lines))
        shot = self.screenshot("about-" + name)
        check_ink(screen_pixels(shot, self.rect("box-rect", texts["about"])), "\n".join(lines),
                  "%s: About box" % name, BOX_INK_PER_CHARACTER)
        self.press_ok(texts["about"])

    def database_version(self):
        db = int.from_bytes(self.image[8:12], "little")
        return db - (1 << 32) if db >= 1 << 31 else db

    def set_dpi(self, dpi):
        r = self.wine.run(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                           "REG_DWORD", "/d", str(dpi), "/f"])
        check(r.returncode == 0, "LogPixels not set")
        rc, got = self.probe("dpi")
        check(got == str(dpi), "a new program sees %s DPI, not %d" % (got, dpi))

    def check_whole_controls(self, what, dpi):
        """The client area is the layout of 96 DPI scaled, and every visible control lies whole
        inside it."""
        rc, out = self.probe("client")
        check(rc == 0, "%s: no window" % what)
        lines = out.split("\n")
        width, height = (int(v) for v in lines[0].split()[1:3])
        scaled = (CLIENT_96[0] * dpi // 96, CLIENT_96[1] * dpi // 96)
        check(width == scaled[0] and abs(height - scaled[1]) <= 2,
              "%s: a client area of %dx%d, not %dx%d" % ((what, width, height) + scaled))
        for line in lines[1:]:
            id, left, top, right, bottom = (int(v) for v in line.split())
            check(0 <= left and right <= width and 0 <= top and bottom <= height,
                  "%s: control %d at %d,%d..%d,%d of a client area %dx%d"
                  % (what, id, left, top, right, bottom, width, height))
        return width, height

    def mark_ink(self, name, state):
        """The ink of the state line's full-width exclamation mark in its own cell: what changes
        on the line when the mark alone goes from its end."""
        line = self.rect("rect", IDC_STATE)
        shots = []
        for text in (state, state[:-1]):
            rc, _ = self.probe("set-text", IDC_STATE, text)
            check(rc == 0, "%s: the state line cannot be set" % name)
            shots.append(screen_pixels(self.screenshot("mark-" + name, keep=False), line))
        return sum(1 for a, b in zip(*shots) if a != b)

    def scenario_languages_at_every_dpi(self):
        # Each language at each DPI: the layout scaled, every control whole inside the client
        # area, every text with its ink, and a full-width exclamation mark drawn in its own cell,
        # not only somewhere on the line (a font without the glyph leaves the cell blank).
        self.plug(["--count", "0"])
        problems = []
        try:
            for dpi in DPIS:
                self.set_dpi(dpi)
                for lang, texts in LANGUAGES:
                    name = "%s-%ddpi" % (lang.split(".")[0], dpi)
                    app = self.start_app(self.workdir("dpi-" + name), lang=lang)
                    self.wait_state(texts["connected"])
                    try:
                        self.check_whole_controls(name, dpi)
                    except Failure as e:
                        problems.append(str(e))
                    shot = self.screenshot("window-" + name)
                    for what, id, inset, text in (("update", IDC_UPDATE, BUTTON_INSET, texts["update"]),
                                                  ("exit", IDCANCEL, BUTTON_INSET, texts["exit"]),
                                                  ("state", IDC_STATE, 0, texts["connected"])):
                        check_ink(screen_pixels(shot, self.rect("rect", id), inset), text,
                                  "%s: %s" % (name, what))
                    state = texts["connected"]
                    if FULL_WIDTH_MARK in state:
                        got = self.mark_ink(name, state[:state.index(FULL_WIDTH_MARK) + 1])
                        print("    %s: %d pixels of ink in the mark's cell" % (name, got))
                        if got < MARK_INK:
                            problems.append("%s: the full-width exclamation mark is not drawn "
                                            "(%d pixels of ink in its cell)" % (name, got))
                    # The version line, the bottom one, once an update has filled it.
                    self.probe("click", IDC_UPDATE)
                    self.box(texts["success"], caption=texts["caption"])
                    self.press_ok(texts["caption"])
                    rc, version = self.probe("text", IDC_VERSION)
                    shot = self.screenshot("updated-" + name)
                    check_ink(screen_pixels(shot, self.rect("rect", IDC_VERSION)), version,
                              "%s: version line" % name)
                    check(self.close_app(app) == 0, "bad exit code")
        finally:
            self.set_dpi(DPIS[0])
        self.stop_devsim_kill()
        check(not problems, "; ".join(problems))

    # The session's end ends Wine's session too: it comes last in any run.
    SCENARIOS = ["success_x64", "success_x86", "two_in_a_row", "no_device", "refused", "link_error",
                 "stalled", "last_packet_refused", "unplugged", "unwritable_temp", "closing_asks",
                 "closed_mid_update", "closed_while_device_silent", "two_instances",
                 "two_windows_one_camera", "two_cameras", "two_console_copies_one_camera",
                 "console_interrupted", "console_beside_the_protocol", "languages",
                 "languages_at_every_dpi", "keys_during_update", "session_end_mid_update"]


class Skip(Exception):
    pass


class DevsimLines:
    """devsim's output lines as they come, read on a thread of their own."""

    def __init__(self, devsim):
        self.lines = queue.Queue()
        threading.Thread(target=self.read, args=(devsim.stdout,), daemon=True).start()

    def read(self, out):
        for line in out:
            self.lines.put(line)

    def next(self, seconds):
        """The next line; "" when none came in time."""
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            return ""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", required=True)
    p.add_argument("--exe32")
    p.add_argument("--cli", help="kestrix-update.exe, for two console copies on one port")
    p.add_argument("--launcher", help="kx_ctrl_launcher.exe, for console control events")
    p.add_argument("--probe", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--image", default=os.path.join(ROOT, "res", "TolmUpdate.bin"))
    p.add_argument("--out", default="e2e-output")
    p.add_argument("--only", default="")
    p.add_argument("--skip", default="", help="scenarios not to run (NAME,...)")
    args = p.parse_args()
    for name in ("exe", "exe32", "cli", "launcher", "probe", "devsim", "image"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    for path in [args.exe, args.probe, args.devsim] + ([args.exe32] if args.exe32 else []):
        if not os.path.exists(path):
            print("run_e2e: %s does not exist" % path, file=sys.stderr)
            return 2
    names = [n for n in args.only.split(",") if n] or Suite.SCENARIOS
    skipped_names = [n for n in args.skip.split(",") if n]
    unknown = [n for n in skipped_names if n not in Suite.SCENARIOS]
    if unknown:
        print("run_e2e: no scenario %s" % ", ".join(unknown), file=sys.stderr)
        return 2
    names = [n for n in names if n not in skipped_names]
    suite = Suite(args, names)
    passed = failed = skipped = 0
    try:
        suite.wine.start()
        for name in names:
            print("--- %s" % name, flush=True)
            started = time.monotonic()
            try:
                getattr(suite, "scenario_" + name)()
                print("    ok (%.1f s)" % (time.monotonic() - started), flush=True)
                passed += 1
            except Skip as e:
                print("    skipped: %s" % e, flush=True)
                skipped += 1
            except Exception as e:
                suite.screenshot("failed-" + name)
                print("    FAILED: %s" % e, flush=True)
                if not isinstance(e, Failure):
                    traceback.print_exc()
                failed += 1
            finally:
                suite.cleanup_apps()
    finally:
        suite.wine.stop()
        shutil.rmtree(suite.tmp, ignore_errors=True)
    print("screenshots in %s" % suite.out)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
