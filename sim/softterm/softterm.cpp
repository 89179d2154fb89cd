// The soft terminal: a card terminal device library driven by files in
// $LEDRO_TERM_DIR (default: the current directory).
//
//   softterm.conf   script: card data, PIN, master key, injected failures,
//                   call logging (read on every call; missing = defaults)
//   softterm.state  what the device keeps: identity record, single values,
//                   working keys (rewritten atomically on every change)
//   softterm.calls  one line per call when call_log=1; never holds secrets
//
// Status values besides those injected with fail.<Function>=N:
//   0 success, 1 bad argument (null pointer, unknown mode, range outside
//   the record, text the store cannot hold), 2 state file unreadable,
//   malformed or not writable, 3 script value unusable (master_key not 16
//   hex characters, PIN or card number that cannot form a PIN block).
#include "device/device.h"

#include "sim/crypto/simcrypto.h"
#include "sim/termfiles/termfiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using ledro::sim::Block;
using ledro::termfiles::KeyValues;
using ledro::termfiles::ParseKeyValues;

constexpr int kOk = 0;
constexpr int kBadArgument = 1;
constexpr int kStateError = 2;
constexpr int kScriptError = 3;

constexpr size_t kRecordSize = ledro::termfiles::kRecordSize;  // device identity record
constexpr size_t kCardPrefixLen = 8;                           // card data bytes 0-7
constexpr size_t kCardNoLen = 10;                              // card data bytes 8-17
constexpr size_t kCardFaceLen = 8;                             // card data bytes 18-25
constexpr size_t kMaxCardSn = 32;      // longest serial number GetCardNo writes
constexpr size_t kPosIdLen = 8;        // terminal id store
constexpr size_t kPosSeqLen = 6;       // trace number store
constexpr size_t kBatIdLen = 6;        // batch number store
constexpr size_t kMaxLoggedText = 64;  // longest caller text quoted in the log

// A status with which a call ends early (bad argument, bad state...).
struct CallError {
    int status;
};

std::string TermDir()
{
    const char* dir = getenv("LEDRO_TERM_DIR");
    return (dir && *dir) ? dir : ".";
}

std::string TermFile(const char* name)
{
    return TermDir() + "/" + name;
}

// Whole file; nullopt-like false when it does not exist.  Any other
// failure to read is a state error.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) return false;
        throw CallError{kStateError};
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw CallError{kStateError};
    return true;
}

struct Config {
    KeyValues kv;

    std::string Get(const std::string& key, const std::string& def) const
    {
        auto it = kv.find(key);
        return it == kv.end() ? def : it->second;
    }

    bool Has(const std::string& key) const { return kv.count(key) != 0; }

    // Injected status for the function, 0 when none (a value of 0 or one
    // that is not a number injects nothing).
    int Fail(const std::string& function) const
    {
        auto it = kv.find("fail." + function);
        if (it == kv.end()) return 0;
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(it->second.c_str(), &end, 10);
        if (errno != 0 || end == it->second.c_str() || *end != '\0') return 0;
        return static_cast<int>(n);
    }

    // For the RW calls: fail.<Function>.read / .write before fail.<Function>.
    int FailRw(const std::string& function, char mode) const
    {
        int status = 0;
        if (mode == '2') status = Fail(function + ".read");
        if (mode == '1') status = Fail(function + ".write");
        return status ? status : Fail(function);
    }
};

Config LoadConfig()
{
    Config conf;
    std::string text;
    if (ReadWholeFile(TermFile("softterm.conf"), text)) conf.kv = ParseKeyValues(text);
    return conf;
}

Block KeyFromHex(const std::string& hex, int status)
{
    Block key{};
    if (hex.size() != 2 * key.size()) throw CallError{status};
    try {
        std::vector<uint8_t> bytes = ledro::sim::FromHex(hex);
        std::copy(bytes.begin(), bytes.end(), key.begin());
    } catch (const std::invalid_argument&) {
        throw CallError{status};
    }
    return key;
}

struct State {
    uint8_t record[kRecordSize] = {};
    std::string posId, posSeq, batId;
    Block pinKey{}, macKey{};
};

// The record a terminal without any state file holds: terminal id
// 12345678, trace 000001, batch 000001 and their check value, so a fresh
// terminal can sign in at once.
void SetTestRecord(State& st)
{
    const std::string record = ledro::termfiles::TestRecord();
    std::memcpy(st.record, record.data(), kRecordSize);
}

State LoadState()
{
    State st;
    std::string text;
    if (!ReadWholeFile(TermFile("softterm.state"), text)) {
        SetTestRecord(st);
        return st;
    }
    KeyValues kv = ParseKeyValues(text);
    if (auto it = kv.find("record"); it != kv.end()) {
        std::vector<uint8_t> bytes;
        try {
            bytes = ledro::sim::FromHex(it->second);
        } catch (const std::invalid_argument&) {
            throw CallError{kStateError};
        }
        if (bytes.size() != kRecordSize) throw CallError{kStateError};
        std::copy(bytes.begin(), bytes.end(), st.record);
    }
    if (auto it = kv.find("pos_id"); it != kv.end()) st.posId = it->second;
    if (auto it = kv.find("pos_seq"); it != kv.end()) st.posSeq = it->second;
    if (auto it = kv.find("bat_id"); it != kv.end()) st.batId = it->second;
    if (auto it = kv.find("pin_key"); it != kv.end())
        st.pinKey = KeyFromHex(it->second, kStateError);
    if (auto it = kv.find("mac_key"); it != kv.end())
        st.macKey = KeyFromHex(it->second, kStateError);
    return st;
}

// Temp file in the same directory, then rename: a reader sees the old or
// the new state, never half of one.
void SaveState(const State& st)
{
    std::string text = ledro::termfiles::FormatKeyValues({
        {"record", ledro::sim::ToHex(st.record, kRecordSize)},
        {"pos_id", st.posId},
        {"pos_seq", st.posSeq},
        {"bat_id", st.batId},
        {"pin_key", ledro::sim::ToHex(st.pinKey.data(), st.pinKey.size())},
        {"mac_key", ledro::sim::ToHex(st.macKey.data(), st.macKey.size())},
    });
    std::string path = TermFile("softterm.state");
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // 0600: the file holds the working keys.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        throw CallError{kStateError};
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw CallError{kStateError};
    }
}

// The working key as the device uses it: as stored, or decrypted under the
// master key when the script names one.
Block WorkingKey(const Config& conf, const Block& stored)
{
    if (!conf.Has("master_key")) return stored;
    Block master = KeyFromHex(conf.Get("master_key", ""), kScriptError);
    return ledro::sim::DesDecrypt(master, stored);
}

// Caller text for the log: at most kMaxLoggedText bytes, quoted, with
// anything but printable ASCII escaped so a line stays one line.
std::string Quote(const char* text)
{
    if (!text) return "null";
    std::string out = "\"";
    size_t len = strnlen(text, kMaxLoggedText);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out + "\"";
}

std::string ModeText(char mode)
{
    unsigned char c = static_cast<unsigned char>(mode);
    if (c > 0x20 && c < 0x7F) return std::string(1, mode);
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", c);
    return esc;
}

void AppendCallLog(const Config& conf, const std::string& line)
{
    if (conf.Get("call_log", "0") != "1") return;
    std::FILE* f = std::fopen(TermFile("softterm.calls").c_str(), "ab");
    if (!f) return;  // the log is a diagnostic; it never fails a call
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
}

// Runs one device call: loads the script, runs body(conf, details), logs
// "<name> <details> -> <status>" and returns the status.  No exception
// leaves the library.  One call at a time: a register may call the
// terminal from several threads, and every call reads, changes and rewrites
// the whole state.  A fork waits for the call in progress and both sides
// go on with a free lock, so a child of a busy register can use the
// terminal too.
pthread_mutex_t gCallMutex = PTHREAD_MUTEX_INITIALIZER;

void LockCalls()
{
    pthread_mutex_lock(&gCallMutex);
}
void UnlockCalls()
{
    pthread_mutex_unlock(&gCallMutex);
}

struct CallLock {
    CallLock() { LockCalls(); }
    ~CallLock() { UnlockCalls(); }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
};

const int gForkHandlers = pthread_atfork(LockCalls, UnlockCalls, UnlockCalls);

template <typename Body> int Run(const char* name, Body body)
{
    CallLock lock;
    Config conf;
    std::string details;
    int status;
    try {
        conf = LoadConfig();
        status = body(conf, details);
    } catch (const CallError& e) {
        status = e.status;
    } catch (...) {
        status = kStateError;
    }
    try {
        AppendCallLog(conf, std::string(name) + (details.empty() ? "" : " " + details) + " -> " +
                                std::to_string(status));
    } catch (...) {
    }
    return status;
}

// Copies a configured text into exactly width bytes: truncated, or padded
// with zero bytes when shorter.
void PutField(char* dest, const std::string& value, size_t width)
{
    std::memset(dest, 0, width);
    std::memcpy(dest, value.data(), std::min(value.size(), width));
}

// Mode '2' hands out the stored text (at most width characters and a zero
// byte); mode '1' stores the caller's text (at most width characters).
int ReadWriteValue(const char* name, char mode, unsigned char* buf, size_t width,
                   std::string State::*member)
{
    return Run(name, [&](const Config& conf, std::string& details) -> int {
        details = "mode=" + ModeText(mode);
        if (mode == '1' && buf) {
            char text[kMaxLoggedText + 1] = {};
            std::memcpy(text, buf, strnlen(reinterpret_cast<char*>(buf), width));
            details += " value=" + Quote(text);
        }
        if (int f = conf.FailRw(name, mode)) return f;
        if (!buf || (mode != '1' && mode != '2')) return kBadArgument;
        State st = LoadState();
        std::string& value = st.*member;
        if (mode == '2') {
            size_t n = std::min(value.size(), width);
            std::memcpy(buf, value.data(), n);
            buf[n] = 0;
            details += " value=" + Quote(std::string(value, 0, n).c_str());
            return kOk;
        }
        std::string given(reinterpret_cast<char*>(buf),
                          strnlen(reinterpret_cast<char*>(buf), width));
        if (given.find_first_of("\r\n") != std::string::npos) return kBadArgument;
        value = given;
        SaveState(st);
        return kOk;
    });
}

int StoreKey(const char* name, const char* key, Block State::*member)
{
    return Run(name, [&](const Config& conf, std::string&) -> int {
        if (int f = conf.Fail(name)) return f;
        if (!key) return kBadArgument;
        State st = LoadState();
        std::memcpy((st.*member).data(), key, (st.*member).size());
        SaveState(st);
        return kOk;
    });
}

}  // namespace

int DeviceInit()
{
    return Run("DeviceInit",
               [](const Config& conf, std::string&) { return conf.Fail("DeviceInit"); });
}

int DeviceExit()
{
    return Run("DeviceExit",
               [](const Config& conf, std::string&) { return conf.Fail("DeviceExit"); });
}

int GetCardNo(char* pCardSn)
{
    return Run("GetCardNo", [&](const Config& conf, std::string&) -> int {
        if (int f = conf.Fail("GetCardNo")) return f;
        if (!pCardSn) return kBadArgument;
        std::string sn = conf.Get("card_sn", "SN00000001").substr(0, kMaxCardSn);
        std::memcpy(pCardSn, sn.data(), sn.size());
        pCardSn[sn.size()] = 0;
        return kOk;
    });
}

int GetCard_CsnCarId(char* pCardData, char* pAmt)
{
    return Run("GetCard_CsnCarId", [&](const Config& conf, std::string& details) -> int {
        details = "shown=" + Quote(pAmt);
        if (int f = conf.Fail("GetCard_CsnCarId")) return f;
        if (!pCardData) return kBadArgument;
        PutField(pCardData, conf.Get("card_prefix", "00000000"), kCardPrefixLen);
        PutField(pCardData + kCardPrefixLen, conf.Get("card_no", "1000000001"), kCardNoLen);
        PutField(pCardData + kCardPrefixLen + kCardNoLen, conf.Get("card_face", "F0000001"),
                 kCardFaceLen);
        return kOk;
    });
}

int GetPin_MiWen(char* pPinBlock, char* pMode)
{
    return Run("GetPin_MiWen", [&](const Config& conf, std::string& details) -> int {
        details = "mode=" + Quote(pMode);
        if (int f = conf.Fail("GetPin_MiWen")) return f;
        if (!pPinBlock) return kBadArgument;
        Block clear;
        try {
            clear = ledro::sim::PinBlockFormat0(conf.Get("pin", "123456"),
                                                conf.Get("card_no", "1000000001"));
        } catch (const std::invalid_argument&) {
            return kScriptError;
        }
        State st = LoadState();
        Block enc = ledro::sim::DesEncrypt(WorkingKey(conf, st.pinKey), clear);
        std::memcpy(pPinBlock, enc.data(), enc.size());
        return kOk;
    });
}

int GetMac(int nLen, unsigned char* pData, unsigned char* pMac)
{
    return Run("GetMac", [&](const Config& conf, std::string& details) -> int {
        details = "len=" + std::to_string(nLen);
        if (int f = conf.Fail("GetMac")) return f;
        if (nLen < 0 || !pMac || (nLen > 0 && !pData)) return kBadArgument;
        State st = LoadState();
        Block mac =
            ledro::sim::Mac9797Alg1(WorkingKey(conf, st.macKey), pData, static_cast<size_t>(nLen));
        std::memcpy(pMac, mac.data(), 4);
        return kOk;
    });
}

int DownLoadWorkkey(char* pPinKey)
{
    return StoreKey("DownLoadWorkkey", pPinKey, &State::pinKey);
}

int DownLoadMackey(char* pMacKey)
{
    return StoreKey("DownLoadMackey", pMacKey, &State::macKey);
}

int Handle_RWPosID(char cMode, unsigned char* pPosID)
{
    return ReadWriteValue("Handle_RWPosID", cMode, pPosID, kPosIdLen, &State::posId);
}

int Handle_RWPosSeq(char cMode, unsigned char* pPosSeq)
{
    return ReadWriteValue("Handle_RWPosSeq", cMode, pPosSeq, kPosSeqLen, &State::posSeq);
}

int Handle_RWBatID(char cMode, unsigned char* pBatID)
{
    return ReadWriteValue("Handle_RWBatID", cMode, pBatID, kBatIdLen, &State::batId);
}

int Handle_RWDevice(char cMode, int nOffset, int nLen, unsigned char* pBuf)
{
    return Run("Handle_RWDevice", [&](const Config& conf, std::string& details) -> int {
        details = "mode=" + ModeText(cMode) + " off=" + std::to_string(nOffset) +
                  " len=" + std::to_string(nLen);
        if (int f = conf.FailRw("Handle_RWDevice", cMode)) return f;
        if (!pBuf || (cMode != '1' && cMode != '2')) return kBadArgument;
        if (nOffset < 0 || nLen < 0 || static_cast<size_t>(nOffset) > kRecordSize ||
            static_cast<size_t>(nLen) > kRecordSize - static_cast<size_t>(nOffset))
            return kBadArgument;
        State st = LoadState();
        if (cMode == '2') {
            std::memcpy(pBuf, st.record + nOffset, static_cast<size_t>(nLen));
            return kOk;
        }
        std::memcpy(st.record + nOffset, pBuf, static_cast<size_t>(nLen));
        SaveState(st);
        return kOk;
    });
}
