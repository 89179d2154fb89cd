// What the operation-level fuzz targets share, over the test kit (header
// only; not a target): a work directory that is the current directory and
// holds the soft terminal's state, Ledro.ini and the day's log; a valid
// device record written before every input; and a loopback card host on
// 127.0.0.1 that answers each connection with the next queued reply.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"

namespace fuzzenv {

inline void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

inline std::string& WorkDir()
{
    static std::string dir;
    return dir;
}

// Relative paths on the command line (corpus directories, inputs, the
// artifact prefix) made absolute, since the target changes directory.
inline void AbsoluteArgs(int* argc, char*** argv)
{
    if (!argc || !argv) return;
    static std::string cwd = std::filesystem::current_path().string();
    static const char* kPathOpts[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};
    for (int i = 1; i < *argc; i++) {
        std::string arg = (*argv)[i];
        std::string opt, path = arg;
        if (arg[0] == '-') {
            path.clear();
            for (const char* o : kPathOpts)
                if (arg.rfind(o, 0) == 0) {
                    opt = o;
                    path = arg.substr(opt.size());
                }
        }
        if (path.empty() || path[0] == '/') continue;
        std::string full = opt + cwd + "/" + path;
        char* copy = new char[full.size() + 1];  // lives as long as the process
        memcpy(copy, full.c_str(), full.size() + 1);
        (*argv)[i] = copy;
    }
}

// A fresh directory $TMPDIR/<name>-XXXXXX (/tmp when TMPDIR is unset or
// empty).
inline std::string MakeTempDir(const char* name)
{
    return ledro::test::MakeTempDirectory(name);
}

// Makes a fresh directory WorkDir() and the current directory; removed with
// its contents at exit.
inline void MakeWorkDir(const char* name)
{
    WorkDir() = MakeTempDir(name);
    if (chdir(WorkDir().c_str()) != 0) abort();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(WorkDir(), ec);
    });
}

// Makes a fresh work directory the current directory; the soft terminal and
// the log writer both keep their files there.  Removed at exit.  Relative
// paths on the command line are made absolute first.
inline void EnterWorkDir(const char* name, int* argc = nullptr, char*** argv = nullptr)
{
    AbsoluteArgs(argc, argv);
    MakeWorkDir(name);
    setenv("LEDRO_TERM_DIR", WorkDir().c_str(), 1);
    setenv("LOG_FILE_PATH", WorkDir().c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
}

inline void WriteText(const std::string& path, const std::string& text)
{
    ledro::test::WriteFile(path, text);
}

inline std::string HexOf(const uint8_t* p, size_t n)
{
    return ledro::test::Hex(std::string(reinterpret_cast<const char*>(p), n));
}

// Fixed clear working keys (no master key in the script).
inline const uint8_t kMacKey[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
inline const uint8_t kPinKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// softterm.state with a valid identity record (terminal id, trace number,
// batch number and their check value) and the two clear keys.
inline void WriteDeviceState(const char* posId = "12345678", const char* seq = "000123",
                             const char* batch = "000045")
{
    ledro::test::SoftTerm(WorkDir()).replaceState(
        {{"record", ledro::test::Hex(ledro::test::SoftTerm::Record(posId, seq, batch))},
         {"pin_key", HexOf(kPinKey, 8)},
         {"mac_key", HexOf(kMacKey, 8)}});
}

inline void WriteIni(int port, int timeOut = 1, int grTuihuo = 1)
{
    ledro::test::LedroIni ini;
    ini.svrPort = port;
    ini.timeOut = timeOut;
    ini.batSeq = 45;
    ini.grTuihuo = grTuihuo;
    ini.seqEntries = false;
    ini.write(WorkDir() + "/Ledro.ini");
}

// Removes the log files now and then so long runs don't fill the disk.
inline void TrimLogs()
{
    static unsigned runs;
    if (++runs % 128 != 0) return;
    if (DIR* d = opendir(WorkDir().c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "LedroDll.log.", 13) == 0)
                unlink((WorkDir() + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// The MAC text the device computes over n bytes: 8 upper-case hex characters.
inline std::string DeviceMacText(const uint8_t* p, int n)
{
    std::unique_ptr<uint8_t[]> in(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) memcpy(in.get(), p, static_cast<size_t>(n));
    uint8_t mac[5] = {};
    GetMac(n, in.get(), mac);
    return HexOf(mac, 4);
}

// A port on 127.0.0.1 where nothing listens, held by the kit's RefusedPort.
using RefusedPort = ledro::test::RefusedPort;

// Card host on 127.0.0.1 (the kit's scripted host), one thread, started
// once.  Each connection: read the framed request (2-byte length, then the
// bytes), send the next queued reply as it stands (nothing when the queue is
// empty), close.
class LoopbackHost {
  public:
    int port() const { return host_.port(); }

    // Replaces the queue; replies not taken by the previous input are dropped.
    void Queue(const std::deque<std::string>& replies)
    {
        std::vector<ledro::test::HostScript> scripts;
        for (const std::string& reply : replies)
            scripts.push_back(ledro::test::HostScript().readRequest().send(reply).close());
        host_.clearRequests();
        host_.setScripts(std::move(scripts));
    }

  private:
    ledro::test::ScriptedHost host_{std::vector<ledro::test::HostScript>{}};
};

}  // namespace fuzzenv
