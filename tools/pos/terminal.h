// The soft terminal's files ($LEDRO_TERM_DIR or the current directory):
// provisioning its identity record and showing what it holds.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ledro::pos {

std::string TermDir();

// The file's key=value lines, read as the soft terminal reads them
// (termfiles::ParseKeyValues); none when the file cannot be read.
std::map<std::string, std::string> ReadKeyValues(const std::string& path);

// The 28-byte record: body (terminal id, trace, batch; blank-filled or cut
// to 20 bytes) and its check value.
std::string DeviceRecord(const std::string& posId, const std::string& trace,
                         const std::string& batch);

// Writes a fresh softterm.state holding only the record (trace 000001;
// the working keys go, so the terminal signs in again) and, when given,
// master_key in softterm.conf (other script lines kept).  false and a
// message on failure.
bool InitTerminal(const std::string& dir, const std::string& posId, int batch,
                  const std::optional<std::string>& masterKey, std::string* error);

// Check value of a clear 8-byte key: the first 4 bytes of the key
// encrypting a zero block, as hex.
std::string KeyCheckValue(const std::string& key8);

struct TerminalView {
    bool provisioned_default = false;  // no state file: the test record
    std::string record_hex;
    std::string pos_id, trace, batch;
    bool check_ok = false;
    bool digits_ok = false;
    std::string master_kcv;        // "" without master_key
    std::string pin_kcv, mac_kcv;  // of the keys in use; "" when zero (not signed in)
    std::string card_no, card_face, card_sn;
    size_t pin_digits = 0;
    std::string error;  // set when a file is unreadable or malformed
};

TerminalView ShowTerminal(const std::string& dir);

}  // namespace ledro::pos
