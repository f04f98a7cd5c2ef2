// The web page's side of the engine: one update session, as the window holds one, and the view of
// each status that the window draws too.
// page.js shows what this hands it and calls the exported functions below.
#include <emscripten.h>

#include <cstdio>
#include <memory>
#include <string>

#include "build_info.h"
#include "engine/flash.h"
#include "engine/protocol.h"
#include "frontend/cause.h"
#include "frontend/outcome.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"
#include "frontend/trace.h"
#include "platform/platform.h"
#include "serial/serial_port_web.h"

namespace {

// The working copy of the built-in image, embedded into the module's file system by the build.
constexpr char kImagePath[] = "/TolmUpdate.bin";
// The port the page chose; the web port backend has no other.
constexpr char kPortName[] = "web-serial";
// Where the update's support log (the command line's --trace) is written, in the module's memory.
constexpr char kLogPath[] = "/kestrix-update-trace.txt";
// What kx_query_version gives besides a device version.
constexpr int kQueryUnanswered = -2;
constexpr int kQueryNoLink = -1;
// The version query alone listens as long as an update's handshake does at most.
constexpr int64_t kQueryListenMs = int64_t{protocol::kListenPolls} * protocol::kListenPauseMs;

// Hands one status's view to the page: the bar afterwards (-1 unchanged), whether the button comes
// back, the state line's new text and the message's (indices into the page's text table, -1
// unchanged or none), how to show the message, and whether it offers to try again.
EM_JS(void, kx_page_outcome,
      (int progress, int buttonBack, int stateText, int boxText, int box, int retry),
      { Module.kxPage.outcome(progress, !!buttonBack, stateText, boxText, box, !!retry); });

EM_JS(void, kx_page_version_line, (const char* line),
      { Module.kxPage.versionLine(UTF8ToString(line)); });

// The session's end hook. It runs inside the worker's call, and the worker counts as running
// until that call has returned: the page hears of the end on the clock's next tick, after it.
EM_JS(void, kx_page_worker_ended, (),
      { Module.kxClock.tick(0).then(function() { Module.kxPage.workerEnded(); }); });

// Sees the update's bytes: each goes to the support log, and once the start command has gone out
// the camera is taking the image, so that a page that goes owes it the abort.
class CPageTap : public IPortTap {
  public:
    explicit CPageTap(frontend::CTrace& trace) : m_trace(trace) {}
    void Reset() { m_bStartSent = false; }
    bool StartSent() const { return m_bStartSent; }
    void Sent(const uint8_t* data, uint32_t length) override {
        m_trace.Sent(data, length);
        if (length >= 2 && data[0] == protocol::kStart && data[1] == protocol::kCmdStart)
            m_bStartSent = true;
    }
    void Received(const uint8_t* data, uint32_t length) override { m_trace.Received(data, length); }

  private:
    frontend::CTrace& m_trace;
    bool m_bStartSent = false;
};

class CPageSession {
  public:
    // As the window's update command once the image is in place: open the link, name the image,
    // start the worker. A port that did not open is reported by the handshake (status 4). Each
    // update has a session of its own, as each camera run of the command line has.
    int Start() {
        if (m_flash && m_flash->IsRunning()) return 0;
        m_flash.reset(new CFLASH);
        m_log.clear();
        m_bDone = false;
        // The log is the module's own file: only the person's "Save log" takes it anywhere.
        m_trace.Open(kLogPath);
        m_trace.Note(std::string("web page ") + KESTRIX_TOOL_VERSION + ", " + KESTRIX_COMPANY_NAME);
        m_trace.Note(std::string("port ") + kPortName);
        m_tap.Reset();
        m_flash->SetPortTap(&m_tap);
        m_flash->SetStatusSink([this](unsigned value, int code) { OnUpdateStatus(value, code); });
        m_flash->SetEndHook([] { kx_page_worker_ended(); });
        if (!m_flash->OpenLinkDevice(kPortName))
            m_trace.Note(frontend::DescribeEnd(m_flash->Ending()));
        m_flash->SetImagePath(kImagePath);
        m_flash->SetTransferParams(protocol::TransferParams{});
        return m_flash->StartUpdateThread();
    }

    // After the worker has ended: a handshake that failed leaves the link open, and the page
    // must not keep the camera's port from other programs until the next update.
    int Finish() {
        if (m_flash && m_flash->IsRunning()) return 0;
        if (m_flash && m_trace.IsOpen()) {
            // What the log says last: why it ended, as the command line says it.
            const std::string cause = m_bDone ? "" : frontend::DescribeEnd(m_flash->Ending());
            if (!cause.empty()) m_trace.Note(cause);
        }
        m_flash.reset(); // closes a port still open, whose last bytes the log gets too
        if (m_trace.IsOpen()) {
            m_trace.Close();
            ReadLog();
        }
        return 1;
    }

    // The last update's support log, or "" before any.
    const std::string& Log() const { return m_log; }

    void Cancel() {
        if (m_flash) m_flash->Cancel();
    }

    // The bytes every update begins with, and nothing else: the camera's version reply (major *
    // 256 + minor) as soon as it comes, kQueryUnanswered when none came while an update's
    // handshake would listen, kQueryNoLink when the port did not open (another tab or program
    // has it) or went away. It changes nothing on the camera.
    int QueryVersion() {
        if (IsRunning()) return kQueryNoLink;
        CSerialPort port;
        if (!port.OpenDevice(kPortName, protocol::kUpdateBaud)) return kQueryNoLink;
        uint8_t frame[protocol::kVersionQueryLen];
        const int length = protocol::BuildVersionQuery(frame);
        if (!port.Write(frame, static_cast<uint32_t>(length))) return kQueryNoLink;
        const int64_t deadline = platform::TimeMilliseconds() + kQueryListenMs;
        protocol::CReplyScanner scanner;
        for (;;) {
            uint8_t batch[protocol::kListenBatch];
            const uint32_t n = port.Read(batch, sizeof batch);
            for (uint32_t i = 0; i < n; ++i) {
                if (scanner.Push(batch[i]) && scanner.Frame()[1] == protocol::kCmdVersion)
                    return scanner.Frame()[3] * 256 + scanner.Frame()[4];
            }
            if (port.IsLost()) return kQueryNoLink;
            if (platform::TimeMilliseconds() >= deadline) return kQueryUnanswered;
            platform::SleepMs(protocol::kListenPauseMs);
        }
    }

    // The page is going now: the worker will not run again, so the abort that its cancel would
    // write goes out here, ahead of the port's closing.
    void Leave() {
        if (!IsRunning()) return;
        m_flash->Cancel();
        if (m_tap.StartSent())
            AbandonWebPorts(protocol::kAbort, sizeof protocol::kAbort);
        else
            AbandonWebPorts(nullptr, 0);
    }
    int IsRunning() const { return m_flash && m_flash->IsRunning(); }

  private:
    void ReadLog() {
        std::FILE* f = std::fopen(kLogPath, "rb");
        if (f == nullptr) return;
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            m_log.append(chunk, n);
        std::fclose(f);
        std::remove(kLogPath);
    }

    void OnUpdateStatus(unsigned value, int code) {
        m_trace.Status(value, code);
        if (code == kStatusDone) m_bDone = true;
        // The database version is read while the worker waits, as the window does; a failed
        // read shows as the file read error, before the line, and the worker goes on. The log
        // says so as the status it is shown as.
        uint32_t db = 0;
        const bool read = code != kStatusVersion || m_flash->ReadDatabaseVersion(&db);
        if (!read) m_trace.Status(0, kStatusFileError);
        const frontend::StatusView view = frontend::ViewOfStatus(code, value, read ? &db : nullptr);
        if (view.progress != frontend::kUnchanged || view.buttonBack ||
            view.stateText != frontend::kUnchanged || view.boxText != frontend::kUnchanged)
            kx_page_outcome(view.progress, view.buttonBack ? 1 : 0, view.stateText, view.boxText,
                            view.box, view.buttonBack && view.box == outcome::kErrorBox ? 1 : 0);
        if (view.versionLine[0]) kx_page_version_line(view.versionLine);
    }

    frontend::CTrace m_trace;
    CPageTap m_tap{m_trace};
    std::string m_log;
    bool m_bDone = false;
    std::unique_ptr<CFLASH> m_flash;
};

// The page's one front end lives as long as the page.
CPageSession& Session() {
    static CPageSession* session = new CPageSession;
    return *session;
}

} // namespace

// 1 the update has started; 0 one is still running. Called asynchronously: opening the link waits
// for the browser.
extern "C" EMSCRIPTEN_KEEPALIVE int kx_start_update() {
    return Session().Start();
}

// The worker gives up within a tenth of a second and tells a device that was taking the image.
extern "C" EMSCRIPTEN_KEEPALIVE void kx_cancel_update() {
    Session().Cancel();
}

// 1 the last update's session is closed (its port too); 0 its worker still runs. Called
// asynchronously: closing the port waits for the browser.
extern "C" EMSCRIPTEN_KEEPALIVE int kx_finish_update() {
    return Session().Finish();
}

// The page is going away mid-update: the camera is told, if it was taking the image, and the port
// closed. Synchronous: the page may not run again.
extern "C" EMSCRIPTEN_KEEPALIVE void kx_leave_update() {
    Session().Leave();
}

// The camera's version before any update: see CPageSession::QueryVersion. Called asynchronously,
// and never while an update runs.
extern "C" EMSCRIPTEN_KEEPALIVE int kx_query_version() {
    return Session().QueryVersion();
}

// The version line (the window's) for the device version `value` and the page's own image.
extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_version_line(unsigned value) {
    static char line[frontend::kVersionLineSize];
    texts::FormatVersionLine(value, KESTRIX_IMAGE_DB_VERSION, line, sizeof line);
    return line;
}

// The last update's support log, in the command line's --trace format ("" before any update).
extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_log_text() {
    return Session().Log().c_str();
}

extern "C" EMSCRIPTEN_KEEPALIVE unsigned kx_log_size() {
    return static_cast<unsigned>(Session().Log().size());
}

// What this page is: the release's version and its vendor's name.
extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_page_version() {
    return KESTRIX_TOOL_VERSION;
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_vendor() {
    return KESTRIX_COMPANY_NAME;
}

extern "C" EMSCRIPTEN_KEEPALIVE int kx_update_running() {
    return Session().IsRunning();
}

// The camera's USB ids as "vvvv:pppp,..." for the port chooser's filter, or "" (any port).
extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_usb_ids() {
    return KESTRIX_USB_IDS;
}

extern "C" EMSCRIPTEN_KEEPALIVE uint32_t kx_image_db_version() {
    return KESTRIX_IMAGE_DB_VERSION;
}
