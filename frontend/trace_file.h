// The trace's file as the system has it, one implementation per system (trace_file_posix.cpp,
// trace_file_win32.cpp): opened for writing without waiting for a reader, written a piece at a
// time. What is written and when is the trace's (trace.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace frontend {

class CTraceFile {
  public:
    CTraceFile() = default;
    ~CTraceFile() { Close(); }
    CTraceFile(const CTraceFile&) = delete;
    CTraceFile& operator=(const CTraceFile&) = delete;

    // Opens `path` for writing, not inherited by programs started later; an existing regular file
    // is emptied. Never waits: a FIFO that no program reads is refused. 1, or 0 with the reason
    // in ErrorText().
    int Open(const std::string& path);
    // Writes part of `data`, waiting at most `waitMs` for room where the file is a pipe: the count
    // written (0: no room in time), or -1 when the file failed (ErrorText()).
    long Write(const char* data, size_t length, int waitMs);
    void Close();
    const std::string& ErrorText() const { return m_errorText; }

  private:
    intptr_t m_handle = -1; // a descriptor, or a HANDLE
    std::string m_errorText;
};

} // namespace frontend
