/*
 * Loads the device library and libLedroDll.so into this process and calls the latter's functions
 * by their mangled C++ names. The constructor opens both; each later call finds its function
 * through symbol(), which throws Unavailable when the name is absent. Ledro_Handle and ReadInit
 * run under WithStdoutOnStderr, which redirects descriptor 1 of the whole process for that time
 * and sends the captured text through CollectProfileMessages to standard error.
 */
#include "tools/pos/library.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/pos/text.h"

namespace ledro::pos {

std::string ExeDir()
{
    char path[PATH_MAX] = {};
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::string FindBeside(const std::string& name)
{
    const std::string dir = ExeDir();
    for (const std::string& candidate :
         {dir + "/" + name, dir + "/../lib/" + name, dir + "/../lib/i386-linux-gnu/" + name})
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    return name;
}

Ledro::Ledro(const std::string& device, const std::string& library)
{
    const std::string d = device.empty() ? FindBeside("libLedroSoftTerm.so") : device;
    const std::string l = library.empty() ? FindBeside("libLedroDll.so") : library;
    // RTLD_GLOBAL offers the device's symbols to the library opened next, so this order matters.
    // RTLD_NOW makes an unresolved function fail here and not in the middle of an operation.
    device_ = dlopen(d.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!device_) throw Unavailable(std::string("cannot load device library: ") + dlerror());
    library_ = dlopen(l.c_str(), RTLD_NOW);
    if (!library_) throw Unavailable(std::string("cannot load libLedroDll.so: ") + dlerror());
}

void* Ledro::symbol(const char* name)
{
    void* p = dlsym(library_, name);
    if (!p) throw Unavailable(std::string("libLedroDll.so lacks ") + name);
    return p;
}

void* Ledro::deviceSymbol(const char* name)
{
    void* p = dlsym(device_, name);
    if (!p) throw Unavailable(std::string("the device library lacks ") + name);
    return p;
}

void WithStdoutOnStderr(const std::function<void()>& f)
{
    // Text already buffered belongs to the real standard output and would otherwise land in the
    // capture.
    std::fflush(stdout);
    // The library's output is kept in a memory file while f runs (no pipe
    // to fill), then passed on to standard error, its profile messages
    // counted into one line.
    const int kept = memfd_create("ledro-stdout", MFD_CLOEXEC);
    const int saved = dup(STDOUT_FILENO);
    // Without a memory file the output goes straight to standard error, uncounted.
    dup2(kept >= 0 ? kept : STDERR_FILENO, STDOUT_FILENO);
    f();
    // What f left in the stdio buffer must reach the capture before descriptor 1 is put back.
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (kept < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    // Descriptor 1 shared this file's offset, which now stands at the end of what was written.
    lseek(kept, 0, SEEK_SET);
    while ((n = read(kept, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(kept);
    std::fputs(CollectProfileMessages(text).c_str(), stderr);
}

std::string CollectProfileMessages(const std::string& text)
{
    // "Open INI fail!File name :NAME", "sectionS   entryE" for each setting
    // read, or "Open INI fail!" alone for a rewrite.
    static const std::string kOpenFail = "Open INI fail!";
    std::string out;
    size_t count = 0, pos = 0;
    std::string file;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        if (line.rfind(kOpenFail, 0) == 0) {
            ++count;
            const std::string tag = "File name :";
            if (const size_t at = line.find(tag); at != std::string::npos && file.empty()) {
                file = line.substr(at + tag.size());
                while (!file.empty() && file.back() == '\n') file.pop_back();
            }
            // The "section" line after a named failure belongs to the same message and is dropped
            // with it: "Open INI fail!File name :X" and "sectionS   entryE" count as one. Another
            // line in that place is kept.
            if (line.find(tag) != std::string::npos && pos < text.size() &&
                text.compare(pos, 7, "section") == 0) {
                end = text.find('\n', pos);
                pos = end == std::string::npos ? text.size() : end + 1;
            }
            continue;
        }
        out += line;
    }
    if (count)
        out += "ledro-pos: the library printed 'Open INI fail!' " + std::to_string(count) +
               " time" + (count == 1 ? "" : "s") + " on its standard output (collected here): " +
               (file.empty() ? std::string("its profile") : file) +
               " is missing or not a plain file, so every setting reads as empty; run 'ledro-pos "
               "doctor'\n";
    return out;
}

int Ledro::handle(long op, char* dest, long amt, char* src)
{
    auto call = fn<int(long, char*, long, char*)>("_Z12Ledro_HandlelPclS_");
    int result = 0;
    WithStdoutOnStderr([&] { result = call(op, dest, amt, src); });
    return result;
}

void Ledro::readInit()
{
    auto call = fn<void()>("_Z8ReadInitv");
    WithStdoutOnStderr(call);
}

std::string Ledro::errorText(const std::string& code)
{
    fn<void()>("_Z20ledro_errorlist_initv")();
    // The function takes a writable char*, so it gets a copy. The code must be set before the text
    // is fetched, since the getter takes no argument.
    std::string copy = code;
    fn<void(char*)>("_Z20ledro_error_set_codePc")(copy.data());
    const char* text = fn<const char*()>("_Z22Ledro_GetLastErrStringv")();
    return text ? GbkToUtf8(text) : "";
}

std::string Ledro::errorTextOfNumber(int number)
{
    fn<void()>("_Z20ledro_errorlist_initv")();
    fn<void(int)>("_Z22ledro_error_set_status17ledro_error_codes")(number);
    const char* text = fn<const char*()>("_Z22Ledro_GetLastErrStringv")();
    return text ? GbkToUtf8(text) : "";
}

std::string Ledro::path()
{
    // The address of a function inside the library leads to its file even when it was loaded by
    // bare name.
    Dl_info info{};
    if (dladdr(symbol("_Z12Ledro_HandlelPclS_"), &info) == 0 || !info.dli_fname) return "";
    char real[PATH_MAX];
    return realpath(info.dli_fname, real) ? real : info.dli_fname;
}

std::string Ledro::version()
{
    // dlsym directly, because symbol() would throw and this name may be absent; strnlen stops
    // after 64 bytes if no NUL comes.
    const char* text = static_cast<const char*>(dlsym(library_, "ledro_version"));
    return text ? std::string(text, strnlen(text, 64)) : "";
}

}  // namespace ledro::pos
