/*
 * Keeps one map entry per terminal id with its working keys and batch number. SignIn and
 * CloseBatch create an entry when needed, and SignOff clears the keys but keeps the batch. The
 * pointers from Find and Keys lead into the map, so don't hold them across a Restore.
 */
#include "sim/host/terminals.h"

#include <mutex>
#include <random>

namespace ledro::hostsim {

TerminalRegistry::TerminalRegistry(KeySource keys) : keySource_(std::move(keys)) {}

const Terminal& TerminalRegistry::SignIn(const std::string& id)
{
    // Creates an unknown terminal in batch 1; a known one keeps its batch.
    Terminal& t = terminals_[id];
    WorkingKeys k;
    // The PIN key is drawn first, which matters to a source that yields a fixed sequence.
    k.pinKey = keySource_();
    k.macKey = keySource_();
    t.keys = k;
    return t;
}

void TerminalRegistry::SignOff(const std::string& id)
{
    auto it = terminals_.find(id);
    if (it != terminals_.end()) it->second.keys.reset();
}

const Terminal* TerminalRegistry::Find(const std::string& id) const
{
    auto it = terminals_.find(id);
    return it == terminals_.end() ? nullptr : &it->second;
}

const WorkingKeys* TerminalRegistry::Keys(const std::string& id) const
{
    auto it = terminals_.find(id);
    if (it == terminals_.end() || !it->second.keys) return nullptr;
    return &*it->second.keys;
}

void TerminalRegistry::CloseBatch(const std::string& id, uint32_t settledBatch)
{
    constexpr uint32_t kMaxBatch = 999999;
    // Counts from the batch passed in, not the stored one: 45 gives 46.
    terminals_[id].batch = settledBatch >= kMaxBatch ? 1 : settledBatch + 1;
}

TerminalRegistry::KeySource RandomKeySource()
{
    return [] {
        static std::mutex mutex;
        static std::random_device device;
        // The device is shared by all copies of the source, so draws take turns.
        std::lock_guard<std::mutex> lock(mutex);
        Block b{};
        for (auto& byte : b) byte = static_cast<uint8_t>(device() & 0xFF);
        return b;
    };
}

}  // namespace ledro::hostsim
