/*
 * Opens a path in binary mode and drains its stream buffer into a string, so no size is needed
 * beforehand.
 */
#include "sim/files/read_file.h"

#include <fstream>
#include <sstream>

namespace ledro::sim {

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ledro::sim
