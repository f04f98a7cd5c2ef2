// The trace's file on Windows.
#include "frontend/trace_file.h"

#include <windows.h>

#include <cerrno>

#include "platform/os.h"

namespace frontend {

namespace {

HANDLE AsHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A file's trouble in the words the command line uses for files.
std::string FileErrorText(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return platform::ErrnoText(ENOENT);
    case ERROR_ACCESS_DENIED:
        return platform::ErrnoText(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return platform::ErrnoText(ENOSPC);
    default:
        return platform::SystemErrorText(static_cast<int>(error));
    }
}

} // namespace

int CTraceFile::Open(const std::string& path) {
    Close();
    // Not emptied by the open itself: only a file on a disk is, once it is known to be one. A
    // pipe that no program serves fails at once.
    HANDLE file = CreateFileW(platform::ToPath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        m_errorText = FileErrorText(GetLastError());
        return 0;
    }
    if (GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file)) {
        m_errorText = FileErrorText(GetLastError());
        CloseHandle(file);
        return 0;
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

// WriteFile waits for a pipe's reader as long as it takes: the trace's writer thread does, never
// the update.
long CTraceFile::Write(const char* data, size_t length, int) {
    if (m_handle == -1) return -1;
    DWORD written = 0;
    if (!WriteFile(AsHandle(m_handle), data, static_cast<DWORD>(length), &written, nullptr)) {
        m_errorText = FileErrorText(GetLastError());
        return -1;
    }
    return static_cast<long>(written);
}

void CTraceFile::Close() {
    if (m_handle != -1) CloseHandle(AsHandle(m_handle));
    m_handle = -1;
}

} // namespace frontend
