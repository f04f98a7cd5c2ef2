// The image that kestrix-update sends, made certain before any byte goes to a camera: the
// built-in one, a regular file checked as it is, or anything else (a pipe, a FIFO, a device, a
// file whose size the system does not know) read completely into a private temporary file first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace cli {

// Images shorter than their header are no images.
constexpr uint64_t kImageHeaderLen = 12;
// A FIFO that gives no byte for this long is given up.
constexpr int kPipeQuietMs = 10000;

class CImageSource {
  public:
    CImageSource() = default;
    // Removes the temporary copy, if one was made.
    ~CImageSource();
    CImageSource(const CImageSource&) = delete;
    CImageSource& operator=(const CImageSource&) = delete;

    // The built-in image, written to a temporary file. 1, or 0 with Error().
    int UseBuiltIn(const uint8_t* data, uint64_t size);
    // The user's image `path` (UTF-8). 1, or 0 with Error() naming the file and the reason.
    int UseFile(const std::string& path, uint64_t maxSize);

    // Asked while a quiet pipe is waited for and after each read; true ends the copy (the user
    // pressed Ctrl-C).
    void SetInterruptCheck(std::function<bool()> interrupted) {
        m_interrupted = std::move(interrupted);
    }

    const platform::PathString& Path() const { return m_path; }
    uint64_t Size() const { return m_size; }
    const std::string& Error() const { return m_error; }

  private:
    int Refuse(const std::string& path, const std::string& reason);
    int CopyStream(int fd, const std::string& path, uint64_t maxSize, bool waitForWriter);
    // One implementation per system (image_source_posix.cpp, image_source_win32.cpp): a private
    // temporary file, open for writing (-1 none); and, while a stream's writer is awaited, 1
    // when it may be read, 0 not yet, -1 given up with `reason`; a read error that means later.
    int MakeTemp();
    int WaitForData(int fd, int* quietMs, std::string* reason);
    static bool ReadsLater(int error);

    platform::PathString m_path;
    platform::PathString m_tempPath; // our own copy, removed again
    uint64_t m_size = 0;
    std::string m_error;
    std::function<bool()> m_interrupted;
};

} // namespace cli
