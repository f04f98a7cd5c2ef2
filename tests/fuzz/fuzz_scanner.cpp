// The reply scanner on arbitrary bytes: every frame it hands over must satisfy the frame rules.
#include <cstdlib>

#include "engine/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    protocol::CReplyScanner scanner;
    for (size_t i = 0; i < size; ++i) {
        if (!scanner.Push(data[i])) continue;
        const uint8_t* f = scanner.Frame();
        const int len = scanner.Length();
        if (len < 6 || len > 15 || f[0] != '$' || len != f[2] + 6 || f[len - 1] != '?' ||
            f[len - 2] != '?' || protocol::CheckByte(f, len - 6) != f[len - 3])
            std::abort();
    }
    return 0;
}
