// A stand-in for navigator.serial, injected by the browser test before the page's own scripts:
// Chromium cannot see a pseudo-terminal as a serial port. It implements the part of the Web
// Serial API that the page uses (requestPort, getPorts, SerialPort.open/close/getInfo, readable,
// writable, the connect and disconnect events), with one camera behind a WebSocket to the test's
// bridge onto a devsim pseudo-terminal. The test fills in KX_STANDIN_CONFIG and drives it through
// window.__standin.
//
// As the browser does: the port the user chose once is remembered for the origin (here in
// localStorage), so that getPorts() finds it on a later visit; a write is done once its bytes
// are in the port's buffer of kBufferBytes, which empties as the camera takes them (the bridge
// confirms each write), so a camera that stops reading stalls the writer; a camera that goes
// away errors both streams and fires "disconnect".
(function () {
  "use strict";
  // { bridge, usbVendorId, usbProductId, chooser: "pick"|"cancel", ports: "answer"|"silent",
  //   opens: "answer"|"silent", ... }
  const config = KX_STANDIN_CONFIG;
  const kGrantedKey = "kx-standin-granted";
  // What the serial driver holds on the way to the device (a pseudo-terminal's buffer is 4 KiB).
  const kBufferBytes = 4096;

  const log = [];
  const standin = {
    log: log,
    requests: [], // the filters of every requestPort call
    plugged: true,
    opens: 0,
    // Where an update's time goes: from a reply byte to the page's next write, and from a
    // write to the camera's next bytes (the bridge, the wire and the camera).
    stats: { pageMs: 0, pageTurns: 0, cameraMs: 0, cameraTurns: 0 },
  };

  function lostError() {
    return new DOMException("The device has been lost.", "NetworkError");
  }

  function fire(port, type) {
    const ev = new Event(type);
    Object.defineProperty(ev, "target", { value: port });
    port.dispatchEvent(new Event(type));
    serial.dispatchEvent(ev);
  }

  class StandinPort extends EventTarget {
    constructor() {
      super();
      this._ws = null;
      this.readable = null;
      this.writable = null;
    }

    getInfo() {
      return { usbVendorId: config.usbVendorId, usbProductId: config.usbProductId };
    }

    async open(options) {
      if (this._ws) throw new DOMException("The port is already open.", "InvalidStateError");
      if (!standin.plugged) throw new DOMException("Failed to open serial port.", "NetworkError");
      if (!options || !options.baudRate) throw new TypeError("baudRate is required");
      // A browser whose open never settles.
      if (config.opens === "silent") return new Promise(() => {});
      if (config.camera === "inpage") {
        standin.opens++;
        log.push({ open: options });
        return openInPage(this);
      }
      const ws = new WebSocket(config.bridge + "?baud=" + options.baudRate);
      ws.binaryType = "arraybuffer";
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new DOMException("Failed to open serial port.", "NetworkError"));
      });
      standin.opens++;
      log.push({ open: options });
      this._ws = ws;
      let readController = null;
      let lastReceived = 0;
      let lastSent = 0;
      const sent = []; // the sizes of writes the bridge has not yet confirmed, in order
      let buffered = 0;
      const waiting = []; // writes that wait for room in the buffer
      const makeRoom = () => {
        // A write larger than the whole buffer goes once the buffer is empty.
        while (waiting.length && (buffered === 0 || buffered + waiting[0].size <= kBufferBytes)) {
          const w = waiting.shift();
          buffered += w.size;
          sent.push(w.size);
          const now = performance.now();
          if (lastReceived) {
            standin.stats.pageMs += now - lastReceived;
            standin.stats.pageTurns++;
            lastReceived = 0;
          }
          lastSent = now;
          ws.send(w.chunk);
          w.resolve();
        }
      };
      let closedByUs = false;
      this.readable = new ReadableStream({
        start(c) {
          readController = c;
        },
        cancel() {
          closedByUs = true;
        },
      });
      this.writable = new WritableStream({
        write(chunk) {
          return new Promise((resolve, reject) => {
            if (ws.readyState !== WebSocket.OPEN) return reject(lostError());
            waiting.push({ chunk: chunk, size: chunk.byteLength, resolve: resolve, reject: reject });
            makeRoom();
          });
        },
        abort() {
          closedByUs = true;
          ws.close();
        },
      });
      ws.onmessage = (m) => {
        if (typeof m.data === "string") {
          if (m.data === "taken" && sent.length) {
            buffered -= sent.shift();
            makeRoom();
          }
          return;
        }
        const now = performance.now();
        if (lastSent) {
          standin.stats.cameraMs += now - lastSent;
          standin.stats.cameraTurns++;
          lastSent = 0;
        }
        lastReceived = now;
        try {
          readController.enqueue(new Uint8Array(m.data));
        } catch (e) {
          // the reader has gone; the bytes are dropped as a closed port drops them
        }
      };
      ws.onclose = () => {
        const lost = !closedByUs;
        for (const w of waiting.splice(0)) w.reject(lostError());
        if (!lost) return;
        // The camera went away: both streams fail, and the port is gone until it comes back.
        log.push({ lost: true });
        try {
          readController.error(lostError());
        } catch (e) {}
        this.readable = null;
        this.writable = null;
        this._ws = null;
        standin.plugged = false;
        fire(this, "disconnect");
      };
    }

    async close() {
      if (!this._ws) throw new DOMException("The port is already closed.", "InvalidStateError");
      if ((this.readable && this.readable.locked) || (this.writable && this.writable.locked))
        throw new TypeError("Cannot close a locked stream");
      log.push({ close: true });
      const ws = this._ws;
      this._ws = null;
      this.readable = null;
      this.writable = null;
      // As a real port, closed once the system has let go of it: another open may follow at once.
      await new Promise((resolve) => {
        ws.onclose = resolve;
        ws.close();
      });
    }
  }

  // ---- the camera played inside the page (config.camera == "inpage"), for the benchmark ----
  // No bridge: the camera answers the version query (V2.05, capacity code 1), the start command
  // ('C'), each data packet (ACK) and EOT (ACK), on a paced wire that charges 10 bits a byte at
  // config.baud each way, each direction on its own clock as devsim's --paced. The last stretch
  // of each wait is spun out on performance.now(), since a timer wakes up late.
  const kBitsPerByte = 10;
  const kSpinTailMs = 2;
  function wireMs(bytes) {
    return (bytes * kBitsPerByte * 1000) / config.baud;
  }
  function at(deadline, f) {
    const spin = () => {
      while (performance.now() < deadline) {}
      f();
    };
    const early = deadline - performance.now() - kSpinTailMs;
    // Not a timer for less than that: a chained one waits at least 4 ms.
    if (early <= 0) spin();
    else setTimeout(spin, early);
  }

  class InPageCamera {
    constructor(deliver) {
      this.deliver = deliver; // bytes to the page's readable stream
      this.toCamera = 0; // when the host-to-camera wire is free again
      this.toHost = 0;
      this.pending = []; // arrived at the camera, not yet taken
      this.image = [];
      this.size = 0;
      this.packets = 0;
      this.sent = 0; // bytes each way, for the wire's bound
      this.received = 0;
      this.done = false;
      standin.camera = this;
    }

    // The page's bytes go on the wire now; the camera takes them once they have crossed it.
    write(bytes) {
      this.received += bytes.length;
      this.toCamera = Math.max(this.toCamera, performance.now()) + wireMs(bytes.length);
      at(this.toCamera, () => this.take(bytes));
    }

    reply(bytes) {
      this.sent += bytes.length;
      // The reply starts once the camera has the bytes it answers, and its wire is free.
      this.toHost = Math.max(this.toHost, this.toCamera, performance.now()) + wireMs(bytes.length);
      at(this.toHost, () => this.deliver(new Uint8Array(bytes)));
    }

    take(bytes) {
      for (const b of bytes) this.pending.push(b);
      for (;;) {
        const p = this.pending;
        if (p.length === 0) return;
        if (p[0] === 0x24) { // '$': a command frame, '$' command length payload check '?' '?'
          if (p.length < 3 || p.length < 6 + p[2]) return;
          const frame = p.splice(0, 6 + p[2]);
          if (frame[1] === 0x56) this.reply([0x24, 0x56, 3, 2, 5, 1, (0x56 + 3 + 2 + 5 + 1) & 0xff, 0x3f, 0x3f]);
          if (frame[1] === 0x44) {
            this.size = frame[7] | (frame[8] << 8) | (frame[9] << 16) | (frame[10] << 24);
            this.reply([0x43]);
          }
        } else if (p[0] === 0x02) { // a data packet: STX, number, complement, 1024 bytes, CRC
          if (p.length < 1029) return;
          const packet = p.splice(0, 1029);
          this.image.push(Uint8Array.from(packet.slice(3, 1027)));
          this.packets++;
          this.reply([0x06]);
        } else if (p[0] === 0x04) { // EOT
          p.shift();
          if (!this.done) this.reply([0x06]);
          this.done = true;
        } else {
          p.shift(); // CAN or a stray byte: taken, not answered
        }
      }
    }

    // The image as received, cut to the size the start command announced, as a SHA-256 in hex.
    async digest() {
      const all = new Uint8Array(this.image.length * 1024);
      this.image.forEach((block, i) => all.set(block, i * 1024));
      const d = await crypto.subtle.digest("SHA-256", all.subarray(0, this.size));
      return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, "0")).join("");
    }
  }

  async function openInPage(port) {
    let readController = null;
    port.readable = new ReadableStream({ start(c) { readController = c; } });
    const camera = new InPageCamera((bytes) => {
      try {
        readController.enqueue(bytes);
      } catch (e) {}
    });
    port.writable = new WritableStream({
      write(chunk) {
        camera.write(new Uint8Array(chunk));
      },
    });
    port._ws = { close() {}, set onclose(f) { if (f) f(); } };
  }

  const port = new StandinPort();

  class StandinSerial extends EventTarget {
    async requestPort(options) {
      const filters = (options && options.filters) || [];
      standin.requests.push(filters);
      const matches =
        filters.length === 0 ||
        filters.some(
          (f) =>
            (f.usbVendorId === undefined || f.usbVendorId === config.usbVendorId) &&
            (f.usbProductId === undefined || f.usbProductId === config.usbProductId)
        );
      if (config.chooser === "cancel" || !standin.plugged || !matches)
        throw new DOMException("No port selected by the user.", "NotFoundError");
      localStorage.setItem(kGrantedKey, "1");
      return port;
    }

    getPorts() {
      // As a browser has been seen to do: a list that never comes.
      if (config.ports === "silent") return new Promise(() => {});
      return Promise.resolve(standin.plugged && localStorage.getItem(kGrantedKey) === "1" ? [port] : []);
    }
  }

  const serial = new StandinSerial();
  if (config.absent || !window.isSecureContext) {
    // A browser without Web Serial (Firefox, Safari, a phone's), or Chrome on a page that is not
    // a secure context (plain HTTP), which offers it none.
    delete Navigator.prototype.serial;
    delete navigator.serial;
    return;
  }
  Object.defineProperty(Navigator.prototype, "serial", { get: () => serial, configurable: true });

  // What the test does as the user's hand on the cable.
  standin.plug = () => {
    standin.plugged = true;
    if (localStorage.getItem(kGrantedKey) === "1") fire(port, "connect");
  };
  standin.unplug = () => {
    standin.plugged = false;
    if (port._ws) port._ws.close();
    else fire(port, "disconnect");
  };
  standin.forget = () => localStorage.removeItem(kGrantedKey);
  window.__standin = standin;
})();
