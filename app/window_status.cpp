#include "app/window_status.h"

void CWindowView::Send(int code, unsigned value) {
    const WPARAM wide = value; // as wide as WPARAM is on each system
    SendMessageW(m_window, WM_UPDATE_STATUS, wide, static_cast<LPARAM>(code));
}

// Status 9 alone: its handler reads the database version here and shows a file read error
// itself when the image had none.
void CWindowView::OnVersion(const flash::VersionEvent& event) {
    m_version = event;
    Send(kStatusVersion, event.version);
}

void CWindowView::OnProgress(const flash::ProgressEvent& event) {
    Send(kStatusProgress, event.value);
}

void CWindowView::OnEnded(const frontend::CCameraUpdate& update) {
    flash::StatusNote notes[2];
    const int count = frontend::EndStatusesOf(update, notes);
    for (int i = 0; i < count; ++i)
        Send(notes[i].code, notes[i].value);
}
