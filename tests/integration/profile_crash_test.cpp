// Crash safety of the profile writer: a child process rewrites an entry of
// the profile file in a loop, alternating two values of different lengths,
// and is killed with SIGKILL at random moments.  After every kill the
// profile file must be byte for byte either the whole old or the whole new
// file.  A kill between creating the writer's temporary file and renaming
// it may leave that temporary file behind; those are counted (reported as
// the test property "stray_temp_files") and removed.  Given a link, the
// writer replaces the link's target, and the link must survive every kill.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"

using namespace ledro::test;

namespace {

using WriteFn = int(const char*, const char*, char*, char*);

constexpr int kKills = 200;
constexpr int kMaxDelayMicros = 3000;  // kill moment after the first rewrite
constexpr int kStartTimeoutMillis = 5000;

const char kShortValue[] = "7";
const char kLongValue[] = "1234567890123456789012345678901234567890";

// The profile file with BatSeq holding value, in the form the writer gives
// the rewritten line ("name=value\n"), every other line kept as it stands.
std::string Profile(const std::string& value)
{
    return "; cash register 12\r\n"
           "[NETWORK]\n"
           "SvrAddr = 127.0.0.1   ; host\n"
           "SvrPort=9000\n"
           "[LEDRO]\n"
           "PosId=12345678\n"
           "BatSeq=" +
           value +
           "\n"
           "MchntId=123456789012\n"
           "[CONFIG]\n"
           "GRTuiHuo=1";
}

struct CrashCase {
    const char* name;
    const char* subdir;  // "" = the current directory, relative name
    bool viaLink;        // the writer is given ./Ledro.ini, a link to subdir/Ledro.ini
};

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileCrash : public testing::TestWithParam<CrashCase> {
  protected:
    TempDir dir;
    ScopedEnv logPath{"LOG_FILE_PATH", dir.path()};
    LoadedLedro lib;
};

// Entries of dir whose name is not in keep.
std::vector<std::string> OtherEntries(const std::string& dir, const std::string& keep)
{
    std::vector<std::string> names = DirNames(dir);
    names.erase(std::remove(names.begin(), names.end(), keep), names.end());
    return names;
}

// Child: rewrites the entry forever; after the first rewrite it tells the
// parent through the pipe.  Exits with 3 when a rewrite fails.
[[noreturn]] void RewriteForever(WriteFn* write, const std::string& path, int readyFd)
{
    std::string file = path;
    char shortValue[sizeof kShortValue];
    char longValue[sizeof kLongValue];
    memcpy(shortValue, kShortValue, sizeof kShortValue);
    memcpy(longValue, kLongValue, sizeof kLongValue);
    for (unsigned i = 0;; i++) {
        if (write("LEDRO", "BatSeq", (i & 1) ? shortValue : longValue, &file[0]) != 0) _exit(3);
        if (i == 0) {
            char c = 1;
            if (::write(readyFd, &c, 1) != 1) _exit(4);
            close(readyFd);
        }
    }
}

TEST_P(ProfileCrash, KilledWriterLeavesWholeOldOrNewFile)
{
    auto* write = lib.fn<WriteFn>("_Z25WritePrivateProfileStringPKcS0_PcS1_");
    ASSERT_NE(write, nullptr);
    std::string sub = GetParam().subdir;
    std::string where = sub.empty() ? dir.path() : dir.file(sub);
    if (!sub.empty()) ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    const std::string target = sub.empty() ? std::string("Ledro.ini") : sub + "/Ledro.ini";
    const std::string shortFile = Profile(kShortValue), longFile = Profile(kLongValue);
    ASSERT_NE(shortFile.size(), longFile.size());
    WriteFile(target, shortFile);
    const bool viaLink = GetParam().viaLink;
    if (viaLink) ASSERT_EQ(symlink(target.c_str(), "Ledro.ini"), 0);
    const std::string path = viaLink ? std::string("Ledro.ini") : target;

    std::mt19937 rng(20240131u);
    std::uniform_int_distribution<int> delay(0, kMaxDelayMicros);
    int seenShort = 0, seenLong = 0, strays = 0;
    for (int k = 0; k < kKills; k++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            RewriteForever(write, path, fds[1]);
        }
        close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        bool started = poll(&pfd, 1, kStartTimeoutMillis) == 1;
        close(fds[0]);
        if (started) usleep(static_cast<useconds_t>(delay(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "writer did not complete its first rewrite";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "writer stopped on its own, status " << status << " at kill " << k;

        if (viaLink) {
            char text[256];
            ssize_t n = readlink("Ledro.ini", text, sizeof text);
            ASSERT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), target)
                << "kill " << k << " replaced the link";
        }
        std::string now = ReadFile(path);
        if (now == shortFile) {
            seenShort++;
        } else if (now == longFile) {
            seenLong++;
        } else {
            FAIL() << "kill " << k << " left a profile of " << now.size()
                   << " bytes that is neither the old nor the new file:\n"
                   << now;
        }

        // Anything else in the directory is a writer's temporary file.
        for (const std::string& name : OtherEntries(where, "Ledro.ini")) {
            if (sub.empty() && name.rfind("LedroDll.log.", 0) == 0) continue;
            if (sub.empty() && name.rfind("softterm.", 0) == 0) continue;
            EXPECT_EQ(name.rfind(".Ledro.ini.", 0), 0u) << "unexpected file " << name;
            strays++;
            unlink((where + "/" + name).c_str());
        }
    }
    RecordProperty("stray_temp_files", strays);
    RecordProperty("kills", kKills);
    std::cout << "[ profile crash ] " << kKills << " kills: old/new file " << seenShort << "/"
              << seenLong << " times, " << strays << " stray temporary file(s) removed\n";
    EXPECT_EQ(seenShort + seenLong, kKills);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProfileCrash,
                         testing::Values(CrashCase{"CurrentDirectory", "", false},
                                         CrashCase{"Subdirectory", "etc", false},
                                         CrashCase{"ThroughALink", "shared", true}),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
