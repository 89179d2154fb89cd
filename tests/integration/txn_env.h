// What the transaction integration tests share: a fresh working directory
// holding the soft terminal's files, the profile file and the day's log,
// the library loaded beside the soft terminal, and readers for the call log,
// the device record and the logged request dumps.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"

namespace ledro::test::txn {

// Clear working keys stored in the soft terminal for every test.
inline const std::string& PinKey()
{
    static const std::string k = Unhex("0123456789ABCDEF");
    return k;
}
inline const std::string& MacKey()
{
    static const std::string k = Unhex("13579BDF02468ACE");
    return k;
}

// Defaults of the soft terminal's script.
inline constexpr const char* kCardNo = "1000000001";
inline constexpr const char* kPin = "123456";

// Device record fields of a fresh environment.
inline constexpr const char* kPosId = "12345678";
inline constexpr const char* kSeq = "000123";
inline constexpr const char* kBatch = "000045";

// ledro-hostsim's state file for a host that knows this terminal (batch 45,
// the working keys above) and the card kCardNo with the card line's amounts.
inline std::string HostState(const char* cardAmounts = "10000000 20000000 1000000 2000000")
{
    return "ledro-hostsim-state 1\nnext_ref 800000000001\nterminal " + Hex(kPosId) + " 45 " +
           Hex(PinKey()) + " " + Hex(MacKey()) + "\ncard 1000000001 123456 " + Hex("0F0000001") +
           " " + cardAmounts + "\n";
}

// A byte filled into caller buffers to show which bytes an operation wrote.
inline constexpr char kMarker = '\x5A';

class TxnEnv {
  public:
    TxnEnv()
        : termDir_("LEDRO_TERM_DIR", dir_.path()), logDir_("LOG_FILE_PATH", dir_.path()),
          term_(dir_.path())
    {
        term_.set("call_log", "1");
        term_.setRecord(kPosId, kSeq, kBatch);
        term_.setKeys(PinKey(), MacKey());
        ini.svrPort = refused_.port();
        ini.write();
    }

    SoftTerm& term() { return term_; }
    // The port of the fresh profile: held for the environment's life with
    // nothing listening, so a connection to it is refused.
    int refusedPort() const { return refused_.port(); }
    const std::string& dir() const { return dir_.path(); }

    LoadedLedro& ledro()
    {
        if (!ledro_) ledro_ = std::make_unique<LoadedLedro>();
        return *ledro_;
    }

    // Points the profile file at a host (or writes the profile again after a
    // change of ini).
    void useHost(const ScriptedHost& host)
    {
        ini.svrPort = host.port();
        ini.write();
    }
    void writeIni() { ini.write(); }

    // One entry call with a marker-filled result buffer of dest.size() bytes.
    int run(long op, std::string* dest, long amt = 0, const char* src = nullptr)
    {
        return ledro().handle(op, dest->data(), amt, src);
    }

    std::vector<std::string> calls() const { return term_.calls(); }
    // Call-log lines that start with prefix.
    int countCalls(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& line : term_.calls())
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Index of the first call-log line starting with prefix, or -1.
    int callIndex(const std::string& prefix) const
    {
        auto lines = term_.calls();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }

    std::string log() const { return DayLogs(dir_.path()); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string profile() const { return ReadFile(dir_.file("Ledro.ini")); }

    // Device record fields as stored now.
    std::string recordSeq() const { return term_.record().substr(8, 6); }
    std::string recordBatch() const { return term_.record().substr(14, 6); }

    LedroIni ini;

  private:
    RefusedPort refused_;
    TempDir dir_;
    ScopedEnv termDir_;
    ScopedEnv logDir_;
    SoftTerm term_;
    std::unique_ptr<LoadedLedro> ledro_;
};

// A result buffer of n marker bytes.
inline std::string MarkedBuffer(size_t n = 64)
{
    return std::string(n, kMarker);
}

// What is expected in a marker-filled buffer after an operation wrote
// `written` at its start.
inline std::string Marked(const std::string& written, size_t n = 64)
{
    return written + std::string(n - written.size(), kMarker);
}

// The MAC text a request carries: the 4 MAC bytes over the message from
// byte 11 on, as 8 upper-case hex characters.
inline std::string MacText(const std::string& message)
{
    return Hex(SoftTerm::Mac(MacKey(), message.substr(11)));
}

// Request dumps written to the log by the exchange, as bytes, in order.
// Each dump line is "NNNN:" followed by 50 columns of hex pairs.
inline std::vector<std::string> LoggedDumps(const std::string& log)
{
    static const std::regex kHeader(R"(\]len=(\d+)$)");
    static const std::regex kLine(R"(^(\d{4}):(.{1,50}))");
    std::vector<std::string> dumps;
    std::istringstream in(log);
    std::string line;
    std::string* current = nullptr;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kHeader)) {
            dumps.emplace_back();
            current = &dumps.back();
        } else if (current && std::regex_search(line, m, kLine)) {
            std::istringstream hex(m[2].str());
            std::string pair;
            while (hex >> pair)
                if (pair.size() == 2)
                    current->push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
        }
    }
    return dumps;
}

}  // namespace ledro::test::txn
