// A working folder for the first day: a card-host simulator running in the
// background on a free loopback port, Ledro.ini pointing at it, a
// provisioned soft terminal with the host's master key and a log folder.
// Also the pieces `ledro-pos load` shares: starting a host with a key file,
// the register's Ledro.ini, files only their owner may read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ledro::pos {

struct SandboxInfo {
    std::string dir;  // absolute
    int port = 0;
    long host_pid = 0;
    std::string pos_id;
    std::string log_dir;
    std::string path_dir;          // directory to add to PATH ("" when ledro-pos is on it)
    bool already_running = false;  // --start: its host was running, nothing was done
};

// $HOME/ledro-sandbox (the password file's home when HOME is unset).
std::string DefaultSandboxDir();

// Sets the folder up and starts the host.  Returns a sysexits value (0 on
// success) and a message in *error.
int StartSandbox(const std::string& dir, SandboxInfo* info, std::string* error);

// Starts the card host of a sandbox made before again: only a folder with
// this tool's mark, owned by the user and closed to others, whose key and
// terminal files are there.  Its host runs on the port Ledro.ini names, or
// on a new one written into Ledro.ini's SvrPort line alone when that one
// is taken; a host still running is left as it is.  *note says what was
// unusual ("" when nothing was).  Returns 0 or a sysexits value (65: not
// such a folder, 66: no folder) and a message in *error.
int RestartSandbox(const std::string& dir, SandboxInfo* info, std::string* note,
                   std::string* error);

// Stops the host this folder started ("" for the current folder): only the
// process its record names by pid, executable, start time and folder, and
// only reports once that process is gone.  The folder stays.  Returns 0,
// 66 when this folder has no host of its own, 70 when it does not go.
int StopSandbox(const std::string& dir, std::string* message);

// text as one shell word: unchanged when it holds only characters no shell
// treats specially, otherwise in single quotes (' written as '\'').
std::string ShellQuote(const std::string& text);

// The lines the sandbox prints for the user to paste, shell-quoted.
struct SandboxLines {
    std::string cd, exports, stop;
    std::string note;  // "" or why LOG_FILE_PATH is given relative to the folder
};
SandboxLines LinesFor(const SandboxInfo& info);

// Writes text to path, created (or truncated) with mode 0600.
bool WritePrivateFile(const std::string& path, const std::string& text);

// A fresh random 8-byte key as 16 hex characters.
std::string RandomKeyHex();

// The register's Ledro.ini for a host on 127.0.0.1:port.
std::string RegisterIni(int port, const std::string& posId);

// A ledro-hostsim started in dir: its master key read from keyFile
// (written beforehand, 0600), its output in dir/hostsim.log, its ledger in
// dir/hostsim.state.  detach: own session, outliving this program;
// otherwise a child that gets SIGTERM when this program dies.  Waits for
// its port.  extra: more options for it.  0, or a sysexits value and a
// message.
struct HostProcess {
    pid_t pid = 0;
    int port = 0;
};
// port: the port to listen on (0: a free one).
int StartHost(const std::string& dir, const std::string& keyFile, bool detach, bool quiet,
              const std::vector<std::string>& extra, HostProcess* host, std::string* error,
              int port = 0);

}  // namespace ledro::pos
