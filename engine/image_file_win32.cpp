// CImageFile on a Win32 file handle.
#include "engine/image_file.h"

#include <windows.h>

namespace {

// Read gives its count as an int, so one read asks for no more than that holds.
const DWORD kMaxReadCount = 0x7FFFFFFF;

HANDLE AsHandle(void* handle) {
    return handle;
}

} // namespace

int CImageFile::Open(const platform::PathChar* path) {
    Close();
    // Other programs may keep the file open for reading and writing meanwhile.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    m_handle = file;
    return 1;
}

int CImageFile::IsOpen() const {
    return AsHandle(m_handle) != INVALID_HANDLE_VALUE ? 1 : 0;
}

int CImageFile::GetLength(uint64_t* length) {
    LARGE_INTEGER size;
    if (!IsOpen() || !GetFileSizeEx(AsHandle(m_handle), &size)) return 0;
    *length = static_cast<uint64_t>(size.QuadPart);
    return 1;
}

int CImageFile::SeekToBegin() {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!IsOpen()) return 0;
    return SetFilePointerEx(AsHandle(m_handle), zero, nullptr, FILE_BEGIN) ? 1 : 0;
}

int CImageFile::Read(void* buffer, uint32_t count) {
    if (!IsOpen()) return -1;
    const DWORD ask = count < kMaxReadCount ? count : kMaxReadCount;
    DWORD got = 0;
    if (!ReadFile(AsHandle(m_handle), buffer, ask, &got, nullptr)) return -1;
    return static_cast<int>(got);
}

void CImageFile::Close() {
    if (!IsOpen()) return;
    CloseHandle(AsHandle(m_handle));
    m_handle = INVALID_HANDLE_VALUE;
}
