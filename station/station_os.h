// What the station asks of the system beside its log, in the system's own terms. One
// implementation per system: station_os_posix.cpp, station_os_win32.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace station {

// The text of the regular file `path`, at most `max` bytes of it. 1; or 0 with errno: ENOENT
// none there, EINVAL not a regular file (nothing else is opened: a FIFO would hang the station),
// EFBIG longer than `max`, or the system's own error.
int ReadSmallFile(const std::string& path, size_t max, std::string* text);

// `path` replaced by `text` whole or not at all: written to a file beside it, flushed to the disk
// and renamed over it, so that a crash or a full disk leaves the old file or the new one. 1, or 0
// with errno.
int ReplaceFile(const std::string& path, const std::string& text);

// `path` renamed to `to`, which it replaces. 1, or 0 with errno.
int RenameFile(const std::string& path, const std::string& to);

// Whether the node's owner, group and mode alone let this process read and write it: when they do
// and its open is refused all the same, a policy of the service manager refuses it.
bool ModeAllowsReadWrite(const std::string& path);

} // namespace station
