#include "cli/run.h"

#include <cerrno>
#include <cstring>

#include "app/texts.h"
#include "cli/cause.h"
#include "cli/options.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "serial/device_text.h"
#include "serial/port_holders.h"
#endif

namespace cli {

#ifndef _WIN32
namespace {
constexpr char kProcRoot[] = "/proc";
}
#endif

std::string Text(uint16_t lang, int index) {
    // Message box texts break lines with CR LF; a terminal wants LF.
    std::string line;
    for (char c : texts::ToUtf8(texts::TextFor(lang, index)))
        if (c != '\r') line += c;
    return line + "\n";
}

#ifdef _WIN32
platform::PathString ToPath(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}
#else
platform::PathString ToPath(const std::string& s) {
    return s;
}
#endif

std::string PortError(const CFLASH& flash) {
    return SystemErrorText(flash.Ending().sysError);
}

std::string ErrnoText(int error) {
    switch (error) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "it is a folder";
    case EBUSY:
    case EWOULDBLOCK:
        return "busy: another program is using it";
    case ENOTTY:
        return "not a terminal (not a serial port)";
    case ENOSPC:
        return "no space left on the disk";
    default:
        return std::strerror(error);
    }
}

namespace {

// After a failed open, from the session's record of it: kPortBusy when another program holds the
// port, else 0.
int OpenFailure(const CFLASH& flash, std::string* why) {
    const int error = flash.Ending().sysError;
#ifdef _WIN32
    const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
#else
    const bool busy = error == EBUSY || error == EWOULDBLOCK;
#endif
    *why = PortError(flash);
    return busy ? kPortBusy : 0;
}

} // namespace

int OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
#ifdef _WIN32
    if (const int n = ComPortNumber(port)) return flash.OpenLink(n) ? 1 : OpenFailure(flash, why);
#endif
    if (!flash.OpenLinkDevice(ToPath(port).c_str())) return OpenFailure(flash, why);
#ifndef _WIN32
    // Our exclusive open keeps out those who come later; one who came first would take the
    // camera's answers, so it is looked for before the first byte goes out.
    portholders::Holder holder;
    if (portholders::FindOtherHolder(port, kProcRoot, &holder)) {
        flash.CloseLink();
        *why = "busy: " + devicetext::Shown(holder.program) + " (pid " +
               std::to_string(holder.pid) + ") has the port open";
        return kPortBusy;
    }
#endif
    return 1;
}

int CUpdateRun::Start(CFLASH& flash) {
    m_flash = &flash;
    flash.SetStatusSink([this](unsigned value, int code) { OnStatus(value, code); });
    return flash.StartUpdateThread();
}

void CUpdateRun::Stop() {
    m_stopped.store(true);
    if (m_flash) m_flash->Cancel();
}

void CUpdateRun::OnStatus(unsigned value, int code) {
    m_view.Event(code, value);
    if (code == kStatusProgress) {
        m_view.Progress(value);
        return;
    }
    if (code == kStatusVersion) {
        uint32_t db = 0;
        if (!m_flash->ReadDatabaseVersion(&db)) OnStatus(0, kStatusFileError);
        m_view.Version(value, db);
        return;
    }
    const outcome::Outcome* row = outcome::For(code);
    if (!row) return;
    if (!row->ends) {
        m_view.Closing();
        return;
    }
    m_outcome.store(code);
    m_view.End(code, *row, m_stopped.load());
}

} // namespace cli
