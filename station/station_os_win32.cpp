/*
 * Reads, replaces and renames the station's small files through the C runtime and MoveFileExW, a
 * replacement being written beside the old file and then handed to RenameFile.
 */
#include "station/station_os.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/os.h"

namespace station {

int ReadSmallFile(const std::string& path, size_t max, std::string* text) {
    std::FILE* file = platform::OpenForReading(platform::ToPath(path));
    if (!file) return 0;
    text->clear();
    char buffer[4096];
    size_t n;
    // Stops at most one buffer past `max`: one byte too many is enough to tell EFBIG.
    while (text->size() <= max && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    errno = failed ? EIO : text->size() > max ? EFBIG : 0;
    return errno ? 0 : 1;
}

int ReplaceFile(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    std::FILE* file = platform::CreateForWriting(fresh);
    if (!file) return 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                         std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
    // Closed before the rename, which Windows refuses for a file held open without delete sharing.
    std::fclose(file);
    if (!written || !RenameFile(fresh, path)) {
        _wremove(platform::ToPath(fresh).c_str());
        errno = EIO;
        return 0;
    }
    return 1;
}

int RenameFile(const std::string& path, const std::string& to) {
    if (MoveFileExW(platform::ToPath(path).c_str(), platform::ToPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 1;
    // MoveFileExW reports through GetLastError and leaves errno alone, so one is set here.
    errno = EIO;
    return 0;
}

bool ModeAllowsReadWrite(const std::string& path) {
    return _waccess(platform::ToPath(path).c_str(), 06) == 0;
}

} // namespace station
