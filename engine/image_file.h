// The image file as the engine reads it: opened by path for reading, sharing with other readers
// and writers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class CImageFile {
  public:
    CImageFile() = default;
    ~CImageFile() { Close(); }
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;

    int Open(const platform::PathChar* path); // 1 opened, 0 failed
    int IsOpen() const;
    int GetLength(uint64_t* length);        // 1 and the length, 0 failed
    int SeekToBegin();                      // 1 done, 0 failed
    int Read(void* buffer, uint32_t count); // bytes read, 0 at the end, -1 on failure
    void Close();

  private:
#ifdef _WIN32
    void* m_handle = reinterpret_cast<void*>(-1);
#else
    int m_fd = -1;
#endif
};
