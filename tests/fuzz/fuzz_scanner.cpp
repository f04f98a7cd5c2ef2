// The reply scanner on arbitrary bytes: at each byte it must hand over exactly the valid frames
// that end there, as the frame rules say by brute force; so a valid frame after any junk is found.
// The input is a prefix, then a valid frame made of the bytes that follow it, then the rest.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool IsFrame(const Bytes& s, size_t start, size_t last) {
    const size_t length = last - start + 1;
    return length >= protocol::kFrameOverhead && length <= protocol::kLongestFrame &&
           s[start] == protocol::kStart &&
           s[start + 2] + size_t{protocol::kFrameOverhead} == length &&
           s[last - 1] == protocol::kEnd && s[last] == protocol::kEnd &&
           protocol::CheckByte(&s[start], int(length) - protocol::kFrameOverhead) == s[last - 2];
}

// A valid frame of the command and payload that `from` gives; `used` bytes of it taken.
Bytes MakeFrame(const uint8_t* from, size_t size, size_t* used) {
    const uint8_t command = size > 0 ? from[0] : protocol::kCmdVersion;
    const int payload = size > 1 ? from[1] % 10 : 3;
    Bytes frame(size_t(payload) + protocol::kFrameOverhead, 0);
    frame[1] = command;
    for (int i = 0; i < payload; ++i)
        frame[3 + size_t(i)] = size_t(2 + i) < size ? from[2 + i] : 0;
    *used = std::min(size, size_t(2 + payload));
    frame[0] = protocol::kStart;
    frame[2] = uint8_t(payload);
    frame[3 + size_t(payload)] = protocol::CheckByte(frame.data(), payload);
    frame[4 + size_t(payload)] = protocol::kEnd;
    frame[5 + size_t(payload)] = protocol::kEnd;
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t prefix = std::min(size_t(data[0]), size - 1);
    Bytes stream(data + 1, data + 1 + prefix);
    size_t used = 0;
    const Bytes frame = MakeFrame(data + 1 + prefix, size - 1 - prefix, &used);
    const size_t frameLast = stream.size() + frame.size() - 1;
    stream.insert(stream.end(), frame.begin(), frame.end());
    stream.insert(stream.end(), data + 1 + prefix + used, data + size);

    protocol::CReplyScanner scanner;
    bool frameFound = false;
    for (size_t last = 0; last < stream.size(); ++last) {
        const int found = scanner.Push(stream[last]);
        // What the rules give, the longest first.
        std::vector<size_t> starts;
        for (size_t start = last + 1 > 15 ? last + 1 - 15 : 0; start <= last; ++start)
            if (IsFrame(stream, start, last)) starts.push_back(start);
        if (size_t(found) != starts.size()) std::abort();
        for (int i = 0; i < found; ++i) {
            const size_t start = starts[size_t(i)];
            if (scanner.Length(i) != int(last - start + 1) ||
                !std::equal(stream.begin() + long(start), stream.begin() + long(last) + 1,
                            scanner.Frame(i)))
                std::abort();
            if (last == frameLast && start == frameLast + 1 - frame.size()) frameFound = true;
        }
    }
    if (!frameFound) std::abort();
    return 0;
}
