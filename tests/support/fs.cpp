/*
 * Gives tests a private directory, reversible environment changes and small file and text helpers.
 * TempDir builds on MakeTempDirectory and moves the whole process into the new directory, while
 * ScopedEnv changes the environment of the whole process, so both undo their change in the
 * destructor. Nested objects must therefore be destroyed in reverse order of creation, as scopes
 * do. The file helpers report a missing file or directory as an empty result, not as an error.
 */
#include "tests/support/fs.h"

#include "sim/crypto/simcrypto.h"
#include "sim/files/read_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ledro::test {

std::string MakeTempDirectory(const std::string& prefix)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

TempDir::TempDir()
{
    path_ = MakeTempDirectory("ledro-test");
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) previous_cwd_ = cwd;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempDir::~TempDir()
{
    // Leaves the directory before deleting it, so the process does not stay in a removed one.
    // previous_cwd_ is empty when getcwd failed, and then there is nowhere to return to.
    if (!previous_cwd_.empty() && chdir(previous_cwd_.c_str()) != 0) {
        // nothing sensible to do in a destructor
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name))
{
    if (const char* old = getenv(name_.c_str())) {
        // had_old_ keeps a variable that was set to an empty text apart from one that was not set.
        had_old_ = true;
        old_ = old;
    }
}

// The delegated constructor saves the old value first; setenv must come after it.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name))
{
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv ScopedEnv::unset(std::string name)
{
    ScopedEnv env(std::move(name));
    unsetenv(env.name_.c_str());
    return env;
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)), had_old_(other.had_old_), old_(std::move(other.old_)),
      active_(other.active_)
{
    // Only the object moved to restores the variable; otherwise the emptied source would act on a
    // moved-from name.
    other.active_ = false;
}

ScopedEnv::~ScopedEnv()
{
    if (!active_) return;
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string ReadFile(const std::string& path)
{
    return ledro::sim::ReadWholeFile(path).value_or("");
}

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final newline adds no empty line, but empty lines inside the text are kept: "a\n\nb\n" gives
// "a", "", "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Hex(const std::string& bytes)
{
    return sim::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Unhex(const std::string& hex)
{
    // A trailing odd digit is ignored, as before.
    std::vector<uint8_t> bytes = sim::FromHex(hex.substr(0, hex.size() & ~static_cast<size_t>(1)));
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> DirNames(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Today()
{
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

std::string DayFile(const std::string& dir, const std::string& base, const std::string& dayBefore)
{
    std::string before = dir + "/" + base + dayBefore;
    return FileExists(before) ? before : dir + "/" + base + Today();
}

}  // namespace ledro::test
