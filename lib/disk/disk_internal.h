// Shared reading of the kernel's serial number files (also used by the HA library).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kavo::detail {

// Serial numbers are read as at most 35 bytes.
using SerialText = std::array<char, 36>;

// "/proc/sys/kernel/kavo_serial" (custom false) or "kavo_custom_serial".
const char* SerialFilePath(bool custom);

// Reads the serial file into text without one trailing newline. False when it
// cannot be opened or read.
bool ReadSerialFile(const char* path, SerialText& text);

// Copies text when it is shorter than buffer; otherwise clears the buffer and
// answers false.
bool CopySerialOrClear(std::string_view text, std::span<char> buffer);

}  // namespace kavo::detail
