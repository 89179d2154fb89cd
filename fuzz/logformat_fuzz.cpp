// Fuzz target for the multi-line log records: FormatJsonString on the input
// bytes (heap input of exactly their size, 2048-byte destination), then a
// hex dump and a JSON record of the same bytes into a work directory.
//
// Checks: a rejected input leaves the destination untouched; an accepted one
// gives a terminated text of at most 2047 characters which, with blanks and
// line feeds removed, is the input up to its last structural character
// (when nothing was cut and the input holds no zero byte); each record's file size is exactly what its layout implies.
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

const size_t kOutSize = 2048;
const unsigned char kFill = 0x5A;
const std::string& gWork = fuzzenv::WorkDir();  // also the current directory

// Sum of the sizes of the files in the work directory; removes them.
long long TakeFiles()
{
    long long total = 0;
    DIR* d = opendir(gWork.c_str());
    if (!d) abort();
    while (dirent* e = readdir(d)) {
        std::string path = gWork + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += st.st_size;
            unlink(path.c_str());
        }
    }
    closedir(d);
    return total;
}

std::string Strip(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

bool Structural(char c)
{
    return c == '{' || c == ',' || c == '}' || c == ']';
}

// "[" 19-character time "][unit][line]" ... as the writers print it.
long long HeadSize(const char* fmtTail, const char* unit, int line, int len)
{
    char head[128], tail[64];
    int n = snprintf(head, sizeof head, "[0000-00-00 00:00:00][%s][%d]", unit, line);
    int m = snprintf(tail, sizeof tail, fmtTail, len);
    return n + m;
}

const long long kSeparatorLine = 81;  // 80 dashes and a line feed
const long long kDumpLine = 78;       // 77 columns and a line feed (offsets < 10000)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::MakeWorkDir("ledro-logformat-fuzz");
    setenv("LOG_FILE_PATH", gWork.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 9000) return 0;  // keeps dump offsets below 10000
    const int len = static_cast<int>(size);

    std::unique_ptr<char[]> in(new char[size ? size : 1]);
    if (size) memcpy(in.get(), data, size);
    std::unique_ptr<char[]> out(new char[kOutSize]);
    memset(out.get(), kFill, kOutSize);

    Check(FormatJsonString(in.get(), len, out.get()) == 0);
    const bool accepted = len >= 2 && len <= 2047 && in[0] == '{';
    std::string formatted;
    if (!accepted) {
        for (size_t i = 0; i < kOutSize; i++) Check(static_cast<unsigned char>(out[i]) == kFill);
    } else {
        const char* end = static_cast<const char*>(memchr(out.get(), '\0', kOutSize));
        Check(end != nullptr);
        formatted.assign(static_cast<const char*>(out.get()), end);
        Check(formatted.size() <= 2047);
        std::string input(in.get(), size);
        if (input.find('\0') == std::string::npos && formatted.size() < 2047) {
            size_t last = input.size();
            while (last > 0 && !Structural(input[last - 1])) last--;
            Check(Strip(formatted) == Strip(input.substr(0, last)));
        }
    }

    char logName[] = "dump.log.";
    TakeFiles();
    Check(JxDebugString(logName, 2, "commonfunc", 77, in.get(), len) == 0);
    long long lines = (len + 15) / 16;
    Check(TakeFiles() ==
          HeadSize("len=%d\n", "commonfunc", 77, len) + 2 * kSeparatorLine + lines * kDumpLine);

    char unit[] = "LedroDll";
    std::unique_ptr<char[]> json(new char[size ? size : 1]);
    if (size) memcpy(json.get(), data, size);
    Check(JxDebugJsonString(logName, 2, unit, 9, json.get(), len) == 0);
    // The record holds the formatted text up to its first zero byte.
    long long body = static_cast<long long>(strlen(formatted.c_str()));
    Check(TakeFiles() == HeadSize("JsonStringlen[%d]\n", unit, 9, len) + 2 * kSeparatorLine + body);
    return 0;
}
