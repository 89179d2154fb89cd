// Scripting and inspecting the soft terminal (libLedroSoftTerm.so) from
// tests: its files softterm.conf, softterm.state and softterm.calls in one
// directory (the one LEDRO_TERM_DIR names, or the current directory).
//
// Byte strings (records, keys, MAC input, PIN blocks) are std::string of
// raw bytes, as with Hex/Unhex in tests/support/fs.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ledro::test {

class SoftTerm {
  public:
    // Bound to dir; "" means the current directory at construction (taken
    // as an absolute path, so later chdir calls do not move it).
    explicit SoftTerm(std::string dir = "");

    const std::string& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // softterm.conf: set replaces any earlier line of the key; unset removes it.
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    // fail.<function>=status (function may carry ".read"/".write" for the
    // RW calls); status 0 removes the injection.
    void fail(const std::string& function, int status);

    // softterm.state: the 28-byte identity record.  setRecord builds a valid
    // one (8-char terminal id, 6-char trace, 6-char batch, correct check
    // value); setRawRecord stores any 28 bytes; record() reads it back
    // (the test record 12345678/000001/000001 without a state file, 28 zero
    // bytes when the file holds no record).
    void setRecord(const std::string& posId, const std::string& seq, const std::string& batch);
    void setRawRecord(const std::string& bytes28);
    std::string record() const;
    // Working keys as the device stores them (8 raw bytes each; clear keys
    // unless the script sets master_key).
    void setKeys(const std::string& pinKey8, const std::string& macKey8);
    // Any softterm.state entry as text ("" when missing), e.g. "pos_seq",
    // "pin_key" (hex); setState writes one.
    std::string state(const std::string& key) const;
    void setState(const std::string& key, const std::string& value);
    // softterm.state as exactly these entries, in this order (all others gone).
    void replaceState(const std::vector<std::pair<std::string, std::string>>& entries);

    // softterm.calls (written when call_log=1).
    std::vector<std::string> calls() const;
    void clearCalls();

    // Expected values, computed with sim/crypto.
    // The 28-byte record for these three fields (check value included).
    static std::string Record(const std::string& posId, const std::string& seq,
                              const std::string& batch);
    // The 4 MAC bytes GetMac hands out for bytes under key (8 raw bytes).
    static std::string Mac(const std::string& key, const std::string& bytes);
    // The 8 bytes GetPin_MiWen hands out: the format-0 block of pin and
    // cardNo (10 digits) encrypted under pinKey (8 raw bytes).
    static std::string PinBlock(const std::string& pin, const std::string& cardNo,
                                const std::string& pinKey);

  private:
    void setEntry(const std::string& fileName, const std::string& key, const std::string* value);
    std::string dir_;
};

}  // namespace ledro::test
