// What the ports whose reads poll for input (a terminal, the web page's Web Serial) have in common;
// serial_port_polled.cpp holds their reply wait.
#pragma once

#include <cstdint>

// ReadByte takes up to this many queued bytes at a time and keeps the last one.
constexpr uint32_t kReplyChunk = 10;
