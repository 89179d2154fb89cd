#include "sim/termfiles/termfiles.h"

#include <sstream>
#include <stdexcept>

namespace ledro::termfiles {

KeyValues ParseKeyValues(const std::string& text)
{
    KeyValues kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        kv[key] = line.substr(eq + 1);
    }
    return kv;
}

std::string FormatKeyValues(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    return text;
}

std::string RecordFromBody(const std::string& body)
{
    if (body.size() != kRecordBodySize) throw std::invalid_argument("a record body is 20 bytes");
    std::string check(kRecordCheckSize, '\0');
    for (size_t i = 0; i < kRecordBodySize; ++i)
        check[i % kRecordCheckSize] = static_cast<char>(check[i % kRecordCheckSize] ^ body[i]);
    return body + check;
}

std::string TestRecord()
{
    const std::string posId = "12345678", trace = "000001", batch = "000001";
    return RecordFromBody(posId + trace + batch);
}

}  // namespace ledro::termfiles
