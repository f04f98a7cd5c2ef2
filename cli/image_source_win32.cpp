/*
 * Gives the image source its Windows side: it opens the user's image, decides by the handle's type
 * how to take it, and makes and deletes the temporary copy. A disk file is checked by size and
 * used in place; other handles become a descriptor that CopyStream drains into the file from
 * MakeTemp.
 */
#include "cli/image_source.h"

#include <io.h>
#include <windows.h>

#include "platform/os.h"

namespace cli {

CImageSource::~CImageSource() {
    if (!m_tempPath.empty()) DeleteFileW(m_tempPath.c_str());
}

int CImageSource::MakeTemp() {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, dir) || !GetTempFileNameW(dir, L"kxu", 0, name)) return -1;
    // GetTempFileNameW has already created the file, so its name is kept before the open: the
    // destructor then deletes it even if the open fails.
    m_tempPath = name;
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
}

int CImageSource::UseFile(const std::string& path, uint64_t maxSize) {
    const std::wstring wide = platform::ToPath(path);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder would not open at all, and the folder check
    // below could not name the reason.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return Refuse(path, e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such file"
                            : e == ERROR_ACCESS_DENIED ? "permission denied"
                                                       : "cannot be opened");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refuse(path, "it is a folder");
        // High 1 and low 0 give 4294967296 bytes; the widening comes before the shift, which would
        // otherwise overflow 32 bits.
        m_size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        if (m_size == 0) return Refuse(path, "it is empty");
        if (m_size < kImageHeaderLen) return Refuse(path, "too short for an image");
        if (m_size > maxSize) return Refuse(path, "larger than any camera takes");
        m_path = wide;
        return 1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        return Refuse(path, "cannot be read");
    }
    const int ok = CopyStream(fd, path, maxSize, false);
    // The descriptor owns the handle by now, so this closes both.
    _close(fd);
    return ok;
}

// A Windows pipe's read waits by itself: nothing here waits for a writer or reads again.
int CImageSource::WaitForData(int, int*, std::string*) {
    return 1;
}

bool CImageSource::ReadsLater(int) {
    // So a failed read ends CopyStream at once with its errno text.
    return false;
}

} // namespace cli
