#include "tools/pos/sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/files/read_file.h"
#include "tools/pos/exit_codes.h"
#include "tools/pos/library.h"
#include "tools/pos/terminal.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPosId = "12345678";
// The record of the host this folder started: its pid on the first line,
// then exe= and start= (what /proc shows of it at start).
constexpr const char* kRecordName = "hostsim.pid";
constexpr const char* kKeyName = "hostsim.key";
// The mark of a folder this tool made: --start takes only such a folder.
constexpr const char* kMarkName = "ledro-sandbox.mark";
constexpr const char* kMarkText =
    "a sandbox made by ledro-pos: its card host is started again with "
    "'ledro-pos sandbox --start'\n";
// How long --stop waits for the host to go after SIGTERM.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(10);
// The library drops these from LOG_FILE_PATH and expands $NAME in it; its
// folder text holds at most 127 characters.
constexpr const char* kLogPathSpecial = " \t()$";
constexpr size_t kLogPathMax = 127;

std::string ReadText(const fs::path& path)
{
    return sim::ReadWholeFile(path).value_or("");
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

// What /proc shows of a process: its state letter and start time (field 3
// and 22 of its stat line, in clock ticks since boot); none once it is gone.
struct ProcStat {
    char state = '?';
    unsigned long long start = 0;
};

std::optional<ProcStat> StatOf(long pid)
{
    const std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');  // the name may hold blanks and ')'
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 20) return std::nullopt;  // fields 3 .. 22 at least
    ProcStat s;
    s.state = fields[0][0];
    s.start = std::strtoull(fields[19].c_str(), nullptr, 10);
    return s;
}

// The program a process runs (" (deleted)" dropped: a rebuilt binary).
std::string ExeOf(long pid)
{
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

struct HostRecord {
    long pid = 0;
    std::string exe;
    unsigned long long start = 0;
};

std::string FormatRecord(const HostRecord& r)
{
    return std::to_string(r.pid) + "\nexe=" + r.exe + "\nstart=" + std::to_string(r.start) + "\n";
}

std::optional<HostRecord> ParseRecord(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    HostRecord r;
    if (!std::getline(in, line)) return std::nullopt;
    char* end = nullptr;
    r.pid = std::strtol(line.c_str(), &end, 10);
    if (r.pid <= 0 || *end != '\0') return std::nullopt;
    bool haveStart = false;
    while (std::getline(in, line)) {
        if (line.rfind("exe=", 0) == 0) r.exe = line.substr(4);
        if (line.rfind("start=", 0) == 0) {
            r.start = std::strtoull(line.c_str() + 6, &end, 10);
            haveStart = *end == '\0' && line.size() > 6;
        }
    }
    if (r.exe.empty() || !haveStart) return std::nullopt;
    return r;
}

// Is the recorded process still the one that was started (same pid, same
// start time, not yet a zombie)?
bool StillRunning(const HostRecord& r)
{
    std::optional<ProcStat> s = StatOf(r.pid);
    return s && s->start == r.start && s->state != 'Z' && s->state != 'X';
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
        if (!part.empty() && access((part + "/ledro-hostsim").c_str(), X_OK) == 0)
            return part + "/ledro-hostsim";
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

void EndChild(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Who was started, so that --stop signals this process and no other: its
// start time tells it from a later process given the same pid.
bool WriteHostRecord(const fs::path& dir, pid_t pid)
{
    std::optional<ProcStat> stat = StatOf(pid);
    HostRecord record{pid, ExeOf(pid), stat ? stat->start : 0};
    return stat && !record.exe.empty() && WritePrivateFile(dir / kRecordName, FormatRecord(record));
}

// A file of the folder as --start needs it: a regular file (not a link),
// the user's own, and for one that holds a key, readable by no one else.
std::string FileProblem(const fs::path& path, bool secret)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return path.filename().string() + " is missing";
    if (!S_ISREG(st.st_mode)) return path.filename().string() + " is not a regular file";
    if (st.st_uid != geteuid()) return path.filename().string() + " belongs to another user";
    if (secret && (st.st_mode & 077))
        return path.filename().string() + " may be read by other users (chmod 600 it)";
    return "";
}

// The SvrPort entry's value in Ledro.ini's text, 0 when there is none.
int IniPort(const std::string& ini)
{
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SvrPort=", 0) == 0) {
            const long port = std::strtol(line.c_str() + 8, nullptr, 10);
            return port > 0 && port < 65536 ? static_cast<int>(port) : 0;
        }
    return 0;
}

// The text with its first SvrPort line set to port, every other byte kept
// (the library keeps its batch counter in the same file).
std::string WithIniPort(const std::string& ini, int port)
{
    size_t at = ini.rfind("SvrPort=", 0) == 0 ? 0 : ini.find("\nSvrPort=");
    if (at == std::string::npos) return ini;
    if (at > 0) ++at;
    size_t end = ini.find_first_of("\r\n", at);
    if (end == std::string::npos) end = ini.size();
    return ini.substr(0, at) + "SvrPort=" + std::to_string(port) + ini.substr(end);
}

// Writes text to path through a 0600 file beside it and a rename.
bool ReplacePrivateFile(const fs::path& path, const std::string& text)
{
    const fs::path temp = path.string() + ".new";
    if (!WritePrivateFile(temp, text)) return false;
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

// An exclusive lock on a file for the life of the object (none when the
// file cannot be opened; the checks that follow then report it).
class FileLock {
  public:
    explicit FileLock(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock()
    {
        if (fd_ >= 0) close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

std::string ShellQuote(const std::string& text)
{
    const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:@%+=,";
    if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string DefaultSandboxDir()
{
    const char* home = std::getenv("HOME");
    std::string dir = home && *home ? home : "";
    if (dir.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
    return (dir.empty() ? std::string(".") : dir) + "/ledro-sandbox";
}

bool WritePrivateFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;  // an existing file keeps no wider mode
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && ok;
}

std::string RandomKeyHex()
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(8, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return ToHex(bytes);
}

std::string RegisterIni(int port, const std::string& posId)
{
    return "[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=" + std::to_string(port) +
           "\nTimeOut=5\n[LEDRO]\nPosId=" + posId +
           "\nMchntId=888000000001\nBatSeq=1\n[CONFIG]\nAutoCheckTime=0\nGRTuiHuo=1\n"
           "[RECOVERY]\nJournal=ledro.journal\n";
}

int StartHost(const std::string& dirText, const std::string& keyFile, bool detach, bool quiet,
              const std::vector<std::string>& extra, HostProcess* host, std::string* error,
              int port)
{
    const std::string portText = std::to_string(port);
    const fs::path dir = dirText;
    const std::string hostsim = FindHostsim();
    if (hostsim.empty()) {
        *error = "ledro-hostsim not found beside ledro-pos (" + ExeDir() + ") nor on PATH";
        return kExitUnavailable;
    }
    const fs::path hostLog = dir / "hostsim.log";
    // Emptied before the host starts: a line of an earlier host is never
    // taken for this one's port.
    const int out = open(hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot write " + hostLog.string() + ": " + std::strerror(errno);
        return kExitCantCreate;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(out);
        return kExitSoftware;
    }
    if (pid == 0) {
        if (detach) {
            setsid();  // own session, no terminal
        } else {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(in);
        // The key is read from its file: never on a command line, where
        // every local user can read it.
        std::vector<const char*> argv{"ledro-hostsim",     "--port",        portText.c_str(),
                                      "--master-key-file", keyFile.c_str(), "--state",
                                      "hostsim.state"};
        if (quiet) argv.push_back("--quiet");
        for (const std::string& e : extra) argv.push_back(e.c_str());
        argv.push_back(nullptr);
        execv(hostsim.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out);
    port = 0;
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
        EndChild(pid);
        *error = "the card-host simulator did not report its port";
        return kExitUnavailable;
    }
    host->pid = pid;
    host->port = port;
    return 0;
}

int StartSandbox(const std::string& dirArg, SandboxInfo* info, std::string* error)
{
    std::error_code ec;
    fs::path dir = AbsoluteDir(dirArg);
    if (fs::exists(dir, ec) && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
        *error = dir.string() + " already exists and is not empty (" +
                 (fs::is_regular_file(dir / kMarkName, ec)
                      ? "a sandbox: start its host again with 'ledro-pos sandbox --start " +
                            ShellQuote(dir.string()) + "', "
                      : std::string()) +
                 "stop an old sandbox with 'ledro-pos sandbox --stop " + ShellQuote(dir.string()) +
                 "' and remove it, or name a new folder)";
        return kExitCantCreate;
    }
    // The folder holds the master key: made for its owner only.
    fs::create_directories(dir.parent_path(), ec);
    if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
        mkdir((dir / "log").c_str(), 0700) != 0) {
        *error = "cannot create " + (dir / "log").string() + ": " + std::strerror(errno);
        return kExitCantCreate;
    }
    const std::string key = RandomKeyHex();
    if (!WritePrivateFile(dir / kMarkName, kMarkText) ||
        !WritePrivateFile(dir / kKeyName, key + "\n")) {
        *error = "cannot write " + (dir / kKeyName).string() + ": " + std::strerror(errno);
        return kExitCantCreate;
    }
    HostProcess host;
    if (int rc = StartHost(dir.string(), kKeyName, true, false, {}, &host, error); rc != 0)
        return rc;

    std::string termError;
    const bool ok =
        WriteHostRecord(dir, host.pid) &&
        WritePrivateFile(dir / "Ledro.ini", RegisterIni(host.port, kPosId)) &&
        WritePrivateFile(
            dir / "softterm.conf",
            "# The customer: card 1000000001 (face F0000001) who types PIN 123456.\n"
            "card_no=1000000001\ncard_face=F0000001\ncard_sn=SN00000001\npin=123456\n") &&
        InitTerminal(dir.string(), kPosId, 1, key, &termError);
    if (!ok) {
        kill(host.pid, SIGTERM);
        *error = "cannot write the sandbox files in " + dir.string() + " " + termError;
        return kExitCantCreate;
    }
    info->dir = dir.string();
    info->port = host.port;
    info->host_pid = host.pid;
    info->pos_id = kPosId;
    info->log_dir = (dir / "log").string();
    info->path_dir = OnPath(ExeDir()) ? "" : ExeDir();
    return 0;
}

int RestartSandbox(const std::string& dirArg, SandboxInfo* info, std::string* note,
                   std::string* error)
{
    std::error_code ec;
    const fs::path dir = AbsoluteDir(dirArg);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no sandbox folder " + dir.string() + " (make one with 'ledro-pos sandbox " +
                 ShellQuote(dir.string()) + "')";
        return kExitNoInput;
    }
    const std::string notOurs = " is not a sandbox ledro-pos made; nothing was changed or started";
    if (FileProblem(dir / kMarkName, false) != "" || ReadText(dir / kMarkName) != kMarkText) {
        *error = dir.string() + notOurs + " (it has no " + kMarkName +
                 "; a sandbox of an older ledro-pos has none either: make a new one)";
        return kExitDataErr;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077)) {
        *error = dir.string() + " belongs to another user or may be opened by others; it holds the "
                                "master key: chmod 700 it (nothing was started)";
        return kExitDataErr;
    }
    // One --start of the folder at a time: a second one waits, then finds
    // the host the first started.  Not inherited by the host.
    FileLock lock(dir / kMarkName);
    for (const auto& [name, secret] :
         {std::pair{kKeyName, true}, std::pair{"Ledro.ini", false},
          std::pair{"softterm.conf", true}, std::pair{"softterm.state", true}})
        if (const std::string problem = FileProblem(dir / name, secret); !problem.empty()) {
            *error = "the sandbox " + dir.string() + " is damaged: " + problem +
                     " (nothing was started; make a new sandbox)";
            return kExitDataErr;
        }
    const std::string key = ReadText(dir / kKeyName);
    if (key.size() != 17 || key.back() != '\n' || key.find_first_not_of("0123456789ABCDEF") != 16) {
        *error = "the sandbox " + dir.string() + " is damaged: " + kKeyName +
                 " is not one line of 16 hex characters (nothing was started)";
        return kExitDataErr;
    }
    const std::string ini = ReadText(dir / "Ledro.ini");
    const int oldPort = IniPort(ini);
    if (oldPort == 0) {
        *error = "the sandbox " + dir.string() +
                 " is damaged: Ledro.ini has no SvrPort entry (nothing was started)";
        return kExitDataErr;
    }

    info->dir = dir.string();
    info->pos_id = kPosId;
    info->log_dir = (dir / "log").string();
    info->path_dir = OnPath(ExeDir()) ? "" : ExeDir();
    // Its host running already: said, and nothing else is done.
    if (std::optional<HostRecord> record = ParseRecord(ReadText(dir / kRecordName));
        record && StillRunning(*record) && ExeOf(record->pid) == record->exe &&
        fs::equivalent("/proc/" + std::to_string(record->pid) + "/cwd", dir, ec)) {
        info->host_pid = record->pid;
        info->port = ListeningPort(dir / "hostsim.log");
        info->already_running = true;
        return 0;
    }

    if (!fs::exists(dir / "hostsim.state", ec))
        *note = "no hostsim.state (the host was not stopped with --stop): the host starts with a "
                "fresh ledger";
    // The host again, with its ledger (hostsim.state) and key; on the port
    // Ledro.ini names when that one is free, else on a new one.
    HostProcess host;
    if (StartHost(dir.string(), kKeyName, true, false, {}, &host, error, oldPort) != 0) {
        error->clear();
        if (int rc = StartHost(dir.string(), kKeyName, true, false, {}, &host, error); rc != 0)
            return rc;
        if (!ReplacePrivateFile(dir / "Ledro.ini", WithIniPort(ini, host.port))) {
            kill(host.pid, SIGTERM);
            *error = "cannot write " + (dir / "Ledro.ini").string() + ": " + std::strerror(errno);
            return kExitCantCreate;
        }
        *note = (note->empty() ? "" : *note + "; ") + "port " + std::to_string(oldPort) +
                " was taken: the host listens on " + std::to_string(host.port) +
                ", written into Ledro.ini's SvrPort";
    }
    if (!WriteHostRecord(dir, host.pid)) {
        kill(host.pid, SIGTERM);
        *error = "cannot write " + (dir / kRecordName).string();
        return kExitCantCreate;
    }
    info->port = host.port;
    info->host_pid = host.pid;
    return 0;
}

SandboxLines LinesFor(const SandboxInfo& info)
{
    SandboxLines lines;
    lines.cd = "cd " + ShellQuote(info.dir);
    // The library reads LOG_FILE_PATH its own way (blanks and parentheses
    // dropped, $NAME expanded, at most 127 characters): a folder it would
    // misread is named relative to the sandbox, where the register runs.
    std::string log = info.log_dir;
    if (log.find_first_of(kLogPathSpecial) != std::string::npos || log.size() > kLogPathMax) {
        log = "log";
        lines.note =
            "LOG_FILE_PATH is the relative 'log': the library drops blanks and parentheses from it, "
            "expands $ in it and takes at most 127 characters, so run the register in the sandbox folder";
    }
    lines.exports =
        "export LEDRO_TERM_DIR=" + ShellQuote(info.dir) + " LOG_FILE_PATH=" + ShellQuote(log);
    if (!info.path_dir.empty())
        lines.exports += " PATH=" + ShellQuote(info.path_dir) + ":\"$PATH\"";
    lines.stop = "ledro-pos sandbox --stop " + ShellQuote(info.dir);
    return lines;
}

int StopSandbox(const std::string& dirArg, std::string* message)
{
    std::error_code ec;
    const bool here = dirArg.empty();
    const fs::path dir = AbsoluteDir(here ? "." : dirArg);
    const fs::path recordFile = dir / kRecordName;
    const std::string text = ReadText(recordFile);
    if (text.empty()) {
        *message = here ? "no sandbox here: " + dir.string() + " has no " + kRecordName +
                              " (name the folder: ledro-pos sandbox --stop DIR)"
                        : "no sandbox running in " + dir.string() + " (no " + kRecordName + ")";
        return kExitNoInput;
    }
    std::optional<HostRecord> record = ParseRecord(text);
    if (!record) {
        *message = recordFile.string() +
                   " is not a record of a host this tool started; nothing was signalled";
        return kExitNoInput;
    }
    const std::string pid = std::to_string(record->pid);
    const std::string kept = "; " + dir.string() +
                             " is kept: its log, Ledro.ini and the host's ledger " +
                             (dir / "hostsim.state").string() + " (remove it with rm -r)";
    if (!StillRunning(*record) || ExeOf(record->pid) != record->exe) {
        // Gone, or its pid now names another process: nothing to signal.
        const bool reused = StatOf(record->pid).has_value();
        fs::remove(recordFile, ec);
        *message =
            "the card host (pid " + pid + ") was not running" +
            (reused ? " (pid " + pid + " is another process now; it was not signalled)" : "") +
            kept;
        return 0;
    }
    // The host runs in the folder it was started for: a copy of the folder
    // carries the record of the original's host, which is not ours to stop.
    if (!fs::equivalent("/proc/" + pid + "/cwd", dir, ec)) {
        std::string other = fs::read_symlink("/proc/" + pid + "/cwd", ec).string();
        *message = "no card host of " + dir.string() + " is running: pid " + pid +
                   " is the card host of " +
                   (other.empty() ? std::string("another folder") : other) +
                   " (this folder is a copy of it); nothing was signalled";
        fs::remove(recordFile, ec);
        return kExitNoInput;
    }
    kill(static_cast<pid_t>(record->pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (StillRunning(*record) && std::chrono::steady_clock::now() < deadline) {
        waitpid(static_cast<pid_t>(record->pid), nullptr, WNOHANG);  // when it is our child
        std::this_thread::sleep_for(kPoll);
    }
    if (StillRunning(*record)) {
        *message = "the card host (pid " + pid + ") was sent SIGTERM and is still running after " +
                   std::to_string(std::chrono::seconds(kStopWait).count()) + " s; " + kRecordName +
                   " is kept: run --stop again, or 'kill -KILL " + pid +
                   "' (its ledger is then not saved)";
        return kExitSoftware;
    }
    fs::remove(recordFile, ec);
    *message = "card host stopped (pid " + pid + ")" + kept;
    return 0;
}

}  // namespace ledro::pos
