#include "station/station_log.h"

#include <cerrno>

#include "platform/os.h"

namespace station {

int CStationLog::OpenFile(const std::string& path, bool* midLine) {
    m_file = _wfopen(platform::ToPath(path).c_str(), L"ab");
    if (!m_file) return Fail("cannot open the log", errno);
    *midLine = false;
    return 1;
}

// An open file cannot be renamed or removed under us on Windows (no shared delete).
bool CStationLog::PathMoved() const {
    return false;
}

} // namespace station
