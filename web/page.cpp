// The web page's side of the engine: one update session, as the window holds one, the view of
// each status that the window draws too, and the rules of a one-button door that the window
// follows as well. page.js shows what this hands it and calls the exported functions below.
#include <emscripten.h>

#include <cstdio>
#include <memory>
#include <string>

#include "build_info.h"
#include "engine/protocol.h"
#include "frontend/camera_update.h"
#include "frontend/door_state.h"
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
// The page's port has no name that its owner knows (no "COM7"): the state line names none.
constexpr char kShownPortName[] = "";

// Hands one status's view to the page: the bar afterwards (-1 unchanged), the message's text (an
// index into the page's text table, -1 none), how to show it, whether it offers to try again, and
// why the update failed in the owner's words ("" nothing to add). The state line and the button
// follow the door's rules (kx_door_*).
EM_JS(void, kx_page_outcome, (int progress, int boxText, int box, int retry, const char* cause),
      { Module.kxPage.outcome(progress, boxText, box, !!retry, UTF8ToString(cause)); });

EM_JS(void, kx_page_version_line, (const char* line),
      { Module.kxPage.versionLine(UTF8ToString(line)); });

// The session's end hook. It runs inside the worker's call, and the worker counts as running
// until that call has returned: the page hears of the end on the clock's next tick, after it.
EM_JS(void, kx_page_worker_ended, (),
      { Module.kxClock.tick(0).then(function() { Module.kxPage.workerEnded(); }); });

class CPageSession final : private frontend::IUpdateView {
  public:
    CPageSession() {
        m_settings.image = kImagePath;
        m_settings.workerEnded = [] { kx_page_worker_ended(); };
    }

    // As the window's update command once the image is in place: the core opens the port and
    // starts the worker. Each update has one of its own, as each camera run of the command line
    // has. 1 its worker runs; 0 it ended at once (its end has been shown), or one still runs.
    int Start() {
        if (IsRunning()) return 0;
        m_update.reset();
        m_log.clear();
        // The log is the module's own file: only the person's "Save log" takes it anywhere.
        m_trace.Open(kLogPath);
        m_trace.Note(std::string("web page ") + KESTRIX_TOOL_VERSION + ", " + KESTRIX_COMPANY_NAME);
        frontend::FoundCamera camera;
        camera.device = kPortName;
        frontend::IUpdateView& view = *this;
        // Before the start, whose end may come at once (the port did not open).
        m_door.Started();
        m_update = std::make_unique<frontend::CCameraUpdate>(camera, m_settings, view, &m_trace);
        return m_update->Start() ? 1 : 0;
    }

    // After the worker has ended: the update is over (its port closed) and its log is whole.
    int Finish() {
        if (IsRunning()) return 0;
        if (m_update) m_update->Wait();
        m_update.reset();
        if (m_trace.IsOpen()) {
            m_trace.Close();
            ReadLog();
        }
        return 1;
    }

    // The last update's support log, or "" before any.
    const std::string& Log() const { return m_log; }

    void Cancel() {
        if (m_update) m_update->Stop();
    }

    // The camera's version by the query alone, shown on the version line with the page's database
    // version: false the port did not open or the camera went away (the line stays as it is).
    bool QueryVersion() {
        if (IsRunning()) return false;
        unsigned version = 0;
        switch (frontend::QueryVersion(kPortName, &version)) {
        case frontend::VersionQuery::Answered: {
            char line[frontend::kVersionLineSize];
            texts::FormatVersionLine(version, KESTRIX_IMAGE_DB_VERSION, line, sizeof line);
            kx_page_version_line(line);
            return true;
        }
        case frontend::VersionQuery::Unanswered:
            kx_page_version_line(
                texts::UnansweredVersionLine(m_settings.lang, KESTRIX_IMAGE_DB_VERSION).c_str());
            return true;
        default:
            return false;
        }
    }

    void SetLanguage(uint16_t lang) { m_settings.lang = lang; }
    // How many cameras the page holds a port of now (it holds one at most).
    void Seen(int cameras) { m_door.Seen(cameras, kShownPortName); }
    frontend::CDoorState::Press OnPress() const { return m_door.OnPress(); }
    bool UpdateEnabled() const { return m_door.UpdateEnabled(); }
    // The state line in the owner's language, UTF-8.
    const std::string& StateLine() {
        m_stateLine = m_door.StateLine().Text(m_settings.lang);
        return m_stateLine;
    }

    // The page is going now: the worker will not run again, so the abort that its cancel would
    // write goes out here, ahead of the port's closing.
    void Leave() {
        if (!IsRunning()) return;
        const bool taking = m_update->TakingImage();
        m_update->Stop();
        if (taking)
            AbandonWebPorts(protocol::kAbort, sizeof protocol::kAbort);
        else
            AbandonWebPorts(nullptr, 0);
    }
    int IsRunning() const { return m_update && m_update->Running(); }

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

    // The version's view shows a file read error itself for an image without a database
    // version, before the line.
    void OnVersion(const flash::VersionEvent& event) override {
        Show(frontend::ViewOfStatus(kStatusVersion, event.version,
                                    event.databaseKnown ? &event.databaseVersion : nullptr));
    }
    void OnProgress(const flash::ProgressEvent& event) override {
        Show(frontend::ViewOfStatus(kStatusProgress, event.value));
    }
    // The first status is the one that ended the update.
    void OnEnded(const frontend::CCameraUpdate& update) override {
        flash::StatusNote notes[2];
        const int count = frontend::EndStatusesOf(update, notes);
        m_door.Ended(notes[0].code);
        const std::string cause = CauseOf(update);
        for (int i = 0; i < count; ++i)
            Show(frontend::ViewOfStatus(notes[i].code, notes[i].value), cause);
    }

    // As the command line says it after the failure's text; a port that did not open has no
    // session's cause, only the system's reason.
    std::string CauseOf(const frontend::CCameraUpdate& update) const {
        if (update.HowEnded() == frontend::CCameraUpdate::End::NotOpened)
            return texts::Format(m_settings.lang, texts::kCauseCannotOpen, {update.OpenError()});
        return update.Cause(m_settings.lang);
    }

    void Show(const frontend::StatusView& view, const std::string& cause = std::string()) {
        if (view.progress != frontend::kUnchanged || view.boxText != frontend::kUnchanged)
            kx_page_outcome(view.progress, view.boxText, view.box, view.retry ? 1 : 0,
                            view.boxText != frontend::kUnchanged ? cause.c_str() : "");
        if (view.versionLine[0]) kx_page_version_line(view.versionLine);
    }

    frontend::UpdateSettings m_settings;
    frontend::CDoorState m_door;
    std::string m_stateLine;
    frontend::CTrace m_trace;
    std::string m_log;
    // Last, so that it goes first: its worker calls into the rest.
    std::unique_ptr<frontend::CCameraUpdate> m_update;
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

// The camera's version before any update, shown on the version line: 1 shown, 0 no camera
// answered or not (see CPageSession::QueryVersion). Called asynchronously, and never while an
// update runs.
extern "C" EMSCRIPTEN_KEEPALIVE int kx_query_version() {
    return Session().QueryVersion() ? 1 : 0;
}

// The owner's language (a 16-bit language identifier), for the state line, the version line's
// words and the causes.
extern "C" EMSCRIPTEN_KEEPALIVE void kx_set_language(unsigned lang) {
    Session().SetLanguage(static_cast<uint16_t>(lang));
}

// The door's rules (frontend::CDoorState), which the window follows too: the page tells it how
// many cameras it holds a port of (0 or 1) each time that changes, and asks what pressing Update
// does (a CDoorState::Press), whether Update is enabled, and what the state line says (UTF-8).
extern "C" EMSCRIPTEN_KEEPALIVE void kx_door_seen(int cameras) {
    Session().Seen(cameras);
}

extern "C" EMSCRIPTEN_KEEPALIVE int kx_door_press() {
    return static_cast<int>(Session().OnPress());
}

extern "C" EMSCRIPTEN_KEEPALIVE int kx_door_update_enabled() {
    return Session().UpdateEnabled() ? 1 : 0;
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* kx_door_state_line() {
    return Session().StateLine().c_str();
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
