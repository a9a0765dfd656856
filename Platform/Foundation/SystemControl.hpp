#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/ScopedOverride.hpp"

namespace velloran {

// The system-control interface, read by name. With `value` null it sets `*size` to the value's
// size in bytes; otherwise it copies the value into the `*size` bytes at `value` and sets `*size`
// to the number of bytes copied. Returns 0, or -1 with errno set: ENOENT for a name it doesn't
// serve or a value that can't be read, ENOMEM when the buffer is too small (it then holds the
// value's first `*size` bytes), EINVAL for a null name or size.
//
// The names served, each a text with its terminating zero byte:
//   "kern.osversion"  the kernel's build string (uname's version, such as
//                     "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)")
//   "hw.model"        the machine's product name from the firmware tables
//                     (/sys/class/dmi/id/product_name); fails when that is unreadable or empty
//
// Any thread. Values are read afresh on every call.
int sysctlbyname(const char* name, void* value, std::size_t* size);

namespace systemcontrol {

// The product name in a firmware-table file: its text without the line break the kernel ends
// it with. None when the file can't be read or the name is empty.
std::optional<std::string> productName(const std::filesystem::path& file);

// The values a test serves in place of the system's, by name: exactly the bytes given (no
// terminating zero byte is added), or, where none is given, a failure with ENOENT. Names not in
// the map are served as usual.
using Values = std::map<std::string, std::optional<std::vector<std::uint8_t>>, std::less<>>;
struct ValuesTag;
// For tests: while one exists, its values are served (see Values).
using ScopedValues = ScopedOverride<Values, ValuesTag>;

}  // namespace systemcontrol
}  // namespace velloran
