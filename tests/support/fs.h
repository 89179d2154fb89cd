// Temporary directories, environment changes and whole-file reads for tests.
#pragma once

#include <string>
#include <vector>

namespace ledro::test {

// A fresh directory $TMPDIR/<prefix>-XXXXXX (/tmp when TMPDIR is unset or
// empty); throws when it cannot be made.
std::string MakeTempDirectory(const std::string& prefix);

// A fresh directory under $TMPDIR (or /tmp), made the working directory for
// the fixture's lifetime; removed with its contents afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::string previous_cwd_;
};

// Sets (or with unset() removes) one environment variable, restoring the
// previous state on destruction.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    static ScopedEnv unset(std::string name);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv&&) noexcept;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    explicit ScopedEnv(std::string name);
    std::string name_;
    bool had_old_ = false;
    std::string old_;
    bool active_ = true;
};

std::string ReadFile(const std::string& path);  // "" when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);  // on '\n'
std::string Hex(const std::string& bytes);                     // upper-case hex
std::string Unhex(const std::string& hex);

// The names in a directory, sorted, without "." and ".." (none when it
// cannot be read).
std::vector<std::string> DirNames(const std::string& dir);

// Today's local date, YYYYMMDD.
std::string Today();
// The day file a record went to: dir/base + dayBefore when it exists, else
// dir/base + Today().  dayBefore is Today() read before the write, so a
// write across midnight is still found.
std::string DayFile(const std::string& dir, const std::string& base, const std::string& dayBefore);

}  // namespace ledro::test
