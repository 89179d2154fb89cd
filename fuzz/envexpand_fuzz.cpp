// Fuzz target for the log directory expansion and log file naming.
//
// Input: one flag byte, then a text (up to its first zero byte).
//   - ReplaceEnvVar and ConvertEnv on the first 127 characters of the text,
//     in heap buffers of exactly 128 bytes;
//   - OpenLogFile (daily or size mode) and JxLog with the directory
//     "<work dir>/" + text, so every file stays inside the work directory;
//     the line's message is the text itself (cut when long).
// The environment is replaced by a few controlled variables; ".." in the
// text is defused so no name can leave the work directory.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "ledro_internals.h"

namespace {

using fuzzenv::Check;

const std::string& gWork = fuzzenv::WorkDir();  // also the current directory

void RemoveFilesIn(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

void CleanWork()
{
    RemoveFilesIn(gWork);
    RemoveFilesIn(gWork + "/home");
    RemoveFilesIn(gWork + "/home/log");
    RemoveFilesIn(gWork + "/pos.d");
}

// Copy of at most nMax characters of s in a heap block of exactly nSize bytes.
std::unique_ptr<char[]> Exact(const std::string& s, size_t nMax, size_t nSize)
{
    std::unique_ptr<char[]> buf(new char[nSize]);
    size_t n = s.size() < nMax ? s.size() : nMax;
    memcpy(buf.get(), s.data(), n);
    buf[n] = '\0';
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::MakeWorkDir("ledro-envexpand-fuzz");
    mkdir("home", 0755);
    mkdir("home/log", 0755);
    mkdir("pos.d", 0755);

    clearenv();
    setenv("HOME", (gWork + "/home").c_str(), 1);
    setenv("USER", "pos", 1);
    setenv("EMPTY", "", 1);
    setenv("DOLLAR", "$USER", 1);
    setenv("LONGVAR", std::string(120, 'v').c_str(), 1);
    setenv("HOME-x", "dash", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned flags = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1),
                     strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

    // Pure text functions: the text as given, in their 128-byte contract.
    {
        auto s = Exact(text, 127, 128);
        int r = ReplaceEnvVar(s.get());
        Check(r == 0 || r == -1);
        Check(strlen(s.get()) <= 127);
        auto c = Exact(text, 127, 128);
        r = ConvertEnv(c.get());
        Check(r == 0 || r == -1);
        Check(strlen(c.get()) <= 127);
        if (r == -1) Check(strncmp(c.get(), text.c_str(), 127) == 0);
    }

    // Names on disk: always below the work directory.
    std::string safe = text;
    for (size_t i = 0; i + 1 < safe.size(); i++)
        if (safe[i] == '.' && safe[i + 1] == '.') safe[i + 1] = '_';
    std::string dir = gWork + "/" + safe;

    static char bases[4][48] = {"LedroDll.log.", "", "x",
                                "a-rather-long-base-name-of-the-log-file-"};
    char* base = bases[flags & 3];
    char when[16] = "202401310930";
    int nMode = (flags & 4) ? 1 : 2;

    auto d = Exact(dir, dir.size(), dir.size() + 1);
    int r = OpenLogFile(d.get(), base, nMode, (flags & 8) ? 0 : 5, when);
    Check(strcmp(d.get(), dir.c_str()) == 0);  // directory text not modified
    if (r == 0) {
        fputs("direct\n", fp);
        fclose(fp);
    } else {
        Check(r > 40000);
    }

    // One static entry for the fuzzed directory: setenv would keep a copy of
    // every distinct value and grow the process for the whole run.
    static char logPathEntry[sizeof("LOG_FILE_PATH=") + 4096];
    snprintf(logPathEntry, sizeof logPathEntry, "LOG_FILE_PATH=%s", dir.c_str());
    putenv(logPathEntry);
    if (flags & 16) unsetenv("HOME");
    r = JxLog(base, (flags & 32) ? 100 : 2, "postxn", 42, "%s", text.c_str());
    Check(r == 0 || r > 40000);
    setenv("HOME", (gWork + "/home").c_str(), 1);

    static unsigned runs;
    if (++runs % 256 == 0) CleanWork();
    return 0;
}
