// A COM port's name in the forms a user or the system writes it ("COM7", "com7:", "\\.\COM7",
// "\\?\COM7"). The Win32 device name built from a number and the port's lock name are declared
// with the serial port (serial_port.h).
#pragma once

#include <string>

// "COM7", "com12:", "\\.\COM3", "\\?\COM3" -> 7, 12, 3; 0 when `name` is no COM port's name.
int ComPortNumber(const std::string& name);
