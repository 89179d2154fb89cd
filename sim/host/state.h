// The --state file: terminals (batch, working keys), cards and journal kept
// between runs.  Plain text, written whole to a temporary file and renamed.
#pragma once

#include "sim/host/host.h"

#include <string>

namespace ledro::hostsim {

std::string SaveState(const Host& host);
// Replaces the host's terminals and ledger; false and a message when the
// text is not a state file.
bool LoadState(const std::string& text, Host& host, std::string* error);

// The state for people: terminals (batch, key check values, never keys),
// cards with their balances, and the journal.
std::string ShowState(const Host& host);

// Writes `text` to path via path.tmp (mode 0600: it holds working keys).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace ledro::hostsim
