// The card host simulator's books as it holds them while it runs: asked for
// over its own port (the "STATE?" query) and read from the state text, so a
// test can compare a register's result with what the host booked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ledro::test {

struct HostTerminal {
    long batch = 0;      // open batch (handed out at the next sign-in)
    std::string pinKey;  // clear working keys, upper-case hex; "" when signed off
    std::string macKey;
};

struct HostCard {
    long long publicBalance = 0;
    long long voucherBalance = 0;
};

struct HostEntry {
    char kind = 'P';       // P purchase, V void, R refund
    std::string terminal;  // terminal id as text
    std::string trace;
    std::string batch;
    std::string card;
    std::string reference;
    long long amount = 0;
    bool reversed = false;
    bool voided = false;
    long long refunded = 0;
    bool settled = false;
    long original = -1;  // voids and refunds: index of the purchase
};

struct HostBooks {
    std::map<std::string, HostTerminal> terminals;  // by terminal id text
    std::map<std::string, HostCard> cards;          // by card number
    std::vector<HostEntry> journal;

    // Entries of `kind` the terminal booked under its trace number `trace`
    // and that no reversal undid.
    int standing(const std::string& terminal, const std::string& trace, char kind) const;
    long long publicBalance(const std::string& card) const;
};

// Parses a state text (the --state file's format); throws on a bad line.
HostBooks ParseHostBooks(const std::string& stateText);

// Asks the simulator on 127.0.0.1:port for its books; throws when it
// cannot be reached or the answer is not a state text.
HostBooks QueryHostBooks(int port);

}  // namespace ledro::test
