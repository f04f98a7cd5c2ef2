// What kestrix-update asks of the system it runs on, in the system's own terms: paths and files
// named in UTF-8, the user's language, broken-down times, and the system's error codes in a
// user's words. One implementation per system: os_posix.cpp, os_win32.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace platform {

platform::PathString ToPath(const std::string& utf8);

// The file `utf8` made empty, or created, for writing; not inherited by programs started later.
// nullptr with errno set.
std::FILE* CreateForWriting(const std::string& utf8);
// nullptr with errno set.
std::FILE* OpenForReading(const platform::PathString& path);
// 1 when the paths `a` and `b` (UTF-8) name one existing file: the same file on the disk, by its
// device and inode (or volume and index), whatever links lead to it, or the same device node.
int SameFile(const std::string& a, const std::string& b);

// `unixTime` in local time, or in UTC.
std::tm BrokenDownTime(int64_t unixTime, bool utc);

// A C library error (errno) in a user's words ("no such file", "permission denied", ...).
std::string ErrnoText(int error);
// A system error (errno on POSIX, GetLastError on Windows) in a user's words.
std::string SystemErrorText(int error);
// This machine's name (a station's default name), "" when the system gives none.
std::string HostName();
// 1 when the system error says that another program has the device open.
int IsBusyError(int error);

} // namespace platform
