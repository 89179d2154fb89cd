#include "tests/support/softterm.h"

#include "sim/crypto/simcrypto.h"
#include "sim/termfiles/termfiles.h"
#include "tests/support/fs.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace ledro::test {
namespace {

constexpr size_t kRecordSize = termfiles::kRecordSize;

sim::Block ToBlock(const std::string& bytes)
{
    if (bytes.size() != 8) throw std::invalid_argument("a DES key or block is 8 bytes");
    sim::Block b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(bytes[i]);
    return b;
}

// len may be at most the block's 8 bytes; Mac asks for the first 4 only.
std::string FromBlock(const sim::Block& b, size_t len = 8)
{
    return std::string(reinterpret_cast<const char*>(b.data()), len);
}

// Writes through a temp file and rename, as the terminal does, so that a
// terminal call never sees half a file.
void ReplaceFile(const std::string& path, const std::string& content)
{
    // The temp name sits beside the target because rename replaces a file in one step only within
    // the same file system.
    std::string tmp = path + ".tmp.helper";
    WriteFile(tmp, content);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename failed: " + path);
}

// A line without '=' has the empty key, so setEntry carries it over when it looks for a named key.
std::string KeyOf(const std::string& line)
{
    size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

}  // namespace

SoftTerm::SoftTerm(std::string dir) : dir_(std::move(dir))
{
    if (dir_.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
        dir_ = cwd;
    }
}

// Drops each line of the key and appends the new one, so a key ends up with one line, at the end:
// setting a to 3 in "a=1, b=2" leaves "b=2, a=3". Blank lines vanish too. A null value means
// removal only.
void SoftTerm::setEntry(const std::string& fileName, const std::string& key,
                        const std::string* value)
{
    std::string out;
    for (const std::string& line : SplitLines(ReadFile(file(fileName)))) {
        if (line.empty() || KeyOf(line) == key) continue;
        out += line + "\n";
    }
    if (value) out += key + "=" + *value + "\n";
    ReplaceFile(file(fileName), out);
}

void SoftTerm::set(const std::string& key, const std::string& value)
{
    setEntry("softterm.conf", key, &value);
}

void SoftTerm::unset(const std::string& key)
{
    setEntry("softterm.conf", key, nullptr);
}

void SoftTerm::fail(const std::string& function, int status)
{
    if (status == 0)
        unset("fail." + function);
    else
        set("fail." + function, std::to_string(status));
}

std::string SoftTerm::Record(const std::string& posId, const std::string& seq,
                             const std::string& batch)
{
    // Sizes count bytes. The 8 + 6 + 6 = 20 checked here are the body from which RecordFromBody
    // makes the full record.
    if (posId.size() != termfiles::kPosIdLen || seq.size() != termfiles::kTraceLen ||
        batch.size() != termfiles::kBatchLen)
        throw std::invalid_argument("record fields are 8, 6 and 6 characters");
    return termfiles::RecordFromBody(posId + seq + batch);
}

void SoftTerm::setRecord(const std::string& posId, const std::string& seq, const std::string& batch)
{
    setRawRecord(Record(posId, seq, batch));
}

void SoftTerm::setRawRecord(const std::string& bytes28)
{
    if (bytes28.size() != kRecordSize) throw std::invalid_argument("the record is 28 bytes");
    setState("record", Hex(bytes28));
}

std::string SoftTerm::record() const
{
    // Without a state file the terminal holds its documented test record.
    if (!std::filesystem::exists(file("softterm.state"))) return termfiles::TestRecord();
    // Any write to the state file ends the test-record default: after setKeys alone in a fresh
    // directory, this entry is missing and the result is zeros.
    std::string hex = state("record");
    return hex.empty() ? std::string(kRecordSize, '\0') : Unhex(hex);
}

void SoftTerm::setKeys(const std::string& pinKey8, const std::string& macKey8)
{
    // Called only for their length check. Both run before the first write, so a bad MAC key cannot
    // leave a new PIN key behind.
    ToBlock(pinKey8);
    ToBlock(macKey8);
    setState("pin_key", Hex(pinKey8));
    setState("mac_key", Hex(macKey8));
}

std::string SoftTerm::state(const std::string& key) const
{
    std::string value;
    // The last line of the key wins if there are several; the + 1 skips the '='.
    for (const std::string& line : SplitLines(ReadFile(file("softterm.state"))))
        if (KeyOf(line) == key) value = line.substr(key.size() + 1);
    return value;
}

void SoftTerm::setState(const std::string& key, const std::string& value)
{
    setEntry("softterm.state", key, &value);
}

void SoftTerm::replaceState(const std::vector<std::pair<std::string, std::string>>& entries)
{
    ReplaceFile(file("softterm.state"), termfiles::FormatKeyValues(entries));
}

std::vector<std::string> SoftTerm::calls() const
{
    std::vector<std::string> lines;
    for (std::string& line : SplitLines(ReadFile(file("softterm.calls"))))
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

void SoftTerm::clearCalls()
{
    std::remove(file("softterm.calls").c_str());
}

std::string SoftTerm::Mac(const std::string& key, const std::string& bytes)
{
    sim::Block mac = sim::Mac9797Alg1(ToBlock(key), reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size());
    return FromBlock(mac, 4);
}

std::string SoftTerm::PinBlock(const std::string& pin, const std::string& cardNo,
                               const std::string& pinKey)
{
    return FromBlock(sim::DesEncrypt(ToBlock(pinKey), sim::PinBlockFormat0(pin, cardNo)));
}

}  // namespace ledro::test
