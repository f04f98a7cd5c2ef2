#!/usr/bin/python3
"""The web page in a real browser: headless Chromium driven through the DevTools protocol.

Chromium cannot see a pseudo-terminal as a serial port, so a stand-in for navigator.serial
(serial_standin.js) is injected before the page's own scripts; its port is a WebSocket to the
bridge here, which passes the bytes to and from a devsim pseudo-terminal. The page is served by
the same small server, over http://127.0.0.1 (a secure context, as Web Serial needs).

    browser_test.py --page DIR --devsim DEVSIM --image IMAGE --out DIR [--only NAME ...]
    browser_test.py --page DIR --devsim DEVSIM --image IMAGE --out DIR --bench --cli KESTRIX_UPDATE
    browser_test.py ... --bench --inpage --cli KESTRIX_UPDATE

Screenshots of the page in each language go to --out. With --bench it times the page's update
against the native command line on the same paced devsim instead, and prints the tab's CPU and
memory; with --inpage the page's camera is played inside the page on a paced 921600-baud wire (no
bridge), and both are set against the wire's own bound.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
import tty
import urllib.request

import websocket  # python3-websocket: the DevTools client's transport

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import kestrix_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
USB_VENDOR, USB_PRODUCT = 0x1209, 0x0001

# The texts the page must show, by table index, as the window shows them (frontend/texts.cpp).
EN = {
    "update": "Update", "connected": "USB state: connected!", "disconnected": "USB state: disconnected!",
    "no_device": "Disconnected, Please check the connection!",
    "link_error": "USB connect error, failed to update!\r\nPlease reconnect it.",
    "read_error": "Read file error, failed to update!",
    "too_small": "This camera cannot take this update: the update is larger than the camera's memory.",
    "upload_error": "Upload file error, failed to update!",
    "success": "Upload file finish, update successful!Please reboot.",
    "done_state": "Update succeed, Reboot it", "connect": "Connect camera",
    "retry": "Try again", "caution": "Do not unplug the camera until the update has finished.",
    "choose": "USB state: press \"Connect camera\" and choose the camera.",
    "none_chosen": "No camera was chosen. Check that the cable is plugged in, that the camera is switched on, "
                   "and that no other program or browser tab is using it; then press \"Connect camera\" again.",
}
# A host name that reaches the test's server as 127.0.0.1 but is no secure origin, as a vendor's
# page served over plain HTTP is not.
INSECURE_HOST = "kestrix-page.test"
# The release's version and vendor that web/test/browser-test.sh builds the page with.
PAGE_ABOUT = "Web page version 3.1.4.1 \u00b7 Example Cameras Ltd"
# The version query, the first bytes of every update: '$' 'V', no payload, the check byte, "??".
VERSION_QUERY = b"$V\x00V??"
LANGUAGES = [
    # navigator.language, what the page must show on the button and the state line
    ("en-US", "Update", "USB state: connected!", "Connect camera"),
    ("zh-CN", "升级", "USB状态: 主机与电脑连接成功！", "连接设备"),
    ("zh-TW", "升級", "USB狀態: 主機與電腦連接成功！", "連接設備"),
    ("ru-RU", "Обновить", "USB-статус: подключено！", "Подключить камеру"),
]
# More tags that must pick a column: navigator.language -> the button's text.
LANGUAGE_TAGS = [("zh-SG", "升级"), ("zh-HK", "升級"), ("ru", "Обновить"), ("de-DE", "Update"),
                 ("zh-Hant-TW", "升級")]
# The least ink, in pixels per character, of a drawn line of the page's 16-pixel font (measured:
# about 40 in English, over 90 in Chinese).
INK_PER_CHARACTER = 15

UPDATE_S = 180
WIRE_BAUD = 921600
STEP_S = 20


Failure = kestrix_test.Failure
check = kestrix_test.check


# ---- the bridge: HTTP for the page, a WebSocket per opened port onto the camera's terminal ----

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_read_frame(rfile):
    head = rfile.read(2)
    if len(head) < 2:
        return None, None
    opcode = head[0] & 0x0F
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", rfile.read(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", rfile.read(8))[0]
    mask = rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
    data = bytearray(rfile.read(n))
    for i in range(len(data)):
        data[i] ^= mask[i % 4]
    return opcode, bytes(data)


def ws_frame(opcode, data):
    n = len(data)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + data


def poll_once(fd):
    """What poll says of `fd` now."""
    p = select.poll()
    p.register(fd, select.POLLIN)
    return p.poll(0)


class Bridge:
    """Serves the page and bridges each WebSocket on /serial to the camera's pseudo-terminal."""

    def __init__(self, page_dir):
        self.page_dir = page_dir
        self.camera = None  # the devsim terminal the stand-in's port reaches
        self.line = None  # our own descriptor of it, from its plug to its unplug
        self.lock = threading.Lock()
        self.sessions = []  # one record per opened port: opened, closed (times), bytes each way
        self.missing = set()  # paths of the page that the server answers with 404, as a host missing them
        self.served = []  # every path asked for
        bridge = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=page_dir, **kw)

            def log_message(self, *a):
                pass

            def end_headers(self):
                if not getattr(self, "_ws", False):
                    # The headers a vendor's host sends (docs/web-page.md): the page's own files only.
                    self.send_header("Cache-Control", "no-cache")
                    self.send_header("X-Content-Type-Options", "nosniff")
                super().end_headers()

            def guess_type(self, path):
                if path.endswith(".wasm"):
                    return "application/wasm"
                if path.endswith(".js"):
                    return "text/javascript"
                return super().guess_type(path)

            def do_GET(self):
                if self.path.startswith("/serial"):
                    return bridge.serve_ws(self)
                bridge.served.append(self.path)
                if self.path in bridge.missing:
                    return self.send_error(404)
                return super().do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def attach(self, camera):
        """The camera's terminal is held open here from its plug to its unplug. A terminal's
        number goes to the next one made as soon as it is free: a devsim that ended by itself
        would otherwise leave its path to another test's terminal, which the page would then
        open (and find busy, or make busy for that test)."""
        self.detach()
        self.line = os.open(camera, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.camera = camera

    def detach(self):
        self.camera = None
        if self.line is not None:
            os.close(self.line)
            self.line = None

    def url(self, path="/", host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)

    def serve_ws(self, h):
        key = h.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        line = self.line
        with self.lock:
            # One program at a time on a serial port, as the terminal's exclusive open has it.
            busy = any(r["closed"] is None for r in self.sessions)
        # A camera that hung up (its devsim ended) is gone, as a terminal's node is.
        gone = line is None or any(e & select.POLLHUP for _, e in poll_once(line))
        if gone or busy:
            h.send_error(503)
            return
        try:
            fd = os.dup(line)
        except OSError:
            h.send_error(503)
            return
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B921600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        h._ws = True
        h.send_response(101)
        h.send_header("Upgrade", "websocket")
        h.send_header("Connection", "Upgrade")
        h.send_header("Sec-WebSocket-Accept", accept)
        h.end_headers()
        h.wfile.flush()
        # writes: when each of the page's writes reached the camera's terminal, and its size.
        record = {"opened": time.time(), "closed": None, "to_camera": bytearray(), "from_camera": bytearray(),
                  "closed_by": None, "last_write": 0, "camera_s": 0.0, "camera_turns": 0, "writes": []}
        with self.lock:
            self.sessions.append(record)
        sock = h.connection
        # One byte each way per packet: Nagle's delay would add 40 ms to every one.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send_lock = threading.Lock()
        done = threading.Event()

        def send(opcode, data):
            with send_lock:
                try:
                    sock.sendall(ws_frame(opcode, data))
                except OSError:
                    done.set()

        def camera_to_page():
            # The camera's bytes, until it hangs up (EIO) or the page closes the port.
            while not done.is_set():
                r, _, _ = select.select([fd], [], [], 0.05)
                if not r:
                    continue
                try:
                    data = os.read(fd, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    # The camera hung up: the page's port is lost, as a pulled cable is.
                    record["closed_by"] = record["closed_by"] or "camera"
                    done.set()
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    break
                record["from_camera"] += data
                if record["last_write"]:
                    record["camera_s"] += time.time() - record["last_write"]
                    record["camera_turns"] += 1
                    record["last_write"] = 0
                send(0x2, data)

        incoming = []  # the page's bytes, in order, for the writer below
        arrived = threading.Condition()

        def page_to_camera():
            # Apart from the WebSocket's reader, so that a camera that stops reading cannot keep
            # the bridge from seeing the page close the port.
            while True:
                with arrived:
                    arrived.wait_for(lambda: incoming or done.is_set())
                    if done.is_set():
                        return
                    data = incoming[0]
                if not self.write_all(fd, data, done):
                    done.set()
                    return
                record["to_camera"] += data
                record["writes"].append((time.time(), len(data)))
                with arrived:
                    incoming.pop(0)
                    arrived.notify_all()
                send(0x1, b"taken")

        reader = threading.Thread(target=camera_to_page, daemon=True)
        writer = threading.Thread(target=page_to_camera, daemon=True)
        reader.start()
        writer.start()
        try:
            while not done.is_set():
                opcode, data = ws_read_frame(h.rfile)
                if opcode == 0x8:
                    # A port closed in order: what it wrote before goes out first, as a
                    # driver's buffer drains (for as long as the camera takes it).
                    record["closed_by"] = record["closed_by"] or "page"
                    with arrived:
                        arrived.wait_for(lambda: not incoming or done.is_set(), timeout=2)
                    break
                if opcode is None:
                    record["closed_by"] = record["closed_by"] or "page"
                    break
                if opcode == 0x9:
                    send(0xA, data)
                    continue
                if opcode not in (0x0, 0x2):
                    continue
                with arrived:
                    if not incoming:
                        # Straight on when the terminal takes it: a hand-over to the writer
                        # thread costs each packet a thread switch.
                        try:
                            n = os.write(fd, data)
                        except BlockingIOError:
                            n = 0
                        except OSError:
                            break
                        record["to_camera"] += data[:n]
                        data = data[n:]
                        record["last_write"] = time.time()
                        if n:
                            record["writes"].append((record["last_write"], n))
                        if not data:
                            send(0x1, b"taken")
                            continue
                    incoming.append(data)
                    arrived.notify_all()
        except OSError:
            record["closed_by"] = record["closed_by"] or "page"
        finally:
            done.set()
            with arrived:
                arrived.notify()
            reader.join()
            writer.join()
            os.close(fd)
            record["closed"] = time.time()
            try:
                sock.sendall(ws_frame(0x8, struct.pack(">H", 1000)))
            except OSError:
                pass
            h.close_connection = True

    @staticmethod
    def write_all(fd, data, done):
        # A camera that stops reading stalls this write, and with it the stand-in's writer.
        view = memoryview(data)
        while view and not done.is_set():
            _, w, _ = select.select([], [fd], [], 0.05)
            if not w:
                continue
            try:
                n = os.write(fd, view)
            except BlockingIOError:
                continue
            except OSError:
                return False
            view = view[n:]
        return not view

    def last_session(self):
        with self.lock:
            return self.sessions[-1] if self.sessions else None


# ---- the camera ----

class Devsim:
    def __init__(self, devsim, args, output):
        self.output = output
        if os.path.exists(output):
            os.unlink(output)
        self.proc = subprocess.Popen([devsim, "--output", output] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        self.pty = kestrix_test.devsim_port(line)
        check(self.pty, "devsim did not start: %r" % line)
        self.lines = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip())

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def received(self):
        try:
            with open(self.output, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


# ---- the browser ----

class Chromium:
    def __init__(self, profile, out_log, throttled=False):
        self.profile = profile
        args = ["chromium", "--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--window-size=800,700",
                "--host-resolver-rules=MAP %s 127.0.0.1" % INSECURE_HOST]
        if not throttled:
            # A hidden tab's timers as a person's browser has them only where a case asks for it.
            args += ["--disable-background-timer-throttling", "--disable-renderer-backgrounding"]
        args.append("about:blank")
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        port_file = os.path.join(profile, "DevToolsActivePort")
        if os.path.exists(port_file):
            os.unlink(port_file)  # the last run's, with its port
        self.log = open(out_log, "a")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            check(time.time() < deadline and self.proc.poll() is None, "Chromium did not start")
            time.sleep(0.1)
        self.port = int(open(port_file).read().split()[0])

    def page_ws(self):
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port))
        pages = [t for t in targets if t["type"] == "page"]
        return pages[0]["webSocketDebuggerUrl"]

    def new_page_ws(self):
        req = urllib.request.Request("http://127.0.0.1:%d/json/new?about:blank" % self.port, method="PUT")
        return json.load(urllib.request.urlopen(req))["webSocketDebuggerUrl"]

    def quit(self):
        # Closed as a person closes it, so that the profile (the chosen port) is kept.
        try:
            url = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/version" % self.port))
            browser = websocket.create_connection(url["webSocketDebuggerUrl"], timeout=10,
                                                  suppress_origin=True)
            browser.send(json.dumps({"id": 1, "method": "Browser.close"}))
            self.proc.wait(timeout=10)
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Cdp:
    """A DevTools protocol client on one page: commands by id, events kept in order."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.results = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                msg = json.loads(self.ws.recv())
            except Exception:
                with self.cond:
                    self.results[None] = True
                    self.cond.notify_all()
                return
            with self.cond:
                if "id" in msg:
                    self.results[msg["id"]] = msg
                else:
                    self.events.append(msg)
                self.cond.notify_all()

    def send(self, method, timeout=60, **params):
        with self.cond:
            self.next_id += 1
            i = self.next_id
        self.ws.send(json.dumps({"id": i, "method": method, "params": params}))
        with self.cond:
            check(self.cond.wait_for(lambda: i in self.results or None in self.results, timeout),
                  "DevTools: no answer to %s" % method)
            check(i in self.results, "DevTools: the page went away during %s" % method)
            msg = self.results.pop(i)
        check("error" not in msg, "DevTools: %s failed: %s" % (method, msg.get("error")))
        return msg.get("result", {})

    def wait_event(self, method, timeout):
        with self.cond:
            def found():
                for i, e in enumerate(self.events):
                    if e["method"] == method:
                        return i
                return None
            ok = self.cond.wait_for(lambda: found() is not None, timeout)
            check(ok, "DevTools: no %s within %d s" % (method, timeout))
            return self.events.pop(found())

    def eval(self, expression, await_promise=False):
        r = self.send("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=await_promise)
        check("exceptionDetails" not in r, "page: %s threw %s" % (expression, r.get("exceptionDetails")))
        return r["result"].get("value")

    def close(self):
        self.ws.close()


# ---- the page, as a person uses it ----

PAGE_STATE = """(() => {
  const m = document.getElementById("message");
  const b = document.getElementById("update");
  const c = document.getElementById("connect");
  const r = document.getElementById("retry");
  const caution = document.getElementById("caution");
  return { state: document.getElementById("state").textContent,
           version: document.getElementById("version").textContent,
           bar: Number(document.getElementById("progress").getAttribute("aria-valuenow")),
           message: m.hidden ? null : m.querySelector(".text").textContent,
           box: m.hidden ? null : (m.classList.contains("warning") ? "warning" : "error"),
           button: b.textContent, buttonEnabled: !b.disabled,
           connect: c.hidden ? null : c.textContent, lang: document.documentElement.lang,
           retry: m.hidden || r.hidden ? null : r.textContent,
           caution: caution.hidden ? null : caution.textContent,
           percent: document.getElementById("percent").textContent,
           about: document.getElementById("about").textContent,
           saveLog: document.getElementById("savelog").hidden ? null : document.getElementById("savelog").textContent,
           requests: window.__standin ? window.__standin.requests : null,
           searching: window.KX_TEXTS && KX_TEXTS[document.documentElement.lang] ?
               KX_TEXTS[document.documentElement.lang].table[12] : null };
})()"""


class Page:
    def __init__(self, cdp, bridge, args):
        self.cdp = cdp
        self.bridge = bridge
        self.args = args

    def setup(self, language, chooser="pick", absent=False, camera="bridge"):
        # camera: "bridge" (devsim behind the WebSocket bridge) or "inpage" (played by the stand-in
        # on a paced wire of WIRE_BAUD, for the benchmark).
        config = {"bridge": "ws://127.0.0.1:%d/serial" % self.bridge.port, "usbVendorId": USB_VENDOR,
                  "usbProductId": USB_PRODUCT, "chooser": chooser, "absent": absent, "camera": camera,
                  "baud": WIRE_BAUD}
        standin = open(os.path.join(HERE, "serial_standin.js")).read()
        c = self.cdp
        c.send("Page.enable")
        c.send("Runtime.enable")
        if getattr(self, "_script", None):
            c.send("Page.removeScriptToEvaluateOnNewDocument", identifier=self._script)
        self._script = c.send("Page.addScriptToEvaluateOnNewDocument",
                              source="var KX_STANDIN_CONFIG = %s;\n%s" % (json.dumps(config), standin))["identifier"]
        c.send("Emulation.setUserAgentOverride", userAgent="Mozilla/5.0 (X11; Linux x86_64) Chrome",
               acceptLanguage=language)

    def load(self):
        self.cdp.send("Page.navigate", url=self.bridge.url("/index.html"))
        self.wait(lambda s: s["searching"] and s["state"] not in ("", s["searching"]), STEP_S,
                  "the page to be ready")

    def state(self):
        return self.cdp.eval(PAGE_STATE)

    def wait(self, cond, timeout, what):
        deadline = time.time() + timeout
        s = None
        while time.time() < deadline:
            try:
                s = self.state()
            except Failure:
                s = None
            if s is not None and cond(s):
                return s
            time.sleep(0.1)
        raise Failure("waited %d s for %s; the page shows %r" % (timeout, what, s))

    def click(self, element_id):
        # A real mouse click: requestPort and beforeunload want the user's activation.
        box = self.cdp.eval("(() => { const r = document.getElementById(%r).getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2, r.width]; })()" % element_id)
        check(box[2] > 0, "#%s is not shown" % element_id)
        for kind in ("mousePressed", "mouseReleased"):
            self.cdp.send("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                          clickCount=1)

    def screenshot(self, name):
        data = self.cdp.send("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(self.args.out, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def fonts(self, selector):
        """The faces the browser drew the text of `selector` with, and how many glyphs of each."""
        c = self.cdp
        c.send("DOM.enable")
        c.send("CSS.enable")
        root = c.send("DOM.getDocument")["root"]["nodeId"]
        node = c.send("DOM.querySelector", nodeId=root, selector=selector)["nodeId"]
        fonts = c.send("CSS.getPlatformFontsForNode", nodeId=node)["fonts"]
        return {f["familyName"]: f["glyphCount"] for f in fonts}

    def rect(self, element_id):
        return self.cdp.eval("(() => { const r = document.getElementById(%r).getBoundingClientRect();"
                             " return [Math.round(r.left), Math.round(r.top), Math.round(r.right),"
                             " Math.round(r.bottom)]; })()" % element_id)


def check_ink(path, rect, text, what):
    return kestrix_test.check_ink(kestrix_test.screen_pixels(path, rect), text, what, INK_PER_CHARACTER)


TRACE_LINE = re.compile(r"^(\d+)\.(\d{3}) (?:(tx|rx)((?: [0-9A-F]{2})+)|status (\d+) (\d+))$")


def parse_trace(text):
    """The command line's --trace format: notes, then per line the milliseconds since the start and
    tx or rx with the bytes in hex, or a status notification."""
    parsed = {"notes": [], "tx": bytearray(), "rx": bytearray(), "statuses": []}
    last_us = -1
    for line in text.split("\n")[:-1]:
        if line.startswith("# "):
            parsed["notes"].append(line[2:])
            continue
        m = TRACE_LINE.match(line)
        check(m, "a line of the log is not in the trace's format: %r" % line[:80])
        us = int(m.group(1)) * 1000 + int(m.group(2))
        check(us >= last_us, "the log's times go back at %r" % line[:40])
        last_us = us
        if m.group(3):
            parsed[m.group(3)] += bytes.fromhex(m.group(4))
        else:
            parsed["statuses"].append((int(m.group(5)), int(m.group(6))))
    check(text.endswith("\n"), "the log does not end with a whole line")
    return parsed


# ---- the cases ----

class Suite:
    def __init__(self, args):
        self.args = args
        self.image = open(args.image, "rb").read()
        self.tmp = tempfile.mkdtemp(prefix="kx-web-")
        self.bridge = Bridge(args.page)
        self.browser = None
        self.cdp = None
        self.devsim = None

    def open_browser(self, profile_name, throttled=False):
        self.close_browser()
        profile = os.path.join(self.tmp, profile_name)
        os.makedirs(profile, exist_ok=True)
        self.browser = Chromium(profile, os.path.join(self.args.out, "chromium-%s.log" % profile_name),
                                throttled)
        self.cdp = Cdp(self.browser.page_ws())
        return Page(self.cdp, self.bridge, self.args)

    def close_browser(self):
        if self.cdp:
            self.cdp.close()
            self.cdp = None
        if self.browser:
            self.browser.quit()
            self.browser = None

    def plug(self, devsim_args):
        self.unplug()
        self.devsim = Devsim(self.args.devsim, devsim_args, os.path.join(self.tmp, "received.bin"))
        self.bridge.attach(self.devsim.pty)
        return self.devsim

    def unplug(self):
        self.bridge.detach()
        if self.devsim:
            self.devsim.stop()
            self.devsim = None

    def granted_page(self, language="en-US", throttled=False):
        """A page in a profile where the camera's port was chosen before."""
        page = self.open_browser("granted", throttled)
        page.setup(language)
        page.load()
        if page.state()["connect"] is not None:
            page.click("connect")
        page.wait(lambda s: s["state"] == EN["connected"] or s["connect"] is None, STEP_S, "the camera")
        page.wait(lambda s: s["buttonEnabled"], STEP_S, "the Update button")
        return page

    def start_update(self, page):
        before = len(self.bridge.sessions)
        page.wait(lambda s: s["buttonEnabled"], STEP_S, "the Update button")
        page.click("update")
        page.wait(lambda s: not s["buttonEnabled"] or s["message"], STEP_S, "the update to start")
        return before

    def failing_update(self, devsim_args, message, shot, whole_image_sent=False):
        self.plug(devsim_args)
        page = self.granted_page()
        t0 = time.time()
        self.start_update(page)
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the failure's message")
        check(s["message"] == message and s["box"] == "error", "expected the error %r, got %r" % (message, s))
        check(s["bar"] == 0, "the bar is not cleared: %r" % s)
        # Given back, unless the camera has gone: then it waits for one.
        check(s["buttonEnabled"] == (s["state"] != EN["disconnected"]), "the button is not given back: %r" % s)
        # A camera that took every block may still refuse the end; otherwise some must be missing.
        check(whole_image_sent or self.devsim.received() != self.image,
              "the camera holds the whole image, yet the page reports a failure")
        # The port is closed again, so that the next update (or another program) can open it.
        page.wait(lambda s: self.bridge.last_session()["closed"] is not None, STEP_S, "the port to close")
        page.screenshot("failure-" + shot)
        return page, s, time.time() - t0

    def case_full_update(self):
        """A first visit: the state line points at "Connect camera" and Update waits for a port;
        the chooser, then a full update."""
        self.plug([])
        page = self.open_browser("first")
        page.setup("en-US")
        page.load()
        s = page.state()
        check(s["state"] == EN["choose"] and s["connect"] == EN["connect"] and s["message"] is None,
              "a first visit must ask for the camera: %r" % s)
        check(not s["buttonEnabled"], "Update is offered before any port was granted: %r" % s)
        page.click("connect")
        s = page.wait(lambda s: s["state"] == EN["connected"], STEP_S, "the chosen camera")
        check(s["requests"] == [[{"usbVendorId": USB_VENDOR, "usbProductId": USB_PRODUCT}]],
              "the chooser must be filtered by the camera's USB ids: %r" % s["requests"])
        check(s["connect"] is None, "the connect button stays after the camera was chosen")
        self.start_update(page)
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the update's end")
        check(s["message"] == EN["success"] and s["box"] == "warning", "expected success, got %r" % s)
        check(s["bar"] == 100 and s["buttonEnabled"] and s["state"] == EN["done_state"], "after success: %r" % s)
        db = struct.unpack_from("<i", self.image, 8)[0]
        check(s["version"] == "DEVICE VER:V2.05 | DB VER: %d" % db, "version line: %r" % s["version"])
        check(self.devsim.wait(20) == 0, "devsim did not end well: %r" % self.devsim.lines)
        check(self.devsim.received() == self.image, "the camera does not hold the image byte for byte")
        check(page.cdp.eval("window.__standin.log[0].open.baudRate") == 921600, "not opened at 921600 baud")
        page.wait(lambda s: self.bridge.last_session()["closed"] is not None, STEP_S, "the port to close")
        page.screenshot("success-en-US")

    def case_chooser_none(self):
        """A chooser closed without a choice, or with nothing in it, says what to check; a later
        choice clears it."""
        for how in ("cancelled", "empty"):
            self.plug([])
            opened = len(self.bridge.sessions)
            page = self.open_browser("first-" + how)
            page.setup("en-US", chooser="cancel" if how == "cancelled" else "pick")
            page.load()
            if how == "empty":
                page.cdp.eval("window.__standin.plugged = false")
            page.click("connect")
            s = page.wait(lambda s: s["message"] is not None, STEP_S, "the chooser's message")
            check(s["message"] == EN["none_chosen"] and s["box"] == "error", "%s chooser: %r" % (how, s))
            check(s["state"] == EN["choose"] and not s["buttonEnabled"] and s["connect"] == EN["connect"],
                  "%s chooser: the page must still ask for the camera: %r" % (how, s))
            check(len(self.bridge.sessions) == opened, "%s chooser: a port was opened" % how)
            page.screenshot("chooser-%s-en-US" % how)
            if how == "empty":
                page.cdp.eval("window.__standin.plugged = true")
                page.click("connect")
                s = page.wait(lambda s: s["state"] == EN["connected"], STEP_S, "the chosen camera")
                check(s["message"] is None, "the chooser's message stays after a choice: %r" % s)

    def case_second_visit(self):
        """A later visit finds the allowed camera by itself, with no chooser, and updates it."""
        self.plug([])
        page = self.open_browser("visits")
        page.setup("en-US")
        page.load()
        page.click("connect")
        page.wait(lambda s: s["state"] == EN["connected"], STEP_S, "the chosen camera")
        self.close_browser()
        page = self.open_browser("visits")
        page.setup("en-US")
        page.load()
        s = page.state()
        check(s["state"] == EN["connected"] and s["connect"] is None and s["requests"] == [],
              "a second visit must find the camera without the chooser: %r" % s)
        self.start_update(page)
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the update's end")
        check(s["message"] == EN["success"], "second visit: %r" % s)
        check(self.devsim.wait(20) == 0 and self.devsim.received() == self.image, "second visit: image differs")

    def case_plug_events(self):
        """The state line follows the cable, as the window's monitor does."""
        self.plug([])
        page = self.granted_page()
        page.cdp.eval("window.__standin.unplug()")
        s = page.wait(lambda s: s["state"] == EN["disconnected"], STEP_S, "the disconnect")
        check(s["connect"] == EN["connect"], "no way to choose the camera again: %r" % s)
        page.cdp.eval("window.__standin.plug()")
        page.wait(lambda s: s["state"] == EN["connected"], STEP_S, "the camera plugged back")

    def case_after_failure(self):
        """While the update runs the page says not to unplug and shows the percentage; a failure's
        panel offers the update again, and goes when the camera comes back."""
        page, s, _ = self.failing_update(["--hangup-at", "200", "--paced"], EN["link_error"], "pulled-again")
        s = page.wait(lambda s: s["state"] == EN["disconnected"], STEP_S, "the camera to be gone")
        check(s["retry"] is None and s["caution"] is None, "no camera, yet a retry or the caution: %r" % s)
        # Plugged back in: the failure no longer holds.
        self.plug(["--paced"])
        page.cdp.eval("window.__standin.plug()")
        s = page.wait(lambda s: s["state"] == EN["connected"], STEP_S, "the camera plugged back")
        check(s["message"] is None, "the failure stays after the camera came back: %r" % s)
        # The camera is swapped for another only once the page has let go of the port.
        page.wait(lambda s: s["buttonEnabled"] and self.bridge.last_session()["closed"], STEP_S,
                  "the version query to end")
        # A refusal with the camera there: the panel's own button starts the update again.
        self.plug(["--refuse"])
        self.start_update(page)
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the refusal")
        check(s["message"] == EN["upload_error"] and s["retry"] == EN["retry"], "refused, no retry: %r" % s)
        page.screenshot("failure-retry-en-US")
        page.wait(lambda s: self.bridge.last_session()["closed"], STEP_S, "the port to close")
        self.plug(["--paced"])
        page.click("retry")
        s = page.wait(lambda s: s["bar"] >= 3 or s["message"] is not None, UPDATE_S, "the retry's bar")
        check(s["caution"] == EN["caution"] and s["percent"] == "%d%%" % s["bar"] and s["message"] is None,
              "while the retry runs: %r" % s)
        page.screenshot("updating-en-US")
        # Over once the port is closed again, when the page offers the log.
        s = page.wait(lambda s: s["message"] is not None and s["saveLog"], UPDATE_S, "the retry's end")
        check(s["message"] == EN["success"] and s["percent"] == "100%" and s["caution"] is None,
              "the retry: %r" % s)
        check(self.devsim.wait(20) == 0 and self.devsim.received() == self.image, "the retry: image differs")

    def case_version_before_update(self):
        """As soon as the camera is there: its version and the page's database version, by the
        version query alone; Update waits until the query's listening has ended; no answer is said
        in words. The page names its own version and vendor."""
        db = struct.unpack_from("<i", self.image, 8)[0]
        for camera, args, line in (
                ("sound V2.05", [], "DEVICE VER:V2.05 | DB VER: %d" % db),
                ("old V1.07", ["--major", "1", "--minor", "7"], "DEVICE VER:V1.07 | DB VER: %d" % db),
                ("silent", ["--silent"], "DEVICE VER: no answer (an older camera) | DB VER: %d" % db)):
            self.plug(args)
            opened = len(self.bridge.sessions)
            page = self.open_browser("granted")
            page.setup("en-US")
            page.load()
            if page.state()["connect"] is not None:
                page.click("connect")
            page.wait(lambda s: len(self.bridge.sessions) > opened, STEP_S, "the version query")
            query = self.bridge.sessions[opened]
            # Offered only once the query has its answer, or has listened as long as an update would.
            s = page.wait(lambda s: s["buttonEnabled"], STEP_S, "the Update button")
            listened = time.time() - query["opened"]
            check(s["version"] == line, "%s: the version line before the update reads %r" % (camera, s["version"]))
            check(s["about"] == PAGE_ABOUT, "the page's version and vendor: %r" % s["about"])
            check(bytes(query["to_camera"]) == VERSION_QUERY and len(self.bridge.sessions) == opened + 1,
                  "%s: before the update the camera got more than the version query: %r"
                  % (camera, bytes(query["to_camera"])))
            if camera == "silent":
                check(listened >= 1.9, "%s: Update offered %.2f s after the query" % (camera, listened))
            check(self.devsim.received() == b"", "%s: the version query changed the camera" % camera)
            print("    %s: %r after %.2f s" % (camera, s["version"], listened))
            page.screenshot("version-%s-en-US" % camera.split()[0])
        # The camera that said nothing takes the update all the same (at the old address).
        self.start_update(page)
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the update's end")
        check(s["message"] == EN["success"] and self.devsim.wait(20) == 0 and
              self.devsim.received() == self.image, "the silent camera after its query: %r" % s)

    def saved_log(self, page):
        """Presses "Save log" and returns the file the browser saved."""
        folder = tempfile.mkdtemp(prefix="downloads-", dir=self.tmp)
        url = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/version" % self.browser.port))
        # The download folder holds only while this DevTools session stays attached.
        browser = Cdp(url["webSocketDebuggerUrl"])
        try:
            browser.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=folder)
            page.click("savelog")
            deadline = time.time() + STEP_S
            while time.time() < deadline:
                names = [n for n in os.listdir(folder) if not n.endswith(".crdownload")]
                if names:
                    check(len(names) == 1 and re.match(r"^kestrix-update-trace-\d{8}-\d{6}\.txt$", names[0]),
                          "the saved log's name: %r" % names)
                    # Chrome writes a .crdownload and renames it when it is whole.
                    with open(os.path.join(folder, names[0]), encoding="ascii") as f:
                        return f.read()
                time.sleep(0.1)
        finally:
            browser.close()
        raise Failure("no log was saved within %d s" % STEP_S)

    def case_support_log(self):
        """After an update "Save log" saves what --trace writes, in its format: the notes, the bytes
        each way (equal to the wire's), the statuses and the cause."""
        blocks = (len(self.image) + 1023) // 1024
        for camera, args, message, last_status, cause in (
                ("sound", [], EN["success"], 3, None),
                ("refusing", ["--refuse"], EN["upload_error"], 1,
                 "the camera refused the start command (NAK)")):
            self.plug(args)
            page = self.granted_page()
            check(page.state()["saveLog"] is None, "a log is offered before any update")
            self.start_update(page)
            s = page.wait(lambda s: s["message"] is not None and s["saveLog"] is not None, UPDATE_S,
                          "the update's end and its log")
            check(s["message"] == message, "%s: %r" % (camera, s))
            session = self.bridge.last_session()
            page.wait(lambda s: session["closed"] is not None, STEP_S, "the port to close")
            log = parse_trace(self.saved_log(page))
            check(log["notes"][0].startswith("kestrix-update trace: milliseconds since the start")
                  and log["notes"][1] == "web page 3.1.4.1, Example Cameras Ltd",
                  "%s: the log's head: %r" % (camera, log["notes"][:3]))
            check(log["tx"] == session["to_camera"], "%s: the log's tx bytes (%d) are not the wire's (%d)"
                  % (camera, len(log["tx"]), len(session["to_camera"])))
            check(log["rx"] == session["from_camera"], "%s: the log's rx bytes (%d) are not the wire's (%d)"
                  % (camera, len(log["rx"]), len(session["from_camera"])))
            check(log["statuses"][0] == (9, 0x205) and log["statuses"][-1][0] == last_status,
                  "%s: the log's statuses: %r" % (camera, log["statuses"][:3] + log["statuses"][-3:]))
            if cause:
                check(log["notes"][-1] == cause, "%s: the log's cause: %r" % (camera, log["notes"][-1]))
            else:
                check(sum(1 for c, _ in log["statuses"] if c == 2) >= 100 and len(log["tx"]) > blocks * 1029,
                      "%s: the log holds no whole update" % camera)
            print("    %s: %d bytes out, %d in, %d statuses, last note %r"
                  % (camera, len(log["tx"]), len(log["rx"]), len(log["statuses"]), log["notes"][-1]))
        page.screenshot("log-offered-en-US")

    def case_refused(self):
        self.failing_update(["--refuse"], EN["upload_error"], "refused")

    def case_too_small(self):
        # A capacity code that names no flash the image fits in.
        _, s, _ = self.failing_update(["--capacity", "0"], EN["too_small"], "too-small")
        check(s["retry"] is None, "a retry offered for a camera too small, which can never work: %r" % s)
        check(self.bridge.last_session()["to_camera"].count(b"$") <= 1, "an image was sent to a camera too small")

    def case_end_refused(self):
        """The end is the camera's to confirm: a refused last packet or EOT is no success."""
        blocks = (len(self.image) + 1023) // 1024
        self.failing_update(["--cancel-at", str(blocks)], EN["upload_error"], "last-packet-refused")
        self.failing_update(["--eot", "cancel"], EN["upload_error"], "eot-refused", whole_image_sent=True)

    def case_pulled(self):
        page, s, _ = self.failing_update(["--hangup-at", "200", "--paced"], EN["link_error"], "pulled")
        check(s["state"] == EN["disconnected"] or page.state()["state"] == EN["disconnected"],
              "the state line must say the camera is gone: %r" % s)

    def case_stalled(self):
        # The camera stops reading while its ACKs keep coming: the writes move nothing.
        self.failing_update(["--stall-at", "5"], EN["link_error"], "stalled")

    def case_closed_mid_update(self):
        """Leaving mid-update, or closing the tab, asks first; going anyway tells the camera (CAN
        CAN, after a whole packet) and then closes the port, and nothing hangs."""
        for way in ("left", "closed"):
            self.plug(["--paced", "--idle-timeout", "3000"])
            page = self.granted_page()
            self.start_update(page)
            page.wait(lambda s: s["bar"] >= 5, UPDATE_S, "the bar to move")
            cdp = page.cdp
            cdp.events.clear()
            t0 = time.time()
            if way == "left":
                go = lambda: cdp.send("Page.navigate", url="about:blank")
            else:
                go = lambda: cdp.send("Page.close")
            threading.Thread(target=go, daemon=True).start()
            dialog = cdp.wait_event("Page.javascriptDialogOpening", STEP_S)
            check(dialog["params"]["type"] == "beforeunload", "%s: asked with %r" % (way, dialog["params"]))
            cdp.send("Page.handleJavaScriptDialog", accept=True)
            session = self.bridge.last_session()
            deadline = time.time() + 10
            while session["closed"] is None and time.time() < deadline:
                time.sleep(0.05)
            check(session["closed"] is not None, "%s: the port stayed open after the page went" % way)
            got = self.devsim.wait(30)
            check(got is not None, "%s: devsim still waits after the page went: %r" % (way, self.devsim.lines))
            check(self.devsim.received() != self.image, "%s: the whole image went, though the page went" % way)
            sent = bytes(session["to_camera"])
            check(sent.endswith(b"\x18\x18"), "%s: the camera was not told (CAN CAN); its last bytes: %s"
                  % (way, sent[-8:].hex(" ")))
            # The version query, the start command, whole packets, the abort.
            check((len(sent) - 2 - 6 - 15) % 1029 == 0, "%s: the abort cut into a packet: %d bytes before it"
                  % (way, len(sent) - 2))
            print("    %s: the camera was told (CAN CAN) and the port closed after %.2f s"
                  % (way, session["closed"] - t0))
            self.close_browser()

    def case_hidden_tab(self):
        """Hidden just after Update (another tab in front), the update lasts what it lasts in front:
        an old camera's two seconds of listening, a sound camera's transfer; both end updated."""
        # The old camera's bound leaves a loaded machine room (3.1 s seen on 2 busy cores) and is
        # still far below the 201 pauses that a throttled timer makes a second each.
        for camera, args, listening_s in (("old V1.07", ["--major", "1", "--minor", "7"], 8.0),
                                          ("sound V2.05", [], 1.0)):
            self.plug(args)
            page = self.granted_page(throttled=True)
            t0 = time.time()
            self.start_update(page)
            front = Cdp(self.browser.new_page_ws())
            try:
                check(page.cdp.eval("document.visibilityState") == "hidden",
                      "%s: the page is not hidden behind the other tab" % camera)
                s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the hidden tab's update")
                took = time.time() - t0
                check(page.cdp.eval("document.visibilityState") == "hidden",
                      "%s: the page came to the front during the update" % camera)
            finally:
                front.close()
            check(s["message"] == EN["success"], "%s, hidden: %r" % (camera, s))
            check(self.devsim.wait(20) == 0 and self.devsim.received() == self.image,
                  "%s, hidden: the camera does not hold the image" % camera)
            writes = self.bridge.last_session()["writes"]
            # The version query is the first write, the start command the second.
            heard = writes[1][0] - writes[0][0]
            check(heard < listening_s, "%s, hidden: %.1f s from the version query to the start command "
                  "(the command line takes about %s)" % (camera, heard, "2 s" if listening_s > 2 else "none"))
            # Far below what a throttled timer per wait would give (a second per pause or packet).
            check(took < 90, "%s, hidden: the update took %.0f s" % (camera, took))
            print("    %s, hidden: %.2f s from the query to the start command, %.1f s in all"
                  % (camera, heard, took))

    def case_clock_fallback(self):
        """A page whose clock worker cannot start (its file missing on the host) still updates, on
        the page's own timers."""
        self.plug(["--major", "1", "--minor", "7"])
        self.bridge.missing.add("/clock-worker.js")
        try:
            asked = len(self.bridge.served)
            page = self.granted_page()
            self.start_update(page)
            s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the update's end")
            check("/clock-worker.js" in self.bridge.served[asked:], "the page did not ask for its clock worker")
        finally:
            self.bridge.missing.clear()
        check(s["message"] == EN["success"] and self.devsim.wait(20) == 0 and
              self.devsim.received() == self.image, "without the clock worker: %r" % s)

    def case_two_tabs(self):
        """A second tab's update while the first one's runs fails there and disturbs nothing."""
        self.plug(["--paced"])
        first = self.granted_page()
        self.start_update(first)
        first.wait(lambda s: s["bar"] >= 2, UPDATE_S, "the first tab's bar to move")
        second = Page(Cdp(self.browser.new_page_ws()), self.bridge, self.args)
        second.setup("en-US")
        second.load()
        check(second.state()["state"] == EN["connected"], "the second tab does not see the camera")
        second.click("update")
        s = second.wait(lambda s: s["message"] is not None, STEP_S, "the second tab's message")
        check(s["message"] == EN["link_error"] and s["buttonEnabled"], "second tab: %r" % s)
        second.cdp.close()
        s = first.wait(lambda s: s["message"] is not None, UPDATE_S, "the first tab's update")
        check(s["message"] == EN["success"], "the first tab's update was disturbed: %r" % s)
        check(self.devsim.wait(20) == 0 and self.devsim.received() == self.image,
              "the camera does not hold the image after two tabs")

    def case_languages(self):
        """Each language's texts present and drawn, by navigator.language: connected, mid-update,
        updated, and on a first visit."""
        self.plug([])
        page = self.granted_page()
        for tag, update, connected, connect in LANGUAGES:
            # A camera of its own for each language's update.
            page.wait(lambda s: self.bridge.last_session()["closed"], STEP_S, "the port to close")
            self.plug(["--slow-at", "300", "--slow-ms", "2000"])
            page.setup(tag)
            page.load()
            s = page.wait(lambda s: s["state"] == connected and s["version"], STEP_S, "the %s texts" % tag)
            check(s["button"] == update, "%s: the button reads %r" % (tag, s["button"]))
            page.cdp.eval("document.getElementById('connect').hidden = false")
            s = page.state()
            check(s["connect"] == connect, "%s: the connect button reads %r" % (tag, s["connect"]))
            page.cdp.eval("document.getElementById('connect').hidden = true")
            path = page.screenshot("page-%s" % tag)
            check_ink(path, page.rect("state"), connected, "%s state line" % tag)
            check_ink(path, page.rect("update"), update, "%s button" % tag)
            # One face for the whole line, Latin and CJK alike, as the window draws it.
            for what in ("#state", "#version"):
                faces = page.fonts(what)
                check(len(faces) == 1, "%s: %s is drawn in %d faces: %r" % (tag, what, len(faces), faces))
                if not tag.startswith("zh"):
                    check("Elektra Text Pro" in faces, "%s: %s is drawn in %r" % (tag, what, faces))
            print("    %s: %r, %r drawn (%s)" % (tag, connected, update, os.path.basename(path)))
            # Mid-update (the camera pauses at packet 300 for 2 s) and after it, in this language.
            self.start_update(page)
            s = page.wait(lambda s: s["bar"] >= 20, UPDATE_S, "the %s update's bar" % tag)
            path = page.screenshot("updating-%s" % tag)
            check(s["caution"] and s["percent"], "%s mid-update: %r" % (tag, s))
            check_ink(path, page.rect("caution"), s["caution"], "%s caution" % tag)
            check_ink(path, page.rect("percent"), s["percent"], "%s percentage" % tag)
            s = page.wait(lambda s: s["message"] is not None and s["saveLog"], UPDATE_S, "the %s update" % tag)
            check(s["message"] == page.cdp.eval("KX_TEXTS[%r].table[11]" % s["lang"]), "%s: %r" % (tag, s))
            path = page.screenshot("updated-%s" % tag)
            check_ink(path, page.rect("savelog"), s["saveLog"], "%s Save log" % tag)
            check_ink(path, page.rect("about"), s["about"], "%s page version" % tag)
            # A first visit in this language: no port granted yet.
            page.wait(lambda s: self.bridge.last_session()["closed"], STEP_S, "the port to close")
            self.plug([])
            page.cdp.eval("window.__standin.forget()")
            page.load()
            s = page.state()
            check(s["connect"] == connect and not s["buttonEnabled"], "%s first visit: %r" % (tag, s))
            path = page.screenshot("first-visit-%s" % tag)
            check_ink(path, page.rect("state"), s["state"], "%s first visit's state line" % tag)
            page.click("connect")
            page.wait(lambda s: s["buttonEnabled"], STEP_S, "the %s camera chosen again" % tag)
        for tag, update in LANGUAGE_TAGS:
            page.setup(tag)
            page.load()
            s = page.state()
            check(s["button"] == update, "%s: the button reads %r, not %r" % (tag, s["button"], update))

    def case_insecure_origin(self):
        """Over plain HTTP (no secure context, so no Web Serial in Chrome) the page says to open it
        over HTTPS, not to change the browser, in each language."""
        page = self.open_browser("insecure")
        for tag, _, _, _ in LANGUAGES:
            page.setup(tag)
            page.cdp.send("Page.navigate", url=self.bridge.url("/index.html", host=INSECURE_HOST))
            s = page.wait(lambda s: s["message"] is not None, STEP_S, "the message")
            check(page.cdp.eval("window.isSecureContext") is False, "the test's origin is a secure one")
            check("HTTPS" in s["message"] and "localhost" in s["message"] and "https://" in s["message"]
                  and "Chrome" not in s["message"] and s["box"] == "error", "%s, plain HTTP: %r" % (tag, s))
            check(not s["buttonEnabled"] and s["connect"] is None, "%s, plain HTTP, yet a button: %r" % (tag, s))
            path = page.screenshot("insecure-%s" % tag)
            check_ink(path, page.rect("message"), s["message"], "%s advice" % tag)

    def case_no_web_serial(self):
        """A browser without Web Serial is told which browsers can, and offers no update."""
        page = self.open_browser("first")
        page.setup("en-US", absent=True)
        page.cdp.send("Page.navigate", url=self.bridge.url("/index.html"))
        s = page.wait(lambda s: s["message"] is not None, STEP_S, "the message")
        check("Chrome or Edge" in s["message"] and s["box"] == "error", "no Web Serial: %r" % s)
        check(not s["buttonEnabled"] and s["connect"] is None, "no Web Serial, yet a button: %r" % s)
        check(page.cdp.eval("'serial' in navigator") is False, "the stand-in did not take Web Serial away")

    def case_high_dpi(self):
        """At 144 and 192 DPI the page is drawn at 1.5 and 2 times, the texts still whole and the
        banner from its high-density picture."""
        self.plug([])
        page = self.granted_page()
        for scale, dpi in ((1.5, 144), (2, 192)):
            page.cdp.send("Emulation.setDeviceMetricsOverride", width=800, height=700, deviceScaleFactor=scale,
                          mobile=False)
            page.load()
            path = page.screenshot("page-en-US-%ddpi" % dpi)
            scaled = [round(v * scale) for v in page.rect("state")]
            check_ink(path, scaled, EN["connected"], "%d DPI state line" % dpi)
            banner = page.cdp.eval("(() => { const b = document.querySelector('.banner');"
                                   " return [b.currentSrc, b.naturalWidth, b.complete]; })()")
            # (naturalWidth is given in CSS pixels: 452 for the 904-pixel picture at 2x.)
            check(banner[0].endswith("/banner-2x.png") and banner[1] == 452 and banner[2],
                  "%d DPI: the banner is drawn from %r" % (dpi, banner))
        page.cdp.send("Emulation.clearDeviceMetricsOverride")
        page.load()
        banner = page.cdp.eval("document.querySelector('.banner').currentSrc")
        check(banner.endswith("/banner.bmp"), "96 DPI: the banner is drawn from %r" % banner)

    CASES = ["full_update", "version_before_update", "support_log", "second_visit", "plug_events", "after_failure", "refused", "too_small", "end_refused", "pulled", "stalled",
             "closed_mid_update", "hidden_tab", "clock_fallback", "two_tabs", "languages", "high_dpi", "no_web_serial",
             "insecure_origin", "chooser_none"]

    def run(self, only):
        failed = []
        for name in self.CASES:
            if only and name not in only:
                continue
            t0 = time.time()
            try:
                getattr(self, "case_" + name)()
                print("ok   %-18s %5.1f s" % (name, time.time() - t0), flush=True)
            except Exception as e:
                failed.append(name)
                print("FAIL %-18s %s" % (name, e), flush=True)
                if not isinstance(e, Failure):
                    traceback.print_exc()
                if self.devsim:
                    print("     devsim: %s" % " | ".join(self.devsim.lines[-5:]))
            finally:
                self.unplug()
        self.close_browser()
        return failed

    # ---- the benchmark ----

    def timed_cli_update(self):
        """The command line's update of a paced camera, checked whole: its seconds."""
        self.plug(["--paced"])
        t0 = time.time()
        r = subprocess.run([self.args.cli, "--port", self.devsim.pty], capture_output=True, text=True)
        cli_s = time.time() - t0
        check(r.returncode == 0 and self.devsim.wait(20) == 0 and self.devsim.received() == self.image,
              "the command line's update failed: %s" % r.stderr)
        return cli_s

    def timed_page_update(self, page):
        """Update clicked on `page` until its outcome shows: the state then, its seconds, and the CPU
        seconds of the tab and of all of Chromium meanwhile."""
        tab0, all0 = cpu_seconds(self.browser)
        t0 = time.time()
        page.click("update")
        s = page.wait(lambda s: s["message"] is not None, UPDATE_S, "the page's update")
        page_s = time.time() - t0
        tab1, all1 = cpu_seconds(self.browser)
        return s, page_s, tab1 - tab0, all1 - all0

    def bench(self, runs):
        """The page's update against the command line's on the same paced camera."""
        page = None
        rows = []
        for i in range(runs):
            cli_s = self.timed_cli_update()
            self.plug(["--paced"])
            if page is None:
                page = self.granted_page()
            else:
                page.load()
            cdp = page.cdp
            s, page_s, tab_cpu, all_cpu = self.timed_page_update(page)
            check(s["message"] == EN["success"] and self.devsim.wait(20) == 0 and
                  self.devsim.received() == self.image, "the page's update failed: %r" % s)
            st = cdp.eval("window.__standin.stats")
            b = self.bridge.last_session()
            print("    per packet: the page's engine %.2f ms, the bridge and camera %.2f ms, of which "
                  "the camera's terminal %.2f ms"
                  % (st["pageMs"] / max(1, st["pageTurns"]), st["cameraMs"] / max(1, st["cameraTurns"]),
                     1000 * b["camera_s"] / max(1, b["camera_turns"])), flush=True)
            heap = cdp.send("Runtime.getHeapUsage")
            rss = renderer_rss(self.browser)
            rows.append((cli_s, page_s))
            print("run %d: command line %.2f s, page %.2f s (%+.1f %%); CPU: tab %.2f s, all of Chromium "
                  "%.2f s; tab memory: JS heap %.1f MiB, renderer RSS %.0f MiB"
                  % (i + 1, cli_s, page_s, 100 * (page_s / cli_s - 1), tab_cpu, all_cpu,
                     heap["usedSize"] / 2**20, rss / 2**20), flush=True)
        self.unplug()
        self.close_browser()
        # Each run's pair ran back to back on the same camera, so the ratio is taken per run.
        ratios = sorted(r[1] / r[0] for r in rows)
        cli = sorted(r[0] for r in rows)[len(rows) // 2]
        pg = sorted(r[1] for r in rows)[len(rows) // 2]
        print("median of %d runs: command line %.2f s, page %.2f s; the page takes %+.1f %% (per-run "
              "ratios %s)" % (len(rows), cli, pg, 100 * (ratios[len(ratios) // 2] - 1),
                              ", ".join("%+.1f %%" % (100 * (r - 1)) for r in ratios)))
        return 0


    def bench_inpage(self, runs):
        """The page's update with the camera played inside the page on a paced wire (no bridge),
        against the command line's on a paced devsim, each against the wire's own bound."""
        page = None
        rows = []
        for i in range(runs):
            cli_s = self.timed_cli_update()
            self.unplug()
            if page is None:
                page = self.open_browser("inpage")
                page.setup("en-US", camera="inpage")
                page.load()
                if page.state()["connect"] is not None:
                    page.click("connect")
            else:
                page.load()
            page.wait(lambda s: s["buttonEnabled"], STEP_S, "the Update button")
            s, page_s, tab_cpu, all_cpu = self.timed_page_update(page)
            digest = page.cdp.eval("window.__standin.camera.digest()", await_promise=True)
            check(s["message"] == EN["success"] and digest == hashlib.sha256(self.image).hexdigest(),
                  "the page's update failed: %r" % s)
            cam = page.cdp.eval("({sent: window.__standin.camera.sent, received: window.__standin.camera.received})")
            bound = (cam["sent"] + cam["received"]) * 10 / WIRE_BAUD
            rows.append((cli_s, page_s, bound))
            print("run %d: wire bound %.2f s (%d bytes out, %d in); command line %.2f s (%.3f x); page %.2f s "
                  "(%.3f x); CPU: tab %.2f s, all of Chromium %.2f s"
                  % (i + 1, bound, cam["received"], cam["sent"], cli_s, cli_s / bound, page_s, page_s / bound,
                     tab_cpu, all_cpu), flush=True)
        self.close_browser()
        best_cli = min(r[0] / r[2] for r in rows)
        best_page = min(r[1] / r[2] for r in rows)
        print("best of %d: command line %.3f x the wire's bound, page (camera in the page) %.3f x"
              % (len(rows), best_cli, best_page))
        return 0


def chromium_processes(browser):
    """Chromium's processes (browser, renderer, GPU, utility) with their CPU seconds so far."""
    url = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/version" % browser.port))
    client = Cdp(url["webSocketDebuggerUrl"])
    try:
        return client.send("SystemInfo.getProcessInfo")["processInfo"]
    finally:
        client.close()


def cpu_seconds(browser):
    """The tab's (renderer's) CPU seconds and those of all Chromium's processes."""
    info = chromium_processes(browser)
    return (sum(p["cpuTime"] for p in info if p["type"] == "renderer"), sum(p["cpuTime"] for p in info))


def renderer_rss(browser):
    total = 0
    for p in chromium_processes(browser):
        if p["type"] != "renderer":
            continue
        try:
            with open("/proc/%d/status" % p["id"]) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--page", required=True, help="the built page (scripts/build-web.sh OUTDIR)")
    p.add_argument("--devsim", required=True)
    p.add_argument("--image", required=True, help="the image the page carries")
    p.add_argument("--out", required=True, help="where screenshots and logs go")
    p.add_argument("--only", action="append", default=[])
    p.add_argument("--bench", action="store_true")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cli", help="kestrix-update, for --bench")
    p.add_argument("--inpage", action="store_true",
                   help="with --bench: the camera played inside the page on a paced wire, no bridge")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    suite = Suite(args)
    try:
        if args.bench:
            check(args.cli, "--bench needs --cli")
            return suite.bench_inpage(args.runs) if args.inpage else suite.bench(args.runs)
        failed = suite.run(args.only)
    finally:
        suite.unplug()
        suite.close_browser()
        shutil.rmtree(suite.tmp, ignore_errors=True)
    if failed:
        print("browser test: %d failed: %s" % (len(failed), ", ".join(failed)))
        return 1
    print("browser test: all passed; screenshots in %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
