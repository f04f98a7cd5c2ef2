#include "station/station_log.h"

#include <io.h>

#include <cerrno>

#include "platform/os.h"

namespace station {

int CStationLog::OpenFile(const std::string& path, bool* midLine) {
    m_file = _wfopen(platform::ToPath(path).c_str(), L"ab");
    if (!m_file) return Fail("cannot open the log", errno);
    setvbuf(m_file, nullptr, _IONBF, 0);
    *midLine = false;
    return 1;
}

// An open file cannot be renamed or removed under us on Windows (no shared delete).
bool CStationLog::PathMoved() const {
    return false;
}

int64_t CStationLog::Length() const {
    return _filelengthi64(_fileno(m_file));
}

int CStationLog::CutTo(int64_t length) {
    return _chsize_s(_fileno(m_file), length) == 0 ? 1 : 0;
}

} // namespace station
