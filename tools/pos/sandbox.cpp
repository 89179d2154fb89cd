#include "tools/pos/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/pos/library.h"
#include "tools/pos/terminal.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;

constexpr int kExitUnavailable = 69;
constexpr int kExitNoInput = 66;
constexpr int kExitSoftware = 70;
constexpr int kExitCantCreate = 73;
constexpr const char* kPosId = "12345678";

std::string RandomKey()
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(8, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return ToHex(bytes);
}

bool WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The port of the "listening 127.0.0.1 PORT" line, 0 while there is none.
int ListeningPort(const fs::path& hostLog)
{
    std::istringstream in(ReadText(hostLog));
    std::string word, addr;
    int port = 0;
    if (in >> word >> addr >> port && word == "listening") return port;
    return 0;
}

// Is pid a running ledro-hostsim?  (A stale pid file may name a new process.)
bool IsHostsim(long pid)
{
    std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    return !cmdline.empty() && cmdline.find("ledro-hostsim") != std::string::npos;
}

// The host simulator beside this program (build folder, /usr/bin), or on PATH.
std::string FindHostsim()
{
    std::string beside = FindBeside("ledro-hostsim");
    if (beside.find('/') != std::string::npos) return beside;
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "");
    std::string part;
    while (std::getline(in, part, ':'))
        if (!part.empty() && access((part + "/ledro-hostsim").c_str(), X_OK) == 0) return part + "/ledro-hostsim";
    return "";
}

bool OnPath(const std::string& dir)
{
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "");
    std::string part;
    std::error_code ec;
    while (std::getline(in, part, ':'))
        if (!part.empty() && fs::equivalent(part, dir, ec)) return true;
    return false;
}

// The folder as an absolute path without "." parts or a trailing slash.
fs::path AbsoluteDir(const std::string& dir)
{
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

int StartSandbox(const std::string& dirArg, SandboxInfo* info, std::string* error)
{
    std::error_code ec;
    fs::path dir = AbsoluteDir(dirArg);
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
        *error = dir.string() + " already exists and is not empty (stop an old sandbox with "
                 "'ledro-pos sandbox --stop " + dirArg + "' and remove it, or name a new folder)";
        return kExitCantCreate;
    }
    const std::string hostsim = FindHostsim();
    if (hostsim.empty()) {
        *error = "ledro-hostsim not found beside ledro-pos (" + ExeDir() + ") nor on PATH";
        return kExitUnavailable;
    }
    fs::create_directories(dir / "log", ec);
    if (ec) {
        *error = "cannot create " + (dir / "log").string() + ": " + ec.message();
        return kExitCantCreate;
    }

    const std::string key = RandomKey();
    const fs::path hostLog = dir / "hostsim.log";
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return kExitSoftware;
    }
    if (pid == 0) {
        // Detached: own session, no terminal, output in the folder.
        setsid();
        int in = open("/dev/null", O_RDONLY);
        int out = open(hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(in);
        close(out);
        execl(hostsim.c_str(), "ledro-hostsim", "--port", "0", "--master-key", key.c_str(),
              "--state", (dir / "hostsim.state").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {  // up to 10 s for a loaded machine
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *error = "the card-host simulator did not start: " + ReadText(hostLog);
            return kExitUnavailable;
        }
        port = ListeningPort(hostLog);
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *error = "the card-host simulator did not report its port";
        return kExitUnavailable;
    }
    WriteText(dir / "hostsim.pid", std::to_string(pid) + "\n");

    const bool ok =
        WriteText(dir / "Ledro.ini",
                  "[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=" + std::to_string(port) +
                      "\nTimeOut=5\n[LEDRO]\nPosId=" + kPosId +
                      "\nMchntId=888000000001\nBatSeq=1\n[CONFIG]\nAutoCheckTime=0\nGRTuiHuo=1\n") &&
        WriteText(dir / "softterm.conf",
                  "# The customer: card 1000000001 (face F0000001) who types PIN 123456.\n"
                  "card_no=1000000001\ncard_face=F0000001\ncard_sn=SN00000001\npin=123456\n");
    std::string termError;
    if (!ok || !InitTerminal(dir.string(), kPosId, 1, key, &termError)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *error = "cannot write the sandbox files in " + dir.string() + " " + termError;
        return kExitCantCreate;
    }
    info->dir = dir.string();
    info->port = port;
    info->host_pid = pid;
    info->pos_id = kPosId;
    info->log_dir = (dir / "log").string();
    info->path_dir = OnPath(ExeDir()) ? "" : ExeDir();
    return 0;
}

int StopSandbox(const std::string& dirArg, std::string* message)
{
    std::error_code ec;
    fs::path dir = AbsoluteDir(dirArg);
    const fs::path pidFile = dir / "hostsim.pid";
    std::string text = ReadText(pidFile);
    long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 0) {
        *message = "no sandbox running in " + dir.string() + " (no hostsim.pid)";
        return kExitNoInput;
    }
    if (IsHostsim(pid)) {
        kill(static_cast<pid_t>(pid), SIGTERM);
        for (int i = 0; i < 500 && IsHostsim(pid); ++i) {
            waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);  // when it is our child
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (IsHostsim(pid)) {
            *message = "the card host (pid " + std::to_string(pid) + ") did not stop";
            return kExitSoftware;
        }
        *message = "card host stopped (pid " + std::to_string(pid) + ")";
    } else {
        *message = "the card host (pid " + std::to_string(pid) + ") was not running";
    }
    fs::remove(pidFile, ec);
    *message += "; " + dir.string() + " is kept: its log, Ledro.ini and the host's ledger " +
                (dir / "hostsim.state").string() + " (remove it with rm -r)";
    return 0;
}

}  // namespace ledro::pos
