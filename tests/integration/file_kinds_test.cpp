// The register's files as real installations have them: Ledro.ini and the
// day's log file of every kind and condition, through a settlement of the
// loaded library against a scripted host (the settlement rewrites Seq,
// PosSeq, Seq3 and BatSeq).  Each row checks the call's result and time,
// the profile's bytes, its links, mode and owner afterwards, what the
// reader sees in it, the log line of a failed BatSeq rewrite and the
// messages on the standard output.
//
// A second table puts the standard output on a pipe whose reader has gone:
// the register must survive the profile functions' messages.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/txn_env.h"
#include "tests/support/gtest_rows.h"
#include "tests/support/bounds.h"

namespace ledro::test::txn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// The host answers at once: a call that takes longer than the slack is held
// by a file it should never have waited on.
constexpr auto kCallBound = std::chrono::milliseconds(static_cast<int>(kCallSlackSeconds * 1000));
// When a call overruns the bound, the test frees whatever holds it.
constexpr auto kRescueAfter = kCallBound + std::chrono::milliseconds(1500);

const std::string kSrc = "000000001000"
                         "0002"
                         "000000000500"
                         "0001";
const std::string kAnswer = "00"
                            "000000001000"
                            "002"
                            "000000000500"
                            "001"
                            "ABCDEF";

// The profile before the settlement; <PORT> is the scripted host's port.
std::string Before(const std::string& batSeqLine = "BatSeq=41\n", const std::string& eol = "\n",
                   const std::string& last = "GRTuiHuo=1\n")
{
    return "[NETWORK]" + eol + "SvrAddr=127.0.0.1" + eol + "SvrPort=<PORT>" + eol + "TimeOut=2" +
           eol + "[LEDRO]" + eol + "PosId=12345678" + eol + "MchntId=123456789012" + eol +
           batSeqLine + "Seq=0" + eol + "PosSeq=0" + eol + "Seq3=0" + eol + "[CONFIG]" + eol +
           "AutoCheckTime=0" + eol + last;
}

// The same profile after an approved settlement of batch 000041: BatSeq
// rewritten in the writer's form, every other byte as it was.
std::string After(const std::string& eol = "\n", const std::string& last = "GRTuiHuo=1\n")
{
    return "[NETWORK]" + eol + "SvrAddr=127.0.0.1" + eol + "SvrPort=<PORT>" + eol + "TimeOut=2" +
           eol + "[LEDRO]" + eol + "PosId=12345678" + eol + "MchntId=123456789012" + eol +
           "BatSeq=42\n"
           "Seq=0" +
           eol + "PosSeq=0" + eol + "Seq3=0" + eol + "[CONFIG]" + eol + "AutoCheckTime=0" + eol +
           last;
}

// A BatSeq line of exactly n characters before its line feed: the value
// and a comment that fills the rest.
std::string LongBatSeqLine(size_t n)
{
    std::string line = "BatSeq=41 ; do not edit";
    while (line.size() < n) line += " do not edit";
    line.resize(n - 16);
    return line + " TimeOut=0 [tail\n";
}

// A comment line of n characters in [CONFIG] whose second 255-character
// piece reads as an entry: the reader sees AutoCheckTime=7 there.
std::string LongLineWithHiddenEntry(size_t n)
{
    std::string line = ";" + std::string(254, 'c') + "AutoCheckTime=7 ";
    line.resize(n, 'c');
    return line + "\n";
}

enum class Kind {
    Regular,
    LinkOneLevel,      // Ledro.ini -> shared/Ledro.ini
    LinkTwoLevels,     // Ledro.ini -> lane/Ledro.ini -> ../shared/Ledro.ini
    DanglingLink,      // Ledro.ini -> shared/missing.ini
    ReadOnlyAsNobody,  // root's 0444 profile, directory open to all, call as nobody
    OtherOwnerAsRoot,  // nobody's 0640 profile rewritten by root
    Directory,         // Ledro.ini is a directory
    FifoAlone,         // Ledro.ini is a FIFO nobody writes
    FifoHeldOpen,      // ... one that a writer holds open and never feeds
    LogFifoAlone,      // the day's log file is a FIFO nobody reads
    LogFifoStalled,    // ... one whose reader stopped draining it (full)
    LogDirectory,      // the day's log file is a directory
    FullFsProfile,     // Ledro.ini on a full file system
    FullFsLog,         // the log directory on a full file system
};

struct KindCase {
    const char* name;
    Kind kind;
    std::string before;  // the profile's bytes (of the final file)
    int result;
    std::string after;      // the profile's bytes afterwards
    std::string logLine;    // a text the log must hold ("" none)
    std::string stdoutHas;  // a text the standard output must hold ("" none)
};
LEDRO_ROW_PRINTS_ITS_NAME(KindCase)

bool NeedsRoot(Kind k)
{
    return k == Kind::ReadOnlyAsNobody || k == Kind::OtherOwnerAsRoot || k == Kind::FullFsProfile ||
           k == Kind::FullFsLog;
}

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

std::string ReadLink(const std::string& path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

struct stat Stat(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// What the profile reader gives for the settings that no settlement
// rewrites, through the loaded library.
std::map<std::string, std::string> ReaderView(LoadedLedro& lib, const std::string& file)
{
    using ReadFn = int(const char*, const char*, char*, char*, int, char*);
    auto* read = lib.fn<ReadFn>("_Z23GetPrivateProfileStringPKcS0_PcS1_iS1_");
    std::map<std::string, std::string> view;
    std::string name = file;
    for (auto [section, entry] : {std::pair{"NETWORK", "SvrAddr"},
                                  {"NETWORK", "SvrPort"},
                                  {"NETWORK", "TimeOut"},
                                  {"LEDRO", "PosId"},
                                  {"LEDRO", "MchntId"},
                                  {"CONFIG", "AutoCheckTime"},
                                  {"CONFIG", "GRTuiHuo"}}) {
        char value[300] = {};
        int ret = read(section, entry, nullptr, value, sizeof value, name.data());
        view[std::string(section) + "/" + entry] = ret == 0 ? std::string(value) : "<none>";
    }
    return view;
}

// A small tmpfs mounted for one row, filled to the last byte; unmounted
// (lazily, so a working directory inside it does not keep it) at the end.
class FullTmpfs {
  public:
    explicit FullTmpfs(const std::string& dir) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount("ledro-full", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    }
    ~FullTmpfs()
    {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes a filler file until the file system is full.
    void fill()
    {
        int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && write(fd, block.data(), 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

class FileKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FileKinds, SettlementKeepsTheFilesAndReturnsInTime)
{
    const KindCase& c = GetParam();
    if (NeedsRoot(c.kind) && geteuid() != 0)
        GTEST_SKIP() << "needs root: another uid to run as, chown or a tmpfs mount";

    TxnEnv env;
    env.term().setRecord(kPosId, "000317", "000041");
    ScriptedHost host({HostScript::Answer(kAnswer)});
    const std::string port = std::to_string(host.port());
    const std::string before = Replace(c.before, "<PORT>", port);
    const std::string after = Replace(c.after, "<PORT>", port);
    const std::string dir = env.dir();
    LoadedLedro& lib = env.ledro();

    // Where the profile's bytes live and which links lead there.
    std::string profileDir = dir;
    std::string finalFile = dir + "/Ledro.ini";
    std::vector<std::pair<std::string, std::string>> links;  // link, its text
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<FullTmpfs> fs;
    int heldFd = -1;   // the FIFO end the test holds
    std::string fifo;  // the FIFO of the row
    auto mkdirs = [&](const char* sub) { ASSERT_EQ(mkdir((dir + "/" + sub).c_str(), 0755), 0); };

    unlink((dir + "/Ledro.ini").c_str());
    switch (c.kind) {
    case Kind::LinkOneLevel:
        mkdirs("shared");
        finalFile = dir + "/shared/Ledro.ini";
        profileDir = dir + "/shared";
        mode = 0640;
        links = {{dir + "/Ledro.ini", "shared/Ledro.ini"}};
        break;
    case Kind::LinkTwoLevels:
        mkdirs("shared");
        mkdirs("lane");
        finalFile = dir + "/shared/Ledro.ini";
        profileDir = dir + "/shared";
        links = {{dir + "/Ledro.ini", "lane/Ledro.ini"},
                 {dir + "/lane/Ledro.ini", "../shared/Ledro.ini"}};
        break;
    case Kind::DanglingLink:
        mkdirs("shared");
        finalFile = "";
        links = {{dir + "/Ledro.ini", "shared/missing.ini"}};
        break;
    case Kind::ReadOnlyAsNobody:
        mode = 0444;
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        for (const char* f : {"softterm.conf", "softterm.state", "softterm.calls"})
            chmod((dir + "/" + f).c_str(), 0666);
        break;
    case Kind::OtherOwnerAsRoot:
        mode = 0640;
        uid = kNobody;
        gid = kNogroup;
        break;
    case Kind::Directory:
        finalFile = "";
        mkdirs("Ledro.ini");
        break;
    case Kind::FifoAlone:
    case Kind::FifoHeldOpen:
        finalFile = "";
        fifo = dir + "/Ledro.ini";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        if (c.kind == Kind::FifoHeldOpen) heldFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        break;
    case Kind::LogFifoAlone:
    case Kind::LogFifoStalled:
        fifo = TodayLogPath(dir);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        if (c.kind == Kind::LogFifoStalled) {
            heldFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            std::string block(4096, 'x');
            while (write(w, block.data(), block.size()) > 0) {
            }
            close(w);
        }
        break;
    case Kind::LogDirectory: ASSERT_EQ(mkdir(TodayLogPath(dir).c_str(), 0755), 0); break;
    case Kind::FullFsProfile:
    case Kind::FullFsLog:
        fs.emplace(dir + "/fs");
        if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        if (c.kind == Kind::FullFsProfile) {
            // The register works in the full file system; device files and
            // the log stay outside it.
            ASSERT_EQ(chdir((dir + "/fs").c_str()), 0);
            profileDir = dir + "/fs";
            finalFile = profileDir + "/Ledro.ini";
        } else {
            setenv("LOG_FILE_PATH", (dir + "/fs").c_str(), 1);
        }
        break;
    case Kind::Regular: break;
    }
    for (const auto& [link, text] : links) ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
    if (!finalFile.empty()) {
        WriteFile(finalFile, before);
        ASSERT_EQ(chown(finalFile.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(finalFile.c_str(), mode), 0);
    }
    if (fs) fs->fill();
    const std::vector<std::string> profileDirBefore = DirNames(profileDir);
    std::map<std::string, std::string> viewBefore;
    if (!finalFile.empty()) viewBefore = ReaderView(lib, finalFile);
    struct stat fifoBefore {};
    if (!fifo.empty()) fifoBefore = Stat(fifo);
    int pendingBefore = 0;
    if (c.kind == Kind::LogFifoStalled) ioctl(heldFd, FIONREAD, &pendingBefore);

    // The call; a call that overruns its bound is freed so the test ends.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        const auto until = Clock::now() + kRescueAfter;
        while (!done && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done || fifo.empty()) return;
        if (heldFd >= 0 && c.kind == Kind::FifoHeldOpen) {
            close(heldFd);
            heldFd = -1;
        }
        char sink[4096];
        while (!done) {
            if (c.kind == Kind::LogFifoStalled) {
                while (read(heldFd, sink, sizeof sink) > 0) {
                }
            } else if (c.kind == Kind::FifoAlone || c.kind == Kind::FifoHeldOpen) {
                int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::string dest = MarkedBuffer();
    int result = -100;
    fflush(nullptr);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    if (c.kind == Kind::ReadOnlyAsNobody) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
                _exit(90);
            int r = env.run(6231, &dest, 0, kSrc.c_str());
            if (write(fds[1], &r, sizeof r) != sizeof r) _exit(91);
            if (write(fds[1], dest.data(), dest.size()) != static_cast<ssize_t>(dest.size()))
                _exit(92);
            _exit(0);
        }
        close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 10000), 1) << "the call as nobody did not end";
        if (read(fds[0], &result, sizeof result) == sizeof result)
            EXPECT_EQ(read(fds[0], dest.data(), dest.size()), static_cast<ssize_t>(dest.size()));
        close(fds[0]);
        int status = 0;
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    } else {
        result = env.run(6231, &dest, 0, kSrc.c_str());
    }
    const auto elapsed = Clock::now() - start;
    done = true;
    rescue.join();
    fflush(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.kind == Kind::FullFsProfile) ASSERT_EQ(chdir(dir.c_str()), 0);

    // The call.
    EXPECT_EQ(result, c.result);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
              kCallBound.count())
        << "ms for the call: it waited on a file it should never wait on";
    EXPECT_EQ(host.connections(), c.result == 4 ? 0 : 1);

    // The profile: bytes, links, mode, owner, nothing left beside it.
    for (const auto& [link, text] : links) EXPECT_EQ(ReadLink(link), text) << link;
    if (!finalFile.empty()) {
        EXPECT_EQ(Hex(ReadFile(finalFile)), Hex(after)) << ReadFile(finalFile);
        struct stat st = Stat(finalFile);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        for (const std::string& name : DirNames(profileDir))
            if (std::find(profileDirBefore.begin(), profileDirBefore.end(), name) ==
                profileDirBefore.end())
                EXPECT_TRUE(dir + "/" + name == TodayLogPath(dir) || name == "softterm.calls")
                    << "file left beside the profile: " << name;
        if (!viewBefore.empty()) EXPECT_EQ(ReaderView(lib, finalFile), viewBefore);
    }
    for (const char* sub : {"", "/shared", "/lane", "/fs"})
        for (const std::string& name : DirNames(dir + sub))
            EXPECT_NE(name.rfind(".Ledro.ini", 0), 0u) << "temporary file left: " << dir + sub;
    switch (c.kind) {
    case Kind::DanglingLink:
        EXPECT_FALSE(FileExists(dir + "/shared/missing.ini"));
        EXPECT_TRUE(DirNames(dir + "/shared").empty());
        break;
    case Kind::Directory:
        EXPECT_TRUE(S_ISDIR(Stat(dir + "/Ledro.ini").st_mode));
        EXPECT_TRUE(DirNames(dir + "/Ledro.ini").empty());
        break;
    case Kind::LogDirectory:
        EXPECT_TRUE(S_ISDIR(Stat(TodayLogPath(dir)).st_mode));
        EXPECT_TRUE(DirNames(TodayLogPath(dir)).empty());
        break;
    default: break;
    }
    if (!fifo.empty()) {
        // Still the FIFO, never written (a write to a FIFO stamps its time).
        struct stat st = Stat(fifo);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mtim.tv_sec, fifoBefore.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, fifoBefore.st_mtim.tv_nsec) << "the FIFO was written";
    }
    if (c.kind == Kind::LogFifoStalled) {
        int pending = 0;
        ioctl(heldFd, FIONREAD, &pending);
        EXPECT_EQ(pending, pendingBefore);
    }
    if (heldFd >= 0) close(heldFd);

    // What the register and its administrator see.
    if (!c.logLine.empty()) EXPECT_TRUE(env.logHas(c.logLine)) << c.logLine << "\n" << env.log();
    const bool logReadable = c.kind != Kind::FullFsLog && c.kind != Kind::LogFifoAlone &&
                             c.kind != Kind::LogFifoStalled && c.kind != Kind::LogDirectory;
    if (logReadable && c.logLine.empty()) EXPECT_FALSE(env.logHas("not written")) << env.log();
    if (!c.stdoutHas.empty()) EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
    if (c.stdoutHas.empty()) EXPECT_EQ(out, "");
}

const std::string kNoIni = "Open INI fail!File name :./Ledro.ini\nsectionNETWORK   entrySvrAddr\n";
const std::string kNoWrite = "Open INI fail!\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, FileKinds,
    ::testing::Values(
        KindCase{"Regular", Kind::Regular, Before(), 0, After(), "", ""},
        KindCase{"SymlinkOneLevel", Kind::LinkOneLevel, Before(), 0, After(), "", ""},
        KindCase{"SymlinkTwoLevels", Kind::LinkTwoLevels, Before(), 0, After(), "", ""},
        // A dangling link is a missing file: defaults, nothing sent, no file made.
        KindCase{"DanglingLink", Kind::DanglingLink, "", 4, "", "connect Error", kNoIni},
        // The profile's own protection holds: nothing changes, the failed
        // BatSeq rewrite is logged, the approved settlement stays 0.
        KindCase{"ReadOnlyAsNobody", Kind::ReadOnlyAsNobody, Before(), 0, Before(),
                 "SetBatSeq BatSeq=42 not written to ./Ledro.ini Error:13 Permission denied",
                 kNoWrite},
        KindCase{"OtherOwnerKeptByRoot", Kind::OtherOwnerAsRoot, Before(), 0, After(), "", ""},
        KindCase{"Directory", Kind::Directory, "", 4, "", "connect Error", kNoIni},
        KindCase{"FifoWithoutWriter", Kind::FifoAlone, "", 4, "", "connect Error", kNoIni},
        KindCase{"FifoHeldOpenNeverFed", Kind::FifoHeldOpen, "", 4, "", "connect Error", kNoIni},
        KindCase{"LogFifoWithoutReader", Kind::LogFifoAlone, Before(), 0, After(), "", ""},
        KindCase{"LogFifoReaderStalled", Kind::LogFifoStalled, Before(), 0, After(), "", ""},
        KindCase{"LogIsADirectory", Kind::LogDirectory, Before(), 0, After(), "", ""},
        KindCase{"FullFileSystemProfile", Kind::FullFsProfile, Before(), 0, Before(),
                 "SetBatSeq BatSeq=42 not written to ./Ledro.ini Error:28 No space left on device",
                 ""},
        KindCase{"FullFileSystemLog", Kind::FullFsLog, Before(), 0, After(), "", ""},
        // Lines of any length survive byte for byte; the rewritten entry
        // takes its whole line with it.
        KindCase{"BatSeqLine254", Kind::Regular, Before(LongBatSeqLine(254)), 0, After(), "", ""},
        KindCase{"BatSeqLine255", Kind::Regular, Before(LongBatSeqLine(255)), 0, After(), "", ""},
        KindCase{"BatSeqLine256", Kind::Regular, Before(LongBatSeqLine(256)), 0, After(), "", ""},
        KindCase{"BatSeqLine4096", Kind::Regular, Before(LongBatSeqLine(4096)), 0, After(), "", ""},
        KindCase{"LongLinesElsewhere", Kind::Regular,
                 Before() + LongLineWithHiddenEntry(255) + LongLineWithHiddenEntry(256) +
                     LongLineWithHiddenEntry(4096),
                 0,
                 After() + LongLineWithHiddenEntry(255) + LongLineWithHiddenEntry(256) +
                     LongLineWithHiddenEntry(4096),
                 "", ""},
        KindCase{"CrLf", Kind::Regular, Before("BatSeq=41\r\n", "\r\n", "GRTuiHuo=1\r\n"), 0,
                 After("\r\n", "GRTuiHuo=1\r\n"), "", ""},
        KindCase{"NoFinalNewline", Kind::Regular, Before("BatSeq=41\n", "\n", "GRTuiHuo=1"), 0,
                 After("\n", "GRTuiHuo=1"), "", ""},
        KindCase{"BatSeqLastWithoutNewline", Kind::Regular,
                 "[LEDRO]\nSeq=0\nPosSeq=0\nSeq3=0\n[NETWORK]\nSvrAddr=127.0.0.1\n"
                 "SvrPort=<PORT>\nTimeOut=2\n[LEDRO]\nBatSeq=41",
                 0,
                 "[LEDRO]\nSeq=0\nPosSeq=0\nSeq3=0\n[NETWORK]\nSvrAddr=127.0.0.1\n"
                 "SvrPort=<PORT>\nTimeOut=2\n[LEDRO]\nBatSeq=42\n",
                 "", "", }),
    ::ledro::test::ByRowName());
// clang-format on

// ---------------------------------------------------------------------------
// Standard output on a pipe whose reader has gone.

enum class Buffering { None, Line, Full };

struct StdoutCase {
    const char* name;
    Buffering buffering;
    bool sigpipeBlocked;  // the register itself blocks SIGPIPE
};
LEDRO_ROW_PRINTS_ITS_NAME(StdoutCase)

class BrokenStdout : public ::testing::TestWithParam<StdoutCase> {};

// A register whose profile is missing runs settlements with its standard
// output on a broken pipe: every profile call prints its message, and the
// process must neither die of SIGPIPE (status 141) nor find its SIGPIPE
// disposition, mask or pending signals changed.
TEST_P(BrokenStdout, RegisterSurvivesTheMessages)
{
    const StdoutCase& c = GetParam();
    TxnEnv env;
    unlink((env.dir() + "/Ledro.ini").c_str());
    env.ledro();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0) _exit(80);
        close(fds[0]);  // the reader is gone
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(81);
        close(fds[1]);
        if (c.buffering == Buffering::None) setvbuf(stdout, nullptr, _IONBF, 0);
        if (c.buffering == Buffering::Line) setvbuf(stdout, nullptr, _IOLBF, 0);
        if (c.buffering == Buffering::Full) setvbuf(stdout, nullptr, _IOFBF, 4096);
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        if (c.sigpipeBlocked) sigprocmask(SIG_BLOCK, &pipeSet, nullptr);
        sigset_t maskBefore;
        sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
        // Enough calls to fill a full buffer many times over.
        for (int i = 0; i < 30; i++) {
            std::string dest = MarkedBuffer();
            if (env.run(6231, &dest, 0, kSrc.c_str()) != 4) _exit(82);
        }
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_DFL) _exit(83);
        sigset_t maskAfter, pending;
        sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
        if (sigismember(&maskAfter, SIGPIPE) != sigismember(&maskBefore, SIGPIPE)) _exit(84);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) _exit(85);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status))
        << "died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pipes, BrokenStdout,
    ::testing::Values(StdoutCase{"Unbuffered", Buffering::None, false},
                      StdoutCase{"LineBuffered", Buffering::Line, false},
                      StdoutCase{"FullyBuffered", Buffering::Full, false},
                      StdoutCase{"UnbufferedSigpipeBlocked", Buffering::None, true}),
    ::ledro::test::ByRowName());
// clang-format on

}  // namespace
}  // namespace ledro::test::txn
