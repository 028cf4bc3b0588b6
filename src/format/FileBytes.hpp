// Reading a whole input file into memory in one pass.
#pragma once

#include <optional>
#include <string>

namespace QVPack {

// The bytes of the file at the UTF-8 path, or nothing when it cannot be
// opened or read (a missing file, a directory, no permission).
std::optional<std::string> readFileBytes(const std::string& path);

}  // namespace QVPack
