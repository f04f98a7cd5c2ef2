#include "frontend/door_state.h"

#include "engine/status.h"
#include "frontend/texts.h"

namespace frontend {

std::string CDoorState::Line::Text(uint16_t lang) const {
    std::string line = texts::Format(lang, text, values);
    if (!port.empty()) line += " (" + port + ")";
    if (then >= 0) line += "\n" + texts::Format(lang, then);
    return line;
}

void CDoorState::Seen(int cameras, const std::string& port) {
    m_cameras = cameras;
    m_port = port;
    // Unplugged, or another camera in its place: what the last update asked for has happened.
    if (cameras == 0 || (cameras == 1 && port != m_updatedPort)) m_gone = true;
    if (cameras > 0 && m_gone && (m_last == Last::Updated || m_last == Last::CannotTake))
        m_last = Last::None;
}

void CDoorState::Started() {
    m_running = true;
    m_last = Last::None;
    m_updatedPort = m_port;
    m_gone = false;
}

void CDoorState::Ended(int status) {
    m_running = false;
    if (status == kStatusDone)
        m_last = Last::Updated;
    else if (status == kStatusTooLarge)
        m_last = Last::CannotTake;
    else
        m_last = Last::Failed;
}

CDoorState::Press CDoorState::OnPress() const {
    if (m_running) return Press::Running;
    if (m_cameras <= 0) return Press::NoCamera;
    if (m_cameras > 1) return Press::SeveralCameras;
    if (m_last == Last::Updated || m_last == Last::CannotTake) return Press::Wait;
    return Press::Start;
}

bool CDoorState::UpdateEnabled() const {
    const Press press = OnPress();
    return press != Press::Running && press != Press::Wait;
}

CDoorState::Line CDoorState::StateLine() const {
    Line line;
    if (m_running) {
        line.text = texts::kTextStateUpdating;
        return line;
    }
    // A failure is said until a new update starts, whatever the cable does meanwhile.
    if (m_last == Last::Failed) line.then = texts::kTextStateLastFailed;
    if (m_cameras < 0) {
        line.text = texts::kTextStateSearching;
    } else if (m_cameras == 0) {
        line.text = texts::kTextStateDisconnected;
    } else if (m_cameras > 1) {
        line.text = texts::kTextStateSeveral;
        line.values = {std::to_string(m_cameras)};
    } else if (m_last == Last::Updated) {
        line.text = texts::kTextStateRestart;
    } else {
        line.text = texts::kTextStateConnected;
        line.port = m_port;
        if (m_last == Last::CannotTake) line.then = texts::kTextTooSmall;
    }
    return line;
}

} // namespace frontend
