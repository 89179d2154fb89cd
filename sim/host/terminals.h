// Terminals known to the host: the working keys of their last sign-in and
// the batch number they are in.
#pragma once

#include "sim/crypto/simcrypto.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ledro::hostsim {

using ledro::sim::Block;

struct WorkingKeys {
    Block pinKey{};
    Block macKey{};
};

struct Terminal {
    std::optional<WorkingKeys> keys;  // none: not signed in
    uint32_t batch = 1;               // the open batch, 1 to 999999
};

class TerminalRegistry {
  public:
    // Source of fresh clear keys (random in the program, fixed in tests).
    using KeySource = std::function<Block()>;
    explicit TerminalRegistry(KeySource keys);

    // New working keys for the terminal; returns them with its open batch.
    const Terminal& SignIn(const std::string& id);
    // Forgets the keys: the terminal must sign in again.
    void SignOff(const std::string& id);
    // The terminal, or null when it never signed in.
    const Terminal* Find(const std::string& id) const;
    // Keys of a signed-in terminal, or null.
    const WorkingKeys* Keys(const std::string& id) const;
    // The settled batch is closed: the next one follows it (999999 wraps to 1).
    void CloseBatch(const std::string& id, uint32_t settledBatch);

    const std::map<std::string, Terminal>& all() const { return terminals_; }
    void Restore(std::map<std::string, Terminal> terminals) { terminals_ = std::move(terminals); }

  private:
    KeySource keySource_;
    std::map<std::string, Terminal> terminals_;
};

// Random clear DES keys from the system's random device.
TerminalRegistry::KeySource RandomKeySource();

}  // namespace ledro::hostsim
