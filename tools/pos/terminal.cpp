#include "tools/pos/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/crypto/simcrypto.h"
#include "sim/files/read_file.h"
#include "sim/termfiles/termfiles.h"

namespace ledro::pos {
namespace {

using ledro::sim::Block;

// Temporary file in the same directory, then rename, as the terminal does;
// mode 0600, as both files hold keys.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error)
{
    // The pid keeps two processes writing the same file from sharing one temporary file; the same
    // directory keeps the rename within one file system, so readers see the old file or the new
    // one, never half.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < text.size();) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as failure; otherwise the loop would spin without
            // progress.
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // close can report a delayed write error, so it must succeed before the rename may replace
        // the good file.
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) {
            *error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<Block> BlockFromHex(const std::string& hex)
{
    // 16 digits make 8 bytes, exactly one Block; without this check the copy below could run past
    // its end.
    if (hex.size() != 16) return std::nullopt;
    try {
        std::vector<uint8_t> b = ledro::sim::FromHex(hex);
        Block k{};
        std::copy(b.begin(), b.end(), k.begin());
        return k;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Kcv(const Block& key)
{
    Block kcv = ledro::sim::DesEncrypt(key, Block{});
    return ledro::sim::ToHex(kcv.data(), 4);
}

bool Digits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string TermDir()
{
    const char* dir = std::getenv("LEDRO_TERM_DIR");
    // A variable set to the empty string counts as unset, so paths never start at "/".
    return (dir && *dir) ? dir : ".";
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path)
{
    const std::optional<std::string> text = sim::ReadWholeFile(path);
    if (!text) return {};
    return termfiles::ParseKeyValues(*text);
}

std::string DeviceRecord(const std::string& posId, const std::string& trace,
                         const std::string& batch)
{
    // Fields of other widths still make a body: blank-filled or cut at 20.
    std::string body = posId + trace + batch;
    // Only the end is filled: "12345678" + "000001" + "000001" is exactly 20 characters, but a
    // shorter first field would shift the ones after it.
    body.resize(termfiles::kRecordBodySize, ' ');
    return termfiles::RecordFromBody(body);
}

bool InitTerminal(const std::string& dir, const std::string& posId, int batch,
                  const std::optional<std::string>& masterKey, std::string* error)
{
    char batchText[8];
    std::snprintf(batchText, sizeof batchText, "%06d", batch);
    const std::string record = DeviceRecord(posId, "000001", batchText);
    const std::string state = termfiles::FormatKeyValues(
        {{"record",
          ledro::sim::ToHex(reinterpret_cast<const uint8_t*>(record.data()), record.size())}});
    if (masterKey) {
        // The script keeps its other lines; master_key is replaced or added.
        std::string out;
        std::istringstream in(sim::ReadWholeFile(dir + "/softterm.conf").value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            std::string key = line.substr(0, line.find('='));
            key.erase(0, key.find_first_not_of(" \t"));
            key.erase(key.find_last_not_of(" \t") + 1);
            if (key != "master_key") out += line + "\n";
        }
        out += "master_key=" + *masterKey + "\n";
        if (!WriteFileWhole(dir + "/softterm.conf", out, error)) return false;
    }
    return WriteFileWhole(dir + "/softterm.state", state, error);
}

std::string KeyCheckValue(const std::string& key8)
{
    Block k{};
    // Takes raw bytes, not hex: a shorter key is filled with zero bytes, a longer one is cut to 8.
    std::copy(key8.begin(), key8.begin() + std::min<size_t>(8, key8.size()), k.begin());
    return Kcv(k);
}

TerminalView ShowTerminal(const std::string& dir)
{
    TerminalView v;
    auto conf = ReadKeyValues(dir + "/softterm.conf");
    auto get = [&](const char* key, const char* def) {
        auto it = conf.find(key);
        return it == conf.end() ? std::string(def) : it->second;
    };
    v.card_no = get("card_no", "1000000001");
    v.card_face = get("card_face", "F0000001");
    v.card_sn = get("card_sn", "SN00000001");
    v.pin_digits = get("pin", "123456").size();

    std::optional<Block> master;
    if (conf.count("master_key")) {
        master = BlockFromHex(conf["master_key"]);
        if (!master) {
            v.error = "master_key in softterm.conf is not 16 hex characters";
            return v;
        }
        v.master_kcv = Kcv(*master);
    }

    std::string record;
    std::map<std::string, std::string> state;
    if (!sim::ReadWholeFile(dir + "/softterm.state")) {
        v.provisioned_default = true;
        record = termfiles::TestRecord();
    } else {
        state = ReadKeyValues(dir + "/softterm.state");
        record.assign(termfiles::kRecordSize, '\0');
        if (state.count("record")) {
            try {
                std::vector<uint8_t> b = ledro::sim::FromHex(state["record"]);
                if (b.size() != termfiles::kRecordSize) throw std::invalid_argument("size");
                record.assign(b.begin(), b.end());
            } catch (const std::exception&) {
                v.error = "the record in softterm.state is not 56 hex characters";
                return v;
            }
        }
    }
    v.record_hex =
        ledro::sim::ToHex(reinterpret_cast<const uint8_t*>(record.data()), termfiles::kRecordSize);
    v.pos_id = record.substr(termfiles::kPosIdOffset, termfiles::kPosIdLen);
    v.trace = record.substr(termfiles::kTraceOffset, termfiles::kTraceLen);
    v.batch = record.substr(termfiles::kBatchOffset, termfiles::kBatchLen);
    v.check_ok = DeviceRecord(v.pos_id, v.trace, v.batch) == record;
    v.digits_ok = Digits(v.pos_id) && Digits(v.trace) && Digits(v.batch);

    for (auto [name, out] : {std::pair{"pin_key", &v.pin_kcv}, std::pair{"mac_key", &v.mac_kcv}}) {
        auto it = state.find(name);
        if (it == state.end()) continue;
        std::optional<Block> stored = BlockFromHex(it->second);
        if (!stored) {
            v.error = std::string(name) + " in softterm.state is not 16 hex characters";
            return v;
        }
        if (*stored == Block{}) continue;  // a zero key: not signed in
        *out = Kcv(master ? ledro::sim::DesDecrypt(*master, *stored) : *stored);
    }
    return v;
}

}  // namespace ledro::pos
