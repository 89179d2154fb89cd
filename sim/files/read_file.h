// Reading a whole file, the one way the kit (the tool, the card-host
// simulator, the test support and the bench) does it.
#pragma once

#include <optional>
#include <string>

namespace ledro::sim {

// The bytes of the file at path, as they are (binary); nullopt when it cannot
// be opened.  A file that opens but cannot be read (a directory) gives what
// was read, "".
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace ledro::sim
