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
  const config = KX_STANDIN_CONFIG; // { bridge, usbVendorId, usbProductId, chooser: "pick"|"cancel" }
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

    async getPorts() {
      return standin.plugged && localStorage.getItem(kGrantedKey) === "1" ? [port] : [];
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
