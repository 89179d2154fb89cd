// Fuzz target for the profile file functions: the input is a profile file.
// Reads a few entries with destinations of exact sizes, normalises every
// input line in a buffer of exactly its size, and rewrites an entry in a
// copy, checking that the writer and reader agree and that the writer
// leaves no temporary file behind and a not-found write changes nothing.
// ReadInit's one scan must give the settings the eight single reads give.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "ledro_internals.h"

namespace {

using fuzzenv::Check;

struct WorkDir {
    std::string path;
    WorkDir() : path(fuzzenv::MakeTempDir("ledro-profile-fuzz")) {}
    ~WorkDir()
    {
        unlink((path + "/Ledro.ini").c_str());
        unlink((path + "/Copy.ini").c_str());
        rmdir(path.c_str());
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

WorkDir& Dir()
{
    static WorkDir dir;
    return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size)
{
    ledro::test::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
}

std::string Read(const std::string& path)
{
    return ledro::test::ReadFile(path);
}

size_t CountEntries(const std::string& dir)
{
    return ledro::test::DirNames(dir).size();
}

// Reads one entry into a heap destination of exactly `size` bytes.
int ReadInto(const char* section, const char* entry, int size, std::string* value)
{
    std::unique_ptr<char[]> dest(new char[size]);
    memset(dest.get(), 'Z', size);
    std::string file = Dir().file("Ledro.ini");
    int ret = GetPrivateProfileString(section, entry, nullptr, dest.get(), size, &file[0]);
    if (ret == 0) {
        size_t len = strnlen(dest.get(), size);
        Check(len < static_cast<size_t>(size));
        if (value) value->assign(dest.get(), len);
    } else {
        Check(ret == -1);
        Check(dest[0] == 'Z');
    }
    return ret;
}

void NormaliseLines(const uint8_t* data, size_t size)
{
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n') ++end;
        if (end < size) ++end;  // the line feed belongs to the line
        size_t len = end - start;
        std::unique_ptr<char[]> line(new char[len + 1]);
        memcpy(line.get(), data + start, len);
        line[len] = '\0';
        size_t before = strlen(line.get());
        clearBlank(line.get());
        size_t after = strlen(line.get());
        Check(after <= before);
        Check(strpbrk(line.get(), ";\n") == nullptr);
        std::string once(line.get());
        clearBlank(line.get());
        Check(once == line.get());  // normalising is idempotent

        isThisEntry(line.get(), "BatSeq");
        if (isSection(line.get())) isThisSection(line.get(), "LEDRO");
        if (strchr(line.get(), '=')) {
            int limit = static_cast<int>(after % 17);
            std::unique_ptr<char[]> dest(new char[limit + 1]);
            cutContent(line.get(), dest.get(), limit);
            Check(strlen(dest.get()) <= static_cast<size_t>(limit));
        }
        start = end;
    }
}

// ReadInit against GetPrivateProfileString/Int read one by one, from the
// same earlier values (full text buffers, so a byte past a value shows).
void CompareSettingsLoad()
{
    char addr[sizeof gSvrAddr], pos[sizeof gPosId], mchnt[sizeof gMchntId];
    memset(addr, 'a', sizeof addr);
    memset(pos, 'p', sizeof pos);
    memset(mchnt, 'm', sizeof mchnt);
    memcpy(gSvrAddr, addr, sizeof addr);
    memcpy(gPosId, pos, sizeof pos);
    memcpy(gMchntId, mchnt, sizeof mchnt);
    std::string file = Dir().file("Ledro.ini");
    char* ini = &file[0];
    GetPrivateProfileString("NETWORK", "SvrAddr", nullptr, addr, sizeof addr, ini);
    int port = GetPrivateProfileInt("NETWORK", "SvrPort", 0, ini);
    int timeOut = GetPrivateProfileInt("NETWORK", "TimeOut", 0, ini);
    GetPrivateProfileString("LEDRO", "PosId", nullptr, pos, sizeof pos, ini);
    GetPrivateProfileString("LEDRO", "MchntId", nullptr, mchnt, sizeof mchnt, ini);
    long batSeq = GetPrivateProfileInt("LEDRO", "BatSeq", 0, ini);
    int autoCheck = GetPrivateProfileInt("CONFIG", "AutoCheckTime", 0, ini);
    int grTuihuo = GetPrivateProfileInt("CONFIG", "GRTuiHuo", 0, ini);
    // ReadInit reads ./Ledro.ini: from the work folder, and back.
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(here >= 0 && chdir(Dir().path.c_str()) == 0);
    ReadInit();
    Check(fchdir(here) == 0);
    close(here);
    Check(memcmp(gSvrAddr, addr, sizeof addr) == 0);
    Check(memcmp(gPosId, pos, sizeof pos) == 0);
    Check(memcmp(gMchntId, mchnt, sizeof mchnt) == 0);
    Check(gnSvrPort == port && gnTimeOut == timeOut && gnBatSeq == batSeq);
    Check(gnAutoCheckTime == autoCheck && gnGRTuihuo == grTuihuo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string ini = Dir().file("Ledro.ini");
    const std::string copy = Dir().file("Copy.ini");
    Write(ini, data, size);

    static const struct {
        const char* section;
        const char* entry;
        int size;
    } reads[] = {
        {"NETWORK", "SvrAddr", 16}, {"LEDRO", "PosId", 9},     {"LEDRO", "MchntId", 13},
        {"LEDRO", "BatSeq", 7},     {"CONFIG", "GRTuiHuo", 1}, {"", "", 300},
    };
    for (const auto& r : reads) ReadInto(r.section, r.entry, r.size, nullptr);
    std::string path = ini;
    GetPrivateProfileInt("NETWORK", "SvrPort", -1, &path[0]);
    GetPrivateProfileInt("CONFIG", "AutoCheckTime", -1, &path[0]);

    CompareSettingsLoad();
    NormaliseLines(data, size);

    // The writer on a copy: it rewrites exactly when the reader finds the
    // entry, and afterwards the reader sees the new value.
    Write(copy, data, size);
    std::string before = Read(copy);
    std::string copyPath = copy;
    char found[1];
    int nRead =
        GetPrivateProfileString("LEDRO", "BatSeq", nullptr, found, sizeof found, &copyPath[0]);
    char value[] = "42";
    int nWrite = WritePrivateProfileString("LEDRO", "BatSeq", value, &copyPath[0]);
    Check(nWrite == nRead);
    Check(CountEntries(Dir().path) == 2);
    if (nWrite != 0) {
        Check(Read(copy) == before);
    } else {
        char dest[8];
        memset(dest, 0, sizeof dest);
        Check(GetPrivateProfileString("LEDRO", "BatSeq", nullptr, dest, sizeof dest,
                                      &copyPath[0]) == 0);
        Check(strcmp(dest, "42") == 0);
    }
    return 0;
}
