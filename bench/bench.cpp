// ledro-bench: times operations of libLedroDll.so against the floor of the
// work each one must do.
//
// The library and the soft terminal are loaded as a cash register loads
// them (device library first, RTLD_GLOBAL; then the library; Ledro_Handle
// by its mangled name) and talk to a fast canned host on 127.0.0.1, forked
// from this program.  For every operation three variants are timed, call by
// call, interleaved in rounds so that drift hits all of them alike:
//
//   library  Ledro_Handle(code, dest, amt, "")
//   compared (with --compare PATH) another build of the library, loaded
//            beside the first and called the same way: two builds timed
//            call by call in one run, so that drift cannot favour either
//   floor a  the bare exchange: socket, two time-out options, connect, two
//            sends, two receives, close, with the library's byte counts
//   floor b  floor a plus the file work every operation must do: the same
//            log records written with the library's own record writers
//            (JxLog, JxDebugString) into a log of the floor's own, one
//            scan of Ledro.ini for the eight settings done bare (open,
//            regular-file check, read, close), and the soft terminal's
//            device calls of the operation (called directly)
//   device   the soft terminal's device calls of the operation alone: the
//            library's own cost is library - device
//   bridged  (with --bridged) the same call through the bridge client
//            (ledro_c.h's ledro_handle, as a 64-bit register makes it):
//            forwarded to a ledro-bridge child that runs the library, so
//            bridged/library is what the bridge adds
//
// What an operation writes and which device calls it makes is read from
// the library itself before timing: one call with the terminal's call log
// on, and the records it appended to the day's log file.
//
// Client and host run on one CPU: cross-CPU wake-ups on these machines
// cost more than the whole exchange.
//
// Modes for the counting scripts (bench/count.sh): --mode lib|a|b|device
// --op NAME --calls N runs N calls of one variant after the set-up and
// prints nothing but a summary line; --host-port uses an external host.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/fast_host.h"
#include "ledro_internals.h"
#include "ledro/version.h"
#include "ledro_c.h"
#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/softterm.h"

namespace {

using ledro::bench::Bytes;

// ------------------------------------------------------------------------
// Settings of one run
// ------------------------------------------------------------------------

struct Options {
    std::string libPath = LEDRO_BENCH_LIB;
    std::string softTermPath = LEDRO_BENCH_SOFTTERM;
    std::string comparePath;  // another libLedroDll.so timed beside the first
    bool bridged = false;     // time the calls through ledro-bridge too
    std::string dirBase;      // where the work directory is made
    double seconds = 45.0;    // timed part of a default run
    int perRound = 20;        // calls of each variant per operation per round
    int rounds = 0;           // fixed number of rounds instead of seconds
    int cpu = -1;             // CPU for client and host (-1: first allowed)
    int hostPort = 0;         // external host instead of the forked one
    std::string mode;         // "", lib, a, b, device
    std::string opName;       // for --mode
    int calls = 0;            // for --mode
    std::vector<std::string> ops = {"purchase", "balance", "signoff"};
    bool keep = false;
    bool journal = false;  // the write-ahead journal on ([RECOVERY] Journal=)
    int filler = 0;        // empty files made in the work folder first (--files N)
};

[[noreturn]] void Die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "ledro-bench: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::exit(1);
}

// The usage text: on standard output for --help (exit 0), otherwise on
// standard error for a mistake (exit 2).
[[noreturn]] void Usage(bool asked = false)
{
    std::fprintf(
        asked ? stdout : stderr,
        "usage: ledro-bench [--seconds S | --rounds R] [--per-round K] [--cpu N]\n"
        "                   [--ops purchase,balance,signoff] [--dir BASE] [--keep]\n"
        "                   [--lib PATH] [--softterm PATH] [--host-port P]\n"
        "                   [--compare OTHER-libLedroDll.so] [--bridged] [--journal] [--files N]\n"
        "       ledro-bench --mode lib|a|b|device --op NAME --calls N [--host-port P]\n"
        "       ledro-bench --version\n");
    std::exit(asked ? 0 : 2);
}

std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--seconds")
            o.seconds = std::atof(next().c_str());
        else if (a == "--rounds")
            o.rounds = std::atoi(next().c_str());
        else if (a == "--per-round")
            o.perRound = std::atoi(next().c_str());
        else if (a == "--cpu")
            o.cpu = std::atoi(next().c_str());
        else if (a == "--ops")
            o.ops = Split(next(), ',');
        else if (a == "--dir")
            o.dirBase = next();
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--journal")
            o.journal = true;
        else if (a == "--files")
            o.filler = std::stoi(next());
        else if (a == "--lib")
            o.libPath = next();
        else if (a == "--softterm")
            o.softTermPath = next();
        else if (a == "--compare")
            o.comparePath = next();
        else if (a == "--bridged")
            o.bridged = true;
        else if (a == "--host-port")
            o.hostPort = std::atoi(next().c_str());
        else if (a == "--mode")
            o.mode = next();
        else if (a == "--op")
            o.opName = next();
        else if (a == "--calls")
            o.calls = std::atoi(next().c_str());
        else if (a == "--help")
            Usage(true);
        else
            Usage();
    }
    if (o.perRound < 1) Usage();
    // The work directory becomes the current one before the libraries are
    // loaded: relative paths are taken from where the bench was started.
    for (std::string* path : {&o.libPath, &o.softTermPath, &o.comparePath}) {
        if (path->empty()) continue;
        char real[PATH_MAX];
        if (realpath(path->c_str(), real) != nullptr) *path = real;
    }
    if (!o.mode.empty()) {
        if (o.mode != "lib" && o.mode != "a" && o.mode != "b" && o.mode != "device") Usage();
        if (o.opName.empty() || o.calls < 0) Usage();
        o.ops = {o.opName};
    }
    return o;
}

// ------------------------------------------------------------------------
// Operations
// ------------------------------------------------------------------------

struct Operation {
    const char* name;
    long code;
    long amt;
    int requestLen;  // what the library sends (checked against its dump)
};

const Operation kOperations[] = {
    {"purchase", 71105, 1234, ledro::bench::kPurchaseRequestLen},
    {"balance", 71025, 0, ledro::bench::kBalanceRequestLen},
    {"signoff", 6225, 0, ledro::bench::kSignOffRequestLen},
};

const Operation& FindOperation(const std::string& name)
{
    for (const Operation& op : kOperations)
        if (name == op.name) return op;
    Die("unknown operation %s (purchase, balance, signoff)", name.c_str());
}

// ------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) Die("cannot write %s", path.c_str());
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

const char kMacKeyHex[] = "0123456789ABCDEF";
const char kPinKeyHex[] = "FEDCBA9876543210";

// The profile: the bench host, 3 s, no refund by original transaction.
ledro::test::LedroIni Ini(int port)
{
    ledro::test::LedroIni ini;
    ini.svrPort = port;
    ini.timeOut = 3;
    ini.posId = ledro::bench::kPosId;
    ini.mchntId = ledro::bench::kMchntId;
    ini.grTuihuo = 0;
    return ini;
}

// ------------------------------------------------------------------------
// The libraries
// ------------------------------------------------------------------------

using HandleFn = int (*)(long, char*, long, char*);

struct Device {
    int (*DeviceInit)();
    int (*DeviceExit)();
    int (*GetCard_CsnCarId)(char*, char*);
    int (*GetPin_MiWen)(char*, char*);
    int (*GetMac)(int, unsigned char*, unsigned char*);
    int (*GetCardNo)(char*);
    int (*Handle_RWDevice)(char, int, int, unsigned char*);
};

// The library's record writers: floor b writes its records with them, so
// they are the library's lines and dumps byte for byte.
struct LogWriters {
    decltype(&::JxLog) line = nullptr;
    decltype(&::JxDebugString) dump = nullptr;
};

struct Libraries {
    std::unique_ptr<ledro::test::LoadedLedro> loaded;  // as the test kit loads them
    HandleFn handle = nullptr;                         // resolved once: no lookup per call
    Device dev{};
    LogWriters log{};
    // --compare: the other build, its own copy (each build loaded local, so
    // each one's calls of its exported functions stay inside it).
    std::unique_ptr<ledro::test::LoadedLedro> other;
    HandleFn otherHandle = nullptr;
};

Libraries Load(const Options& o)
{
    Libraries l;
    try {
        l.loaded = std::make_unique<ledro::test::LoadedLedro>(o.softTermPath, o.libPath);
        const ledro::test::LoadedLedro& lib = *l.loaded;
        l.handle = lib.fn<int(long, char*, long, char*)>("_Z12Ledro_HandlelPclS_");
        l.log.line = lib.fn<decltype(::JxLog)>("_Z5JxLogPciPKciS1_z");
        l.log.dump = lib.fn<decltype(::JxDebugString)>("_Z13JxDebugStringPciPKciS1_i");
        l.dev.DeviceInit = lib.deviceFn<int()>("_Z10DeviceInitv");
        l.dev.DeviceExit = lib.deviceFn<int()>("_Z10DeviceExitv");
        l.dev.GetCard_CsnCarId = lib.deviceFn<int(char*, char*)>("_Z16GetCard_CsnCarIdPcS_");
        l.dev.GetPin_MiWen = lib.deviceFn<int(char*, char*)>("_Z12GetPin_MiWenPcS_");
        l.dev.GetMac = lib.deviceFn<int(int, unsigned char*, unsigned char*)>("_Z6GetMaciPhS_");
        l.dev.GetCardNo = lib.deviceFn<int(char*)>("_Z9GetCardNoPc");
        l.dev.Handle_RWDevice =
            lib.deviceFn<int(char, int, int, unsigned char*)>("_Z15Handle_RWDeviceciiPh");
        if (!o.comparePath.empty()) {
            l.other = std::make_unique<ledro::test::LoadedLedro>(o.softTermPath, o.comparePath);
            l.otherHandle = l.other->fn<int(long, char*, long, char*)>("_Z12Ledro_HandlelPclS_");
        }
    } catch (const std::exception& e) {
        Die("%s", e.what());
    }
    return l;
}

// ------------------------------------------------------------------------
// The mandated work of one operation, as the library does it
// ------------------------------------------------------------------------

struct DeviceCall {
    enum Kind { Init, Exit, RecordRead, RecordWrite, CardRead, PinEntry, Mac, CardSn } kind;
    int len = 0;        // GetMac
    std::string shown;  // GetCard_CsnCarId
};

struct LogRecord {
    bool dump = false;
    std::string text;  // as the library wrote it
    std::string unit;  // the writer's unit and source line
    int line = 0;
    std::string message;  // lines: the text after the fields
    int dumpLen = 0;      // dumps: bytes dumped
};

struct Plan {
    std::vector<LogRecord> records;
    std::vector<DeviceCall> calls;
    int requestLen = 0;
    Bytes request;  // the request as dumped (masked bytes as logged)
};

// The bytes of a dump record: the hex columns of its dump lines.
Bytes DumpedBytes(const std::string& text)
{
    Bytes out;
    for (const std::string& line : Split(text, '\n')) {
        if (line.size() < 77 || line[4] != ':' || line[72] != ':') continue;
        for (int j = 0; j < 16; ++j) {
            size_t at = 5 + 3 * static_cast<size_t>(j) + (j >= 8 ? 1 : 0);
            if (line[at] == ' ') break;
            out.push_back(static_cast<uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
        }
    }
    return out;
}

// "GetMac len=71 -> 0" and the like, from the terminal's call log.
std::vector<DeviceCall> ParseCalls(const std::string& text)
{
    std::vector<DeviceCall> calls;
    for (const std::string& line : Split(text, '\n')) {
        DeviceCall c{};
        std::string name = line.substr(0, line.find(' '));
        if (name == "DeviceInit")
            c.kind = DeviceCall::Init;
        else if (name == "DeviceExit")
            c.kind = DeviceCall::Exit;
        else if (name == "GetCard_CsnCarId") {
            c.kind = DeviceCall::CardRead;
            size_t q = line.find("shown=\"");
            if (q != std::string::npos) {
                size_t e = line.find('"', q + 7);
                c.shown = line.substr(q + 7, e - (q + 7));
            }
        } else if (name == "GetPin_MiWen")
            c.kind = DeviceCall::PinEntry;
        else if (name == "GetCardNo")
            c.kind = DeviceCall::CardSn;
        else if (name == "GetMac") {
            c.kind = DeviceCall::Mac;
            c.len = std::atoi(line.c_str() + line.find("len=") + 4);
        } else if (name == "Handle_RWDevice") {
            c.kind = line.find("mode=2") != std::string::npos ? DeviceCall::RecordRead
                                                              : DeviceCall::RecordWrite;
        } else {
            Die("device call the floor does not replay: %s", line.c_str());
        }
        calls.push_back(c);
    }
    return calls;
}

// The first n "[field]"s of a record's first line, and what follows them.
std::vector<std::string> Fields(const std::string& line, size_t n, std::string* rest)
{
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < n && at < line.size() && line[at] == '[') {
        size_t close = line.find(']', at);
        if (close == std::string::npos) break;
        fields.push_back(line.substr(at + 1, close - at - 1));
        at = close + 1;
    }
    if (fields.size() != n) Die("log record without its fields: %s", line.c_str());
    *rest = line.substr(at);
    return fields;
}

// Records appended to the log: a line "[time][ticks][unit][line]msg", or a
// dump "[time][unit][line]len=N", separator, dump lines, separator.
std::vector<LogRecord> ParseRecords(const std::string& text)
{
    std::vector<LogRecord> records;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size() - 1;
        std::string line = text.substr(pos, end + 1 - pos);
        if (!line.empty() && line[0] == '[') {
            LogRecord r;
            std::string rest;
            r.dump = line.find("]len=") != std::string::npos;
            std::vector<std::string> f = Fields(line, r.dump ? 3 : 4, &rest);
            r.unit = f[f.size() - 2];
            r.line = std::atoi(f.back().c_str());
            if (r.dump)
                r.dumpLen = std::atoi(rest.c_str() + 4);  // after "len="
            else
                r.message = rest.substr(0, rest.size() - 1);  // without the line feed
            records.push_back(r);
        }
        if (records.empty()) Die("log does not start with a record");
        records.back().text += line;
        pos = end + 1;
    }
    return records;
}

std::string TodayLogFile(const std::string& logDir)
{
    DIR* d = opendir(logDir.c_str());
    if (!d) Die("no log directory %s", logDir.c_str());
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("LedroDll.log.", 0) == 0 && n > found) found = n;
    }
    closedir(d);
    return found.empty() ? "" : logDir + "/" + found;
}

// ------------------------------------------------------------------------
// Bare floors
// ------------------------------------------------------------------------

struct Floor {
    sockaddr_in host{};
    int timeOut = 3;
    const uint8_t* request = nullptr;  // the operation's request bytes
    uint8_t answer[513] = {};
    char logBase[32] = "LedroFloor.log.";  // the floor's own log, next to the library's
    const LogWriters* log = nullptr;
    const Device* dev = nullptr;
};

// (a) The exchange, nothing else.
bool BareExchange(Floor& f, const Plan& p)
{
    int requestLen = p.requestLen;
    f.request = p.request.data();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    timeval tv{};
    tv.tv_sec = f.timeOut;
    bool ok = setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
              connect(s, reinterpret_cast<sockaddr*>(&f.host), sizeof f.host) == 0;
    if (ok) {
        uint8_t len[2] = {static_cast<uint8_t>(requestLen / 256),
                          static_cast<uint8_t>(requestLen % 256)};
        char lenText[5] = {};
        ok = send(s, len, 2, MSG_NOSIGNAL) == 2 &&
             send(s, f.request, static_cast<size_t>(requestLen), MSG_NOSIGNAL) == requestLen &&
             recv(s, lenText, 4, 0) == 4 && recv(s, f.answer, 512, 0) == std::atoi(lenText);
    }
    close(s);
    return ok;
}

// A record of the plan written again, by the library's own writer, into
// the floor's log: the same unit, source line and text; a dump of the same
// request bytes.
void WriteRecord(Floor& f, const LogRecord& r)
{
    int rc = r.dump ? f.log->dump(f.logBase, 2, r.unit.c_str(), r.line,
                                  reinterpret_cast<const char*>(f.request), r.dumpLen)
                    : f.log->line(f.logBase, 2, r.unit.c_str(), r.line, "%s", r.message.c_str());
    if (rc != 0) Die("the floor's log record failed: %d", rc);
}

// The settings read: open ./Ledro.ini, check that it is a regular file,
// scan it line by line for the eight entries in their sections, close.
// The file is small: one read brings it whole.
bool BareSettings()
{
    static const char* const kReads[8][2] = {{"NETWORK", "SvrAddr"},      {"NETWORK", "SvrPort"},
                                             {"NETWORK", "TimeOut"},      {"LEDRO", "PosId"},
                                             {"LEDRO", "MchntId"},        {"LEDRO", "BatSeq"},
                                             {"CONFIG", "AutoCheckTime"}, {"CONFIG", "GRTuiHuo"}};
    int fd = open("./Ledro.ini", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    static char values[8][256];
    bool got[8] = {};
    const char* section = "";
    size_t sectionLen = 0;
    int found = 0;
    for (char* line = buf; *line != '\0' && found < 8;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (line[0] == '[') {
            section = line + 1;
            sectionLen = std::strlen(section);
        } else {
            for (int i = 0; i < 8; ++i) {
                const char* s = kReads[i][0];
                const char* e = kReads[i][1];
                size_t sLen = std::strlen(s), eLen = std::strlen(e);
                if (!got[i] && sectionLen >= sLen && std::strncmp(section, s, sLen) == 0 &&
                    std::strncmp(line, e, eLen) == 0 && line[eLen] == '=') {
                    std::snprintf(values[i], sizeof values[i], "%s", line + eLen + 1);
                    got[i] = true;
                    ++found;
                    break;
                }
            }
        }
        if (!end) break;
        line = end + 1;
    }
    return found == 8;
}

bool BareDeviceCall(const Device& d, const DeviceCall& c)
{
    switch (c.kind) {
    case DeviceCall::Init: return d.DeviceInit() == 0;
    case DeviceCall::Exit: return d.DeviceExit() == 0;
    case DeviceCall::RecordRead:
    case DeviceCall::RecordWrite: {
        // The read record is written back as it was: the same device work.
        static unsigned char record[29];
        char mode = c.kind == DeviceCall::RecordRead ? '2' : '1';
        return d.Handle_RWDevice(mode, 0, 28, record) == 0;
    }
    case DeviceCall::CardRead: {
        char card[27] = {};
        char shown[16] = {};
        std::snprintf(shown, sizeof shown, "%s", c.shown.c_str());
        return d.GetCard_CsnCarId(card, shown) == 0;
    }
    case DeviceCall::PinEntry: {
        char pin[9] = {};
        char mode[] = "1";
        return d.GetPin_MiWen(pin, mode) == 0;
    }
    case DeviceCall::Mac: {
        unsigned char data[512] = {};
        unsigned char mac[5] = {};
        return d.GetMac(c.len, data, mac) == 0;
    }
    case DeviceCall::CardSn: {
        char sn[64] = {};
        return d.GetCardNo(sn) == 0;
    }
    }
    return false;
}

bool DeviceWork(const Floor& f, const Plan& p)
{
    bool ok = true;
    for (const DeviceCall& c : p.calls) ok = BareDeviceCall(*f.dev, c) && ok;
    return ok;
}

// (b) The exchange and the mandated file and device work, in the order the
// library does it: banner, device open, settings, the operation's lines and
// device steps, the exchange with its dump, device close.
bool BareOperation(Floor& f, const Plan& p)
{
    bool ok = true;
    size_t nextRecord = 0;
    if (!p.records.empty() && !p.records[0].dump) WriteRecord(f, p.records[nextRecord++]);
    size_t nCalls = p.calls.size();
    bool initFirst = nCalls > 0 && p.calls[0].kind == DeviceCall::Init;
    bool exitLast = nCalls > 0 && p.calls[nCalls - 1].kind == DeviceCall::Exit;
    if (initFirst) ok = BareDeviceCall(*f.dev, p.calls[0]) && ok;
    ok = BareSettings() && ok;
    for (size_t i = initFirst ? 1 : 0; i < (exitLast ? nCalls - 1 : nCalls); ++i)
        ok = BareDeviceCall(*f.dev, p.calls[i]) && ok;
    for (; nextRecord < p.records.size(); ++nextRecord) {
        const LogRecord& r = p.records[nextRecord];
        if (r.dump) {
            ok = BareExchange(f, p) && ok;
        }
        WriteRecord(f, r);
    }
    if (exitLast) ok = BareDeviceCall(*f.dev, p.calls[nCalls - 1]) && ok;
    return ok;
}

// ------------------------------------------------------------------------
// Set-up
// ------------------------------------------------------------------------

struct Bench {
    Options opt;
    std::string dir;
    std::string logDir;
    int port = 0;
    pid_t hostPid = -1;
    int cpu = -1;
    Libraries libs;
    Floor floor;
    std::vector<const Operation*> ops;
    std::vector<Plan> plans;
};

// The last CPU this process may use (CPU 0 usually takes more interrupts).
int PickCpu(int wanted)
{
    if (wanted >= 0) return wanted;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

void PinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) Die("cannot pin to CPU %d", cpu);
}

std::string DefaultDirBase()
{
    struct statfs fs;
    if (access("/dev/shm", W_OK) == 0 && statfs("/dev/shm", &fs) == 0) return "/dev/shm";
    return "/tmp";
}

std::string FsType(const std::string& path)
{
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return "?";
    if (fs.f_type == 0x01021994) return "tmpfs";
    if (fs.f_type == 0xEF53) return "ext4";
    char buf[32];
    std::snprintf(buf, sizeof buf, "fs 0x%lx", static_cast<unsigned long>(fs.f_type));
    return buf;
}

void StartHost(Bench& b)
{
    if (b.opt.hostPort > 0) {
        b.port = b.opt.hostPort;
        return;
    }
    ledro::sim::Block key{};
    std::vector<uint8_t> k = ledro::sim::FromHex(kMacKeyHex);
    std::copy(k.begin(), k.end(), key.begin());
    ledro::bench::CannedAnswers answers = ledro::bench::BuildAnswers(key);
    int fd = ledro::bench::ListenLoopback(0, &b.port);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) Die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a bench that died
        ledro::bench::ServeForever(fd, answers);
    }
    close(fd);
    b.hostPid = pid;
}

void StopHost(Bench& b)
{
    if (b.hostPid > 0) {
        kill(b.hostPid, SIGTERM);
        waitpid(b.hostPid, nullptr, 0);
        b.hostPid = -1;
    }
}

void SetUp(Bench& b)
{
    for (const std::string& name : b.opt.ops) b.ops.push_back(&FindOperation(name));

    std::string base = b.opt.dirBase.empty() ? DefaultDirBase() : b.opt.dirBase;
    std::string tmpl = base + "/ledro-bench.XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) Die("mkdtemp %s: %s", tmpl.c_str(), std::strerror(errno));
    b.dir = path.data();
    b.logDir = b.dir + "/log";
    if (mkdir(b.logDir.c_str(), 0755) != 0) Die("mkdir %s", b.logDir.c_str());

    b.cpu = PickCpu(b.opt.cpu);
    if (b.opt.mode.empty()) PinTo(b.cpu);  // the forked host inherits it
    StartHost(b);

    Ini(b.port).write(b.dir + "/Ledro.ini");
    if (b.opt.journal) {
        std::ofstream ini(b.dir + "/Ledro.ini", std::ios::app);
        ini << "[RECOVERY]\nJournal=ledro.journal\n";
    }
    WriteText(b.dir + "/softterm.conf", "");
    // A crowded folder: the library's cost must not grow with it.
    for (int i = 0; i < b.opt.filler; ++i) WriteText(b.dir + "/filler." + std::to_string(i), "");
    ledro::test::SoftTerm(b.dir).replaceState(
        {{"record", ledro::test::Hex(
                        ledro::test::SoftTerm::Record(ledro::bench::kPosId, "000100", "000001"))},
         {"pos_id", ""},
         {"pos_seq", ""},
         {"bat_id", ""},
         {"pin_key", kPinKeyHex},
         {"mac_key", kMacKeyHex}});
    setenv("LOG_FILE_PATH", b.logDir.c_str(), 1);
    setenv("LEDRO_TERM_DIR", b.dir.c_str(), 1);
    if (chdir(b.dir.c_str()) != 0) Die("chdir %s", b.dir.c_str());

    b.libs = Load(b.opt);
    b.floor.dev = &b.libs.dev;
    b.floor.host.sin_family = AF_INET;
    b.floor.host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.floor.host.sin_port = htons(static_cast<uint16_t>(b.port));
    b.floor.log = &b.libs.log;
}

// One library call of the operation; its result must be 0.
bool LibraryCall(HandleFn handle, const Operation& op)
{
    char dest[512];
    char src[1] = {'\0'};
    std::memset(dest, 0, sizeof dest);
    return handle(op.code, dest, op.amt, src) == 0;
}

// One library call with the terminal's call log on: its device calls and
// the records it appended to the log are the floor's plan.
void Discover(Bench& b)
{
    for (const Operation* op : b.ops) {
        WriteText(b.dir + "/softterm.conf", "call_log=1\n");
        WriteText(b.dir + "/softterm.calls", "");
        std::string logFile = TodayLogFile(b.logDir);
        size_t before = logFile.empty() ? 0 : ledro::test::ReadFile(logFile).size();
        if (!LibraryCall(b.libs.handle, *op))
            Die("%s (%ld) failed against the fast host", op->name, op->code);
        logFile = TodayLogFile(b.logDir);
        std::string appended = ledro::test::ReadFile(logFile).substr(before);
        WriteText(b.dir + "/softterm.conf", "");
        Plan p;
        p.calls = ParseCalls(ledro::test::ReadFile(b.dir + "/softterm.calls"));
        p.records = ParseRecords(appended);
        p.requestLen = op->requestLen;
        for (const LogRecord& r : p.records) {
            if (!r.dump) continue;
            if (r.dumpLen != op->requestLen)
                Die("%s: the library sent %d bytes, the host expects %d", op->name, r.dumpLen,
                    op->requestLen);
            p.request = DumpedBytes(r.text);
        }
        if (static_cast<int>(p.request.size()) != p.requestLen)
            Die("%s: no dump of the request in the log", op->name);
        b.plans.push_back(p);
    }
    unlink((b.dir + "/softterm.calls").c_str());
}

void TearDown(Bench& b)
{
    StopHost(b);
    if (!b.opt.keep && !b.dir.empty()) {
        if (chdir("/") != 0) return;
        nftw(b.dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// ------------------------------------------------------------------------
// Timing
// ------------------------------------------------------------------------

enum Variant { kLibrary, kFloorA, kFloorB, kDevice, kCompared, kBridged, kVariants };
const char* const kVariantNames[kVariants] = {"library", "floor a",  "floor b",
                                              "device",  "compared", "bridged"};

// The variants of this run: the library, the floors, and what the options add.
std::vector<int> ActiveVariants(const Bench& b)
{
    std::vector<int> v{kLibrary, kFloorA, kFloorB, kDevice};
    if (b.libs.otherHandle) v.push_back(kCompared);
    if (b.opt.bridged) v.push_back(kBridged);
    return v;
}

// The bridge client's ledro_handle, started on the library and device of
// this run (its first call, in the warm-up, starts the bridge: in the work
// directory, on this CPU).
void SetUpBridge(const Options& o)
{
    setenv("LEDRO_BRIDGE", LEDRO_BENCH_BRIDGE, 0);
    setenv("LEDRO_LIBRARY", o.libPath.c_str(), 1);
    if (ledro_bridge_set_device_library(o.softTermPath.c_str()) != 0)
        Die("device library path too long");
}

inline long long NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool RunVariant(Bench& b, size_t opIndex, int v)
{
    const Operation& op = *b.ops[opIndex];
    const Plan& p = b.plans[opIndex];
    switch (v) {
    case kLibrary: return LibraryCall(b.libs.handle, op);
    case kCompared: return LibraryCall(b.libs.otherHandle, op);
    case kBridged: {
        bool ok = LibraryCall(ledro_handle, op);
        if (!ok && ledro_bridge_last_error()[0] != '\0')
            std::fprintf(stderr, "ledro-bench: %s\n", ledro_bridge_last_error());
        return ok;
    }
    case kFloorA: return BareExchange(b.floor, p);
    case kDevice: return DeviceWork(b.floor, p);
    default: return BareOperation(b.floor, p);
    }
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    double pos = q * static_cast<double>(v.size() - 1);
    size_t i = static_cast<size_t>(pos);
    double frac = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
}

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "?";
}

std::string Kernel()
{
    std::string t = ledro::test::ReadFile("/proc/sys/kernel/osrelease");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

int Timed(Bench& b)
{
    size_t nOps = b.ops.size();
    if (b.opt.bridged) SetUpBridge(b.opt);
    const std::vector<int> active = ActiveVariants(b);
    const int nVariants = static_cast<int>(active.size());
    std::vector<std::vector<std::vector<double>>> us(nOps,
                                                     std::vector<std::vector<double>>(kVariants));

    // Warm-up: caches, page cache, the host's first accepts.
    for (size_t o = 0; o < nOps; ++o)
        for (int i = 0; i < 20; ++i)
            for (int v : active)
                if (!RunVariant(b, o, v)) Die("%s %s failed", b.ops[o]->name, kVariantNames[v]);

    long long start = NowNs();
    int rounds = 0;
    for (;; ++rounds) {
        if (b.opt.rounds > 0 ? rounds >= b.opt.rounds : (NowNs() - start) / 1e9 >= b.opt.seconds)
            break;
        for (size_t o = 0; o < nOps; ++o) {
            for (int k = 0; k < b.opt.perRound; ++k) {
                // Rotate the order so no variant always follows another.
                for (int j = 0; j < nVariants; ++j) {
                    int v = active[static_cast<size_t>((j + k + rounds) % nVariants)];
                    long long t0 = NowNs();
                    bool ok = RunVariant(b, o, v);
                    long long t1 = NowNs();
                    if (!ok) Die("%s %s failed", b.ops[o]->name, kVariantNames[v]);
                    us[o][v].push_back(static_cast<double>(t1 - t0) / 1000.0);
                }
            }
        }
    }
    double elapsed = static_cast<double>(NowNs() - start) / 1e9;

    long nproc = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("ledro-bench  %s\n", b.opt.libPath.c_str());
    std::printf("machine: nproc %ld, %s, kernel %s\n", nproc, CpuModel().c_str(), Kernel().c_str());
    std::printf("client and host pinned to CPU %d (sched_setaffinity); work dir on %s\n", b.cpu,
                FsType(b.dir).c_str());
    std::printf("%d rounds x %d calls per variant per operation, interleaved, %.1f s\n\n", rounds,
                b.opt.perRound, elapsed);
    std::printf("%-18s %-9s %10s %10s %10s %12s\n", "operation", "variant", "median us", "p10 us",
                "p90 us", "library/this");
    for (size_t o = 0; o < nOps; ++o) {
        char name[64];
        std::snprintf(name, sizeof name, "%s (%ld)", b.ops[o]->name, b.ops[o]->code);
        double libMedian = Percentile(us[o][kLibrary], 0.5);
        for (int v : active) {
            double med = Percentile(us[o][v], 0.5);
            char ratio[32] = "";
            if (v != kLibrary) std::snprintf(ratio, sizeof ratio, "%.2f", libMedian / med);
            std::printf("%-18s %-9s %10.1f %10.1f %10.1f %12s\n", v == 0 ? name : "",
                        kVariantNames[v], med, Percentile(us[o][v], 0.1), Percentile(us[o][v], 0.9),
                        ratio);
        }
    }
    std::printf("\nfloor a = bare exchange; floor b = a + mandated file and device work;\n"
                "device = the device calls alone; library/this = median of the library / median\n"
                "of the row\n\n");
    // The library's own time: the call without its device's work, against
    // the bare exchange it cannot do without.
    std::printf("%-18s %-9s %14s %10s\n", "operation", "build", "own us (-dev)", "own/a");
    for (size_t o = 0; o < nOps; ++o) {
        double dev = Percentile(us[o][kDevice], 0.5);
        double a = Percentile(us[o][kFloorA], 0.5);
        int builds = b.libs.otherHandle ? 2 : 1;
        for (int k = 0; k < builds; ++k) {
            double own = Percentile(us[o][k == 0 ? kLibrary : kCompared], 0.5) - dev;
            std::printf("%-18s %-9s %14.1f %10.2f\n", k == 0 ? b.ops[o]->name : "",
                        k == 0 ? "library" : "compared", own, own / a);
        }
    }
    std::printf("own = median of the build - median of device; own/a = own / median of floor a\n");
    if (b.libs.otherHandle)
        std::printf("compared = %s, called the same way\n", b.opt.comparePath.c_str());
    if (b.opt.bridged) {
        std::printf("bridged = the library's call through the bridge client and ledro-bridge;\n"
                    "bridged/library by operation:");
        for (size_t o = 0; o < nOps; ++o)
            std::printf(" %s %.3f", b.ops[o]->name,
                        Percentile(us[o][kBridged], 0.5) / Percentile(us[o][kLibrary], 0.5));
        std::printf("\n");
    }
    std::printf("mandated work read from the library's own log and the terminal's call log:\n");
    for (size_t o = 0; o < nOps; ++o) {
        const Plan& p = b.plans[o];
        int lines = 0, dumps = 0;
        size_t bytes = 0;
        for (const LogRecord& r : p.records) {
            (r.dump ? dumps : lines)++;
            bytes += r.text.size();
        }
        std::string calls;
        static const char* const kCallNames[] = {
            "DeviceInit",       "DeviceExit",   "RWDevice read", "RWDevice write",
            "GetCard_CsnCarId", "GetPin_MiWen", "GetMac",        "GetCardNo"};
        for (const DeviceCall& c : p.calls)
            calls += std::string(calls.empty() ? "" : ", ") + kCallNames[c.kind];
        std::printf("  %-9s %d log lines + %d dump (%zu bytes), 1 profile scan, request %d bytes;\n"
                    "            device: %s\n",
                    b.ops[o]->name, lines, dumps, bytes, p.requestLen, calls.c_str());
    }
    return 0;
}

// --mode: N calls of one variant (for strace, callgrind, the allocation
// counter); set-up and discovery cancel out between two run lengths.
int Counted(Bench& b)
{
    const Plan& p = b.plans[0];
    if (getenv("LEDRO_BENCH_PLAN")) {
        int lines = 0, dumps = 0;
        for (const LogRecord& r : p.records) (r.dump ? dumps : lines)++;
        std::printf("plan %s %d %d %zu\n", b.ops[0]->name, lines, dumps, p.calls.size());
    }
    int v = b.opt.mode == "lib"      ? kLibrary
            : b.opt.mode == "a"      ? kFloorA
            : b.opt.mode == "device" ? kDevice
                                     : kFloorB;
    for (int i = 0; i < b.opt.calls; ++i) {
        bool ok = RunVariant(b, 0, v);
        if (!ok) Die("%s %s call %d failed", b.ops[0]->name, b.opt.mode.c_str(), i);
    }
    std::fprintf(stderr, "ledro-bench: %d x %s %s done\n", b.opt.calls, b.opt.mode.c_str(),
                 b.ops[0]->name);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ledro-bench (Ledro) %s\n", LEDRO_VERSION);
        return 0;
    }
    Bench b;
    b.opt = ParseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    SetUp(b);
    Discover(b);
    int rc = b.opt.mode.empty() ? Timed(b) : Counted(b);
    TearDown(b);
    return rc;
}
