// The device library and libLedroDll.so loaded as a cash register loads
// them: the device first with RTLD_GLOBAL, then the library.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace ledro::pos {

// A library that cannot be loaded or lacks a symbol.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Directory of the running program.
std::string ExeDir();
// A library or program beside this program, in ../lib or
// ../lib/i386-linux-gnu; the bare name (dynamic linker search) otherwise.
std::string FindBeside(const std::string& name);

// Runs f with standard output sent to standard error: the library prints
// its profile messages there.  Its 'Open INI fail!' messages (a pair of
// lines for each setting when Ledro.ini cannot be opened) come out as one
// line with their count.
void WithStdoutOnStderr(const std::function<void()>& f);
// The library's output with those messages taken out and counted in one
// closing line.
std::string CollectProfileMessages(const std::string& text);

class Ledro {
  public:
    // "" picks the soft terminal / libLedroDll.so found beside the program.
    Ledro(const std::string& device, const std::string& library);
    void* symbol(const char* name);        // from the library
    void* deviceSymbol(const char* name);  // from the device library
    template <class F> F* fn(const char* name) { return reinterpret_cast<F*>(symbol(name)); }
    template <class F> F* deviceFn(const char* name)
    {
        return reinterpret_cast<F*>(deviceSymbol(name));
    }

    // One Ledro_Handle call; the library's profile messages on standard
    // output go to standard error so the tool's own output stays clean.
    int handle(long op, char* dest, long amt, char* src);
    // ReadInit with the same redirection.
    void readInit();
    // Catalogue texts (UTF-8) of a response code or an error number.
    std::string errorText(const std::string& code);
    std::string errorTextOfNumber(int number);
    // The file the library was loaded from, and its exported version text
    // (ledro_version; "" for a build that has none).
    std::string path();
    std::string version();

  private:
    void* device_ = nullptr;
    void* library_ = nullptr;
};

}  // namespace ledro::pos
