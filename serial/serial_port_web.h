// What only a web page asks of its serial ports.
#pragma once

#include <cstdint>

// The page is going away: `lastWords` (`length` bytes, none when 0) go to every open port first,
// then each port is closed without anything being waited for. Its CSerialPort finds it gone.
void AbandonWebPorts(const uint8_t* lastWords, uint32_t length);
