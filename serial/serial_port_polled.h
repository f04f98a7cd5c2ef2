// What the ports whose reads poll for input (a terminal, the web page's Web Serial) have in common;
// serial_port_polled.cpp holds their reply wait.
#pragma once

#include <cstdint>

// A write that the line takes nothing of within 5 ms per byte plus 100 ms has failed, as a COM
// port's write time-outs say.
constexpr unsigned kWriteMsPerByte = 5;
constexpr unsigned kWriteMsConstant = 100;
// ReadByte takes up to this many queued bytes at a time and keeps the last one.
constexpr uint32_t kReplyChunk = 10;
