// The serial port in a web page, over the browser's Web Serial API. The page chooses the port
// (its SerialPort object is Module.kxSerial.port when a link opens); the JavaScript half below
// keeps a pump on the port's readable stream, so that Read never waits, and the blocking calls
// wait through Asyncify, which gives the page its event loop back meanwhile.
//
// Of Web Serial only open/close, readable, writable and getInfo are used.
#include "serial/serial_port.h"

#include <emscripten.h>

#include <cerrno>

#include "platform/platform.h"
#include "serial/serial_port_polled.h"
#include "serial/serial_port_web.h"

namespace {

// What is still queued for the device gets this long to go out when the link closes.
constexpr int kCloseDrainMs = 100;
// A browser that does not finish closing the port within this time is not waited for longer.
constexpr int kCloseWaitMs = 2000;

// Why kx_serial_open opened nothing.
constexpr int kOpenNoPort = -1;
constexpr int kOpenBusy = -2;
constexpr int kOpenDenied = -3;

// The browser says what went wrong in its own words; the port's callers get the nearest errno.
int OpenErrno(int why) {
    switch (why) {
    case kOpenNoPort:
        return ENODEV;
    case kOpenBusy:
        return EBUSY;
    case kOpenDenied:
        return EACCES;
    default:
        return EIO;
    }
}

// Opens the page's chosen port at `baud`, 8N1 without flow control. A handle above 0, or why
// not: kOpenNoPort, kOpenBusy (open already, here or in another tab or program), kOpenDenied,
// kOpenFailed.
EM_ASYNC_JS(int, kx_serial_open, (uint32_t baud), {
    const s = Module.kxSerial;
    const port = s && s.port;
    if (!port) return -1;
    try {
        await port.open({
            baudRate : baud >>> 0,
            dataBits : 8,
            stopBits : 1,
            parity : "none",
            flowControl : "none"
        });
    } catch (e) {
        s.lastError = String(e);
        if (e && e.name == "InvalidStateError") return -2;
        if (e && e.name == "SecurityError") return -3;
        return -4;
    }
    if (!port.writable || !port.readable) {
        try {
            await port.close();
        } catch (e) {
        }
        return -4;
    }
    s.handles = s.handles || {};
    s.nextHandle = (s.nextHandle || 0) + 1;
    const h = {
        port : port,
        chunks : [],
        lost : false,
        closing : false,
        reader : null,
        wake : null,
        writer : port.writable.getWriter()
    };
    h.notify = function() {
        const w = h.wake;
        h.wake = null;
        if (w) w();
    };
    // A read error that is not fatal (a framing or parity error, a break, an overrun) gives the
    // port a new readable stream; a lost device leaves it without one.
    h.pump = (async function() {
        while (!h.closing && port.readable) {
            h.reader = port.readable.getReader();
            try {
                for (;;) {
                    const r = await h.reader.read();
                    if (r.done) break;
                    if (r.value && r.value.length) {
                        h.chunks.push(r.value);
                        h.notify();
                    }
                }
            } catch (e) {
            } finally {
                try {
                    h.reader.releaseLock();
                } catch (e) {
                }
                h.reader = null;
            }
        }
        h.lost = true;
        h.notify();
    })();
    s.handles[s.nextHandle] = h;
    return s.nextHandle;
});

// Takes up to `max` queued bytes; the count, or -1 when nothing is queued and the device is gone.
EM_JS(int, kx_serial_read, (int handle, uint8_t* out, uint32_t max), {
    const h = Module.kxSerial.handles[handle];
    if (!h) return -1;
    let n = 0;
    while (n < max && h.chunks.length) {
        const c = h.chunks[0];
        const take = Math.min(c.length, max - n);
        HEAPU8.set(c.subarray(0, take), out + n);
        n += take;
        if (take == c.length)
            h.chunks.shift();
        else
            h.chunks[0] = c.subarray(take);
    }
    return n == 0 && h.lost ? -1 : n;
});

// Returns when bytes are queued, the device is gone, or `ms` have passed on the module's clock.
EM_ASYNC_JS(void, kx_serial_wait, (int handle, int ms), {
    const h = Module.kxSerial.handles[handle];
    if (!h || h.chunks.length || h.lost) return;
    await new Promise(function(resolve) {
        h.wake = resolve;
        Module.kxClock.after(ms).then(function() {
            if (h.wake == resolve) h.wake = null;
            resolve();
        });
    });
});

// 1 the line took the bytes, 0 it took nothing within `ms` (a device that stopped reading), -1
// the device is gone.
EM_ASYNC_JS(int, kx_serial_write, (int handle, const uint8_t* data, uint32_t length, int ms), {
    const h = Module.kxSerial.handles[handle];
    if (!h || h.lost || h.closing) return -1;
    const bytes = HEAPU8.slice(data, data + length);
    const late = Module.kxClock.after(ms).then(function() { return "late"; });
    try {
        const r =
            await Promise.race([ h.writer.write(bytes).then(function() { return "ok"; }), late ]);
        return r == "ok" ? 1 : 0;
    } catch (e) {
        h.lost = true;
        return -1;
    }
});

// The page is going: hands `length` bytes at `data` (none when 0) to each open port's writer at
// once, then closes the port behind them without waiting. A writer that has nothing in flight
// passes them to the port before this returns; they are queued otherwise, and the writer is closed
// (which sends what it holds), not aborted (which would drop it), unless it is stuck for `closeMs`.
EM_JS(void, kx_serial_abandon, (const uint8_t* data, uint32_t length, int closeMs), {
    const s = Module.kxSerial;
    const handles = (s && s.handles) || {};
    const quiet = function(f) {
        try {
            return Promise.resolve(f()).catch(function(){});
        } catch (e) {
            return Promise.resolve();
        }
    };
    for (const k of Object.keys(handles)) {
        const g = handles[k];
        delete handles[k];
        g.closing = true;
        g.lost = true;
        if (length > 0)
            quiet(function() { return g.writer.write(HEAPU8.slice(data, data + length)); });
        let closed = false;
        const closing =
            quiet(function() { return g.writer.close(); }).then(function() { closed = true; });
        Promise
            .all([
                quiet(function() { return g.reader && g.reader.cancel(); }),
                Promise.race([ closing, Module.kxClock.after(closeMs) ])
            ])
            .then(function() {
                if (!closed) return quiet(function() { return g.writer.abort(); });
            })
            .then(function() {
                quiet(function() { g.writer.releaseLock(); });
                return g.pump;
            })
            .then(function() { return quiet(function() { return g.port.close(); }); });
        g.notify();
    }
});

// Stops the pump, lets queued bytes go out for `drainMs`, and closes the port; waits no longer
// than `closeMs` for the browser, so that a stuck device cannot hold the page's update.
EM_ASYNC_JS(void, kx_serial_close, (int handle, int drainMs, int closeMs), {
    const s = Module.kxSerial;
    const h = s.handles[handle];
    if (!h) return;
    delete s.handles[handle];
    h.closing = true;
    const within = function(p, ms) {
        return Promise.race([ Promise.resolve(p).catch(function(){}), Module.kxClock.after(ms) ]);
    };
    if (h.reader) await within(h.reader.cancel(), closeMs);
    await within(h.pump, closeMs);
    let drained = false;
    await within(h.writer.close().then(function() { drained = true; }), drainMs);
    if (!drained) await within(h.writer.abort(), closeMs);
    try {
        h.writer.releaseLock();
    } catch (e) {
    }
    await within(h.port.close(), closeMs);
    h.notify();
});

} // namespace

struct CSerialPort::Impl {
    int m_handle = -1; // the JavaScript half's number for the open port (handles[m_handle])
};

CSerialPort::CSerialPort() : m_impl(new Impl) {}

CSerialPort::~CSerialPort() {
    Close();
    delete m_impl;
}

// The page has one device to offer, the port it chose; `path` names it for the caller's sake.
int CSerialPort::OpenDevice(const char* path, uint32_t baud) {
    (void)path;
    if (m_impl->m_handle >= 0) Close();
    const int handle = kx_serial_open(baud);
    if (handle <= 0) {
        m_lastError = OpenErrno(handle);
        return 0;
    }
    m_impl->m_handle = handle;
    m_lost = false;
    m_lastError = 0;
    m_cancel.store(false);
    return 1;
}

int CSerialPort::IsOpen() const {
    return m_impl->m_handle >= 0 ? 1 : 0;
}

int CSerialPort::IsLost() const {
    return m_impl->m_handle >= 0 && m_lost ? 1 : 0;
}

void CSerialPort::DiscardInput() {
    uint8_t scratch[64];
    while (m_impl->m_handle >= 0 && kx_serial_read(m_impl->m_handle, scratch, sizeof scratch) > 0) {
    }
}

int CSerialPort::WriteWithin(const void* buffer, uint32_t length, int64_t limitMs) {
    m_lastError = 0;
    if (m_impl->m_handle < 0 || m_cancel.load()) return 0;
    if (length == 0) return 1;
    const int ms = static_cast<int>(limitMs);
    const int written =
        kx_serial_write(m_impl->m_handle, static_cast<const uint8_t*>(buffer), length, ms);
    if (written > 0) {
        TapSent(buffer, length);
        return 1;
    }
    // A write that took nothing in time has no system error, as on a terminal.
    if (written < 0) {
        m_lastError = EIO;
        m_lost = true;
    }
    return 0;
}

uint32_t CSerialPort::Read(void* buffer, uint32_t max) {
    if (m_impl->m_handle < 0 || max == 0) return 0;
    const int n = kx_serial_read(m_impl->m_handle, static_cast<uint8_t*>(buffer), max);
    if (n < 0) {
        m_lastError = EIO;
        m_lost = true;
        return 0;
    }
    TapReceived(buffer, static_cast<uint32_t>(n));
    return static_cast<uint32_t>(n);
}

void CSerialPort::WaitForInput(int ms) {
    kx_serial_wait(m_impl->m_handle, ms);
}

void CSerialPort::Close() {
    if (m_impl->m_handle < 0) return;
    Release();
}

void AbandonWebPorts(const uint8_t* lastWords, uint32_t length) {
    kx_serial_abandon(lastWords, length, kCloseWaitMs);
}

void CSerialPort::Release() {
    // Bytes that came but were never read crossed the wire all the same: a trace shows them.
    uint8_t rest[kReplyChunk * 16];
    int n = 0;
    while ((n = kx_serial_read(m_impl->m_handle, rest, sizeof rest)) > 0)
        TapReceived(rest, static_cast<uint32_t>(n));
    kx_serial_close(m_impl->m_handle, m_lost ? 0 : kCloseDrainMs, kCloseWaitMs);
    m_impl->m_handle = -1;
    m_lost = false;
}
