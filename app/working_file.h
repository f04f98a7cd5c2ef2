// The image's working file: the embedded image written out for the engine to read, as a new file
// of the window's own in the user's temporary folder, and removed again.
#pragma once

#include <windows.h>

#include "framework/string.h"

// Writes the "OTHER" resource `id` to `path`: 1 when every byte was written.
int ExtractResourceToFile(WORD id, const wchar_t* path);

class CWorkingFile {
  public:
    CWorkingFile() = default;
    ~CWorkingFile() { Delete(); }
    CWorkingFile(const CWorkingFile&) = delete;
    CWorkingFile& operator=(const CWorkingFile&) = delete;

    // Makes a new file, so that no file that was there before is ever overwritten, and writes
    // the resource `id` into it; the previous one goes first. 1 written.
    int Write(WORD id);
    // Removes the file this object made last, if any; never another.
    void Delete();
    // The file made last; empty before the first and after Delete.
    const CString& Path() const { return m_path; }

  private:
    CString m_path;
};
