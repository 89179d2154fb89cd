/*
 * Reads the host simulator's state into HostBooks and answers questions about it. QueryHostBooks
 * fetches the text over a loopback connection and hands it to ParseHostBooks, which works line by
 * line, the first word choosing the record type. The result is a snapshot: later bookings show
 * only after another query.
 */
#include "tests/support/host_books.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "tests/support/fs.h"

namespace ledro::test {

int HostBooks::standing(const std::string& terminal, const std::string& trace, char kind) const
{
    int n = 0;
    // Only a reversal takes an entry out of the count; a purchase that was voided or refunded
    // still counts.
    for (const auto& e : journal)
        if (e.kind == kind && e.terminal == terminal && e.trace == trace && !e.reversed) ++n;
    return n;
}

long long HostBooks::publicBalance(const std::string& card) const
{
    auto it = cards.find(card);
    if (it == cards.end()) throw std::runtime_error("host has no card " + card);
    return it->second.publicBalance;
}

HostBooks ParseHostBooks(const std::string& stateText)
{
    std::istringstream in(stateText);
    std::string line;
    if (!std::getline(in, line) || line != "ledro-hostsim-state 1")
        throw std::runtime_error("not a host state text: " + line.substr(0, 40));
    HostBooks books;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag;
        // Blank lines are skipped. A line with an unknown tag matches no branch and is passed over
        // with ok still true.
        if (!(w >> tag)) continue;
        bool ok = true;
        if (tag == "next_ref") {
            continue;
        } else if (tag == "terminal") {
            std::string id;
            HostTerminal t;
            ok = static_cast<bool>(w >> id >> t.batch >> t.pinKey >> t.macKey);
            // Fields are split at white space, so an empty key is written as "-" to hold its
            // place.
            if (t.pinKey == "-") t.pinKey.clear();
            if (t.macKey == "-") t.macKey.clear();
            // Ids are hex in the state text and decoded here, so lookups use the plain terminal
            // id.
            books.terminals[Unhex(id)] = t;
        } else if (tag == "card") {
            std::string number, pin, face;
            long long pubLimit = 0;
            HostCard c;
            // pin, face and pubLimit are read only to reach the fields after them.
            ok = static_cast<bool>(w >> number >> pin >> face >> c.publicBalance >> pubLimit >>
                                   c.voucherBalance);
            books.cards[number] = c;
        } else if (tag == "entry") {
            HostEntry e;
            std::string term;
            int account = 0;
            // The flags are bools, for which >> accepts just 0 or 1; another number fails the
            // line.
            ok = static_cast<bool>(w >> e.kind >> term >> e.trace >> e.batch >> e.card >>
                                   e.reference >> e.amount >> account >> e.reversed >> e.voided >>
                                   e.refunded >> e.settled >> e.original);
            e.terminal = Unhex(term);
            books.journal.push_back(e);
        }
        if (!ok) throw std::runtime_error("bad host state line: " + line);
    }
    return books;
}

HostBooks QueryHostBooks(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Two length bytes, high byte first, then the 6 characters they count: 8 bytes in all, with no
    // closing NUL.
    static const char kQuery[] = {0, 6, 'S', 'T', 'A', 'T', 'E', '?'};
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the test.
    ok = ok && send(fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kQuery);
    char buf[65536];
    while (ok) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The reply's length is not read from the data; the text ends when the host closes the
        // connection.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Checked after close, so the socket is released on failure too.
    if (!ok) throw std::runtime_error("cannot ask the host on port " + std::to_string(port));
    return ParseHostBooks(text);
}

}  // namespace ledro::test
