#include "tools/pos/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "include/ledro.h"
#include "sim/crypto/simcrypto.h"
#include "sim/termfiles/termfiles.h"
#include "tools/pos/library.h"
#include "tools/pos/terminal.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;

constexpr int kConnectMs = 3000;

// The text of an entry as the library's profile reader gives it.
std::string ProfileText(Ledro& ledro, const char* section, const char* entry, const std::string& file)
{
    auto get = ledro.fn<int(const char*, const char*, char*, char*, int, char*)>(
        "_Z23GetPrivateProfileStringPKcS0_PcS1_iS1_");
    char def[1] = "";
    char out[256] = {};
    std::string name = file;
    get(section, entry, def, out, sizeof out - 1, name.data());
    return out;
}

int ConnectWithin(const std::string& addr, int port, int ms, std::string* why)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, ms);
        if (rc == 0) {
            *why = "no answer to the connection within " + std::to_string(ms / 1000) + " s";
            close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            *why = std::strerror(err);
            close(fd);
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) {
        *why = std::strerror(errno);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A loopback relay for one connection: the library's sign-in goes through
// it to the card host, and the host's bytes are kept.
class Relay {
public:
    Relay(const std::string& addr, int port) : addr_(addr), port_(port)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_, 1) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        localPort_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay()
    {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int port() const { return localPort_; }
    // The host's bytes; call after the exchange is over.
    const std::string& answer()
    {
        if (thread_.joinable()) thread_.join();
        return fromHost_;
    }

private:
    void Run()
    {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return;
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string why;
        int host = ConnectWithin(addr_, port_, kConnectMs, &why);
        if (host < 0) {
            close(client);
            return;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {host, POLLIN, 0}};
        char buf[4096];
        for (;;) {
            if (poll(fds, 2, 60000) <= 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                if (i == 1) fromHost_.append(buf, static_cast<size_t>(n));
                if (send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
            }
            if (done) break;
        }
        close(client);
        close(host);
    }

    std::string addr_;
    int port_;
    int listen_ = -1;
    int localPort_ = 0;
    std::string fromHost_;
    std::thread thread_;
};

// Ledro.ini with the card host replaced by the relay; every other line kept.
std::string RedirectedProfile(const std::string& text, int port)
{
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find('='));
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "SvrAddr") line = "SvrAddr=127.0.0.1";
        else if (key == "SvrPort") line = "SvrPort=" + std::to_string(port);
        out << line << "\n";
    }
    return out.str();
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<Check> RunDoctor(const DoctorOptions& o)
{
    std::vector<Check> checks;
    auto add = [&](const std::string& name, const std::string& status, const std::string& text) {
        checks.push_back({name, status, text});
    };
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();

    // The profile file.
    const std::string ini = cwd + "/Ledro.ini";
    bool profile = false;
    if (!fs::exists(ini, ec)) {
        add("profile", "fail",
            "no Ledro.ini in " + cwd + ": the library reads ./Ledro.ini from the working directory at "
            "every call; without it every setting is empty, the host address is none, every operation "
            "ends with result 4 (network error) and the library prints its profile messages on the "
            "program's standard output. Run the register in the folder that holds Ledro.ini, or "
            "start with 'ledro-pos sandbox'.");
    } else if (access(ini.c_str(), R_OK) != 0) {
        add("profile", "fail", ini + " exists but cannot be read: " + std::strerror(errno));
    } else {
        profile = true;
        add("profile", "ok", ini + " found and readable");
    }

    // The log folder, as the library names it: LOG_FILE_PATH or $HOME/log,
    // its blanks and parentheses removed and $VARIABLES expanded by the
    // library's own ReplaceEnvVar.
    auto checkLog = [&](Ledro* lib) {
        const char* logPath = std::getenv("LOG_FILE_PATH");
        const bool given = logPath && *logPath;
        const std::string text = given ? logPath : "$HOME/log";
        const std::string whence = given ? "LOG_FILE_PATH" : "LOG_FILE_PATH is unset, so $HOME/log";
        std::string logDir = text;
        if (text.size() > 127) {
            add("log", "fail", whence + " is longer than 127 characters: the library refuses it and logs nothing");
            return;
        }
        if (lib) {
            char buf[128] = {};
            std::memcpy(buf, text.data(), text.size());
            int rc = lib->fn<int(char*)>("_Z13ReplaceEnvVarPc")(buf);
            logDir = buf;
            if (rc != 0) {
                add("log", "fail", whence + " (" + text + ") names an environment variable that is not set: "
                                   "the library tries " + logDir + " as it stands, and nothing is logged");
                return;
            }
        }
        const std::string named = logDir == text ? whence + " is " + logDir
                                                 : whence + " (" + text + ") reads as " + logDir;
        struct stat st{};
        if (stat(logDir.c_str(), &st) != 0) {
            add("log", "fail",
                named + ", which does not exist: the library never creates folders, so the next call "
                "leaves no trace. Create it (mkdir -p " + logDir + ") or point LOG_FILE_PATH at a folder.");
        } else if (!S_ISDIR(st.st_mode)) {
            add("log", "fail", named + ", which is not a folder: nothing will be logged");
        } else if (access(logDir.c_str(), W_OK | X_OK) != 0) {
            add("log", "fail", named + ", which cannot be written: nothing will be logged");
        } else {
            add("log", "ok", (logDir == text ? "log folder " + logDir : named) + " exists and is writable");
        }
    };

    // The libraries.
    std::optional<Ledro> ledro;
    try {
        ledro.emplace(o.device, o.library);
    } catch (const std::exception& e) {
        checkLog(nullptr);
        add("device", "fail", e.what());
        return checks;
    }
    checkLog(&*ledro);
    bool device = false;
    try {
        auto init = ledro->deviceFn<int()>("_Z10DeviceInitv");
        auto exit = ledro->deviceFn<int()>("_Z10DeviceExitv");
        auto rw = ledro->deviceFn<int(char, int, int, unsigned char*)>("_Z15Handle_RWDeviceciiPh");
        int status = init();
        if (status != 0) {
            add("device", "fail", "the device library loads but DeviceInit answers " + std::to_string(status) +
                                      ": every operation ends with result 5");
        } else {
            namespace tf = ledro::termfiles;
            unsigned char rec[tf::kRecordSize + 1] = {};
            status = rw('2', 0, static_cast<int>(tf::kRecordSize), rec);
            exit();
            std::string r(reinterpret_cast<char*>(rec), tf::kRecordSize);
            std::string id = r.substr(tf::kPosIdOffset, tf::kPosIdLen),
                        trace = r.substr(tf::kTraceOffset, tf::kTraceLen),
                        batch = r.substr(tf::kBatchOffset, tf::kBatchLen);
            auto digits = [](const std::string& s) { return s.find_first_not_of("0123456789 ") == std::string::npos; };
            if (status != 0) {
                add("device", "fail", "the device answers DeviceInit but its record cannot be read (status " +
                                          std::to_string(status) + "): every operation ends with result 5");
            } else if (!digits(id) || !digits(trace) || !digits(batch)) {
                add("device", "fail",
                    "the device's identity record holds no valid terminal id, trace and batch numbers (a "
                    "fresh or damaged record): the library refuses every operation, sign-in included, "
                    "with result 5. Provision it: ledro-pos terminal init --pos-id 12345678");
            } else if (DeviceRecord(id, trace, batch) != r) {
                add("device", "fail",
                    "the record's check value is wrong: operations that check it (balance, purchase, void, "
                    "refund) end with result 5; a sign-in repairs it");
            } else {
                device = true;
                add("device", "ok", "device library loads and answers; terminal " + id + ", trace " + trace +
                                        ", batch " + batch + ", check value right");
            }
        }
    } catch (const std::exception& e) {
        add("device", "fail", e.what());
    }

    // The settings as the library reads them.
    if (!profile) return checks;
    ledro->readInit();
    const std::string addr(static_cast<const char*>(ledro->symbol("gSvrAddr")), strnlen(static_cast<const char*>(ledro->symbol("gSvrAddr")), 15));
    const int port = *static_cast<int*>(ledro->symbol("gnSvrPort"));
    const int timeout = *static_cast<int*>(ledro->symbol("gnTimeOut"));
    const std::string rawAddr = ProfileText(*ledro, "NETWORK", "SvrAddr", "./Ledro.ini");
    const std::string rawPort = ProfileText(*ledro, "NETWORK", "SvrPort", "./Ledro.ini");
    in_addr ia{};
    bool addrOk = inet_pton(AF_INET, addr.c_str(), &ia) == 1;
    if (addrOk) {
        add("SvrAddr", "ok", "card host address " + addr);
    } else if (addr.empty()) {
        add("SvrAddr", "fail", "SvrAddr is missing from [NETWORK]: the library has no host address and every "
                               "operation that sends ends with result 4. Write SvrAddr=127.0.0.1 (or the host's address).");
    } else {
        add("SvrAddr", "fail",
            "SvrAddr=" + rawAddr + ": the library takes only a dotted IPv4 address (like 127.0.0.1); a host "
            "name such as localhost is never looked up, the connection fails (\"Network is unreachable\") "
            "and every operation that sends ends with result 4. Write the address in digits.");
    }
    bool portOk = port >= 1 && port <= 65535;
    if (portOk) {
        add("SvrPort", "ok", "card host port " + std::to_string(port));
    } else if (rawPort.empty()) {
        add("SvrPort", "fail", "SvrPort is missing from [NETWORK]: it reads as 0, and no connection can be made to port 0 (result 4)");
    } else if (rawPort.find_first_of("0123456789") != 0) {
        add("SvrPort", "fail",
            "SvrPort=" + rawPort + " reads as " + std::to_string(port) + ": the library takes the leading digits "
            "of the text, and there are none; port 0 cannot be reached (result 4). Write a port number 1-65535.");
    } else {
        add("SvrPort", "fail", "SvrPort=" + rawPort + " reads as " + std::to_string(port) +
                                   ", outside 1-65535: the connection fails (result 4)");
    }
    if (timeout > 0)
        add("TimeOut", "ok", "TimeOut " + std::to_string(timeout) + " s for the connection, the send and each answer read");
    else if (timeout == 0)
        add("TimeOut", "warn", "TimeOut is 0 (or missing, or not a number): no time-out, so a host that never answers "
                               "holds the register for ever. Write TimeOut=30 or so.");
    else
        add("TimeOut", "warn", "TimeOut " + std::to_string(timeout) + " is negative: taken as no time-out");

    if (!addrOk || !portOk) return checks;
    std::string why;
    int fd = ConnectWithin(addr, port, kConnectMs, &why);
    if (fd < 0) {
        add("host", "fail", "the card host " + addr + ":" + std::to_string(port) + " cannot be reached: " + why +
                                " (result 4 for every operation that sends). Is it running?");
        return checks;
    }
    close(fd);
    add("host", "ok", "card host " + addr + ":" + std::to_string(port) + " accepts connections");

    if (!o.sign_in || !device) return checks;

    // A real sign-in through the library, relayed so that the host's answer
    // (which carries the keys' check values) can be read.  It runs in a
    // copy of the folder whose Ledro.ini points at the relay; the batch
    // number the library records is copied back.
    const char* termEnv = std::getenv("LEDRO_TERM_DIR");
    const std::string termDir = fs::absolute((termEnv && *termEnv) ? termEnv : ".", ec).string();
    std::string tmpl = (fs::temp_directory_path(ec) / "ledro-doctor-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        add("keys", "skip", std::string("cannot make a temporary folder: ") + std::strerror(errno));
        return checks;
    }
    const std::string tmp = tmpl;
    int result = -1;
    std::string answer;
    {
        Relay relay(addr, port);
        std::ofstream(tmp + "/Ledro.ini") << RedirectedProfile(ReadText(ini), relay.port());
        setenv("LEDRO_TERM_DIR", termDir.c_str(), 1);
        if (chdir(tmp.c_str()) == 0) {
            char dest[512] = {};
            result = ledro->handle(LEDRO_OP_SIGN_IN, dest, 0, nullptr);
            answer = relay.answer();
            std::string batch = ProfileText(*ledro, "LEDRO", "BatSeq", "./Ledro.ini");
            if (chdir(cwd.c_str()) == 0 && !batch.empty()) {
                auto put = ledro->fn<int(const char*, const char*, char*, char*)>(
                    "_Z25WritePrivateProfileStringPKcS0_PcS1_");
                char name[] = "./Ledro.ini";
                WithStdoutOnStderr([&] { put("LEDRO", "BatSeq", batch.data(), name); });
            }
        }
        if (termEnv) setenv("LEDRO_TERM_DIR", termEnv, 1);
        else unsetenv("LEDRO_TERM_DIR");
    }
    fs::remove_all(tmp, ec);
    if (result != 0) {
        add("sign-in", "fail", "sign-in ended with result " + std::to_string(result) +
                                   (answer.size() >= 6 ? " (host answered " + answer.substr(4, 2) + ")" : ""));
        return checks;
    }
    add("sign-in", "ok", "signed in: the host answered 00 with a new batch number and two working keys");
    // The answer: 4-character length, "00", batch (6), PIN key (8) and its
    // check value (4), MAC key (8) and its check value (4).
    if (answer.size() < 4 + 32) {
        add("keys", "warn", "the sign-in answer is shorter than 32 bytes: it carries no key check values");
        return checks;
    }
    if (!o.device.empty()) {
        add("keys", "skip", "the device keeps its master key itself; check values not compared");
        return checks;
    }
    const std::string body = answer.substr(4);
    auto conf = ReadKeyValues(termDir + "/softterm.conf");
    std::optional<ledro::sim::Block> master;
    if (conf.count("master_key")) {
        try {
            auto b = ledro::sim::FromHex(conf["master_key"]);
            if (b.size() == 8) {
                master.emplace();
                std::copy(b.begin(), b.end(), master->begin());
            }
        } catch (const std::exception&) {
        }
    }
    auto inUse = [&](size_t off) {
        ledro::sim::Block k{};
        std::copy(body.begin() + static_cast<long>(off), body.begin() + static_cast<long>(off) + 8, k.begin());
        if (master) k = ledro::sim::DesDecrypt(*master, k);
        return KeyCheckValue(std::string(k.begin(), k.end()));
    };
    auto hex = [](const std::string& s) {
        return ledro::sim::ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const std::string pinHost = hex(body.substr(16, 4)), macHost = hex(body.substr(28, 4));
    const std::string pinTerm = inUse(8), macTerm = inUse(20);
    if (pinHost == pinTerm && macHost == macTerm) {
        add("keys", "ok", "the working keys' check values agree (PIN key " + pinHost + ", MAC key " + macHost +
                              "): the soft terminal's master key is the host's");
    } else {
        add("keys", "fail",
            std::string("the working keys' check values disagree (host: PIN key ") + pinHost + ", MAC key " + macHost +
                "; the terminal decrypts them to " + pinTerm + " and " + macTerm + "): " +
                (master ? "master_key in " + termDir + "/softterm.conf is not the host's --master-key"
                        : termDir + "/softterm.conf names no master_key, so the keys are taken as clear") +
                ". Every later PIN block and MAC will be wrong (the host answers 96 / MAC wrong). Give the "
                "terminal the host's key: ledro-pos terminal init --pos-id ID --master-key HEX16");
    }
    return checks;
}

}  // namespace ledro::pos
