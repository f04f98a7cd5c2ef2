// SHA-256 of the image a station sends, for its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace station {

class CSha256 {
  public:
    CSha256();
    void Add(const void* data, size_t length);
    // The digest in lower-case hex; the object is spent afterwards.
    std::string HexDigest();

  private:
    void Block(const uint8_t* block);

    uint32_t m_state[8];
    uint8_t m_buffer[64];
    size_t m_buffered = 0;
    uint64_t m_length = 0;
};

// The file's digest in lower-case hex, "" when it cannot be read.
std::string Sha256OfFile(const platform::PathString& path);

} // namespace station
