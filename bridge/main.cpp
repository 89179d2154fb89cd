// ledro-bridge: serves one client's calls of libLedroDll.so over its
// standard input and output (doc/bridge-protocol.md), so that a 64-bit
// program can use the 32-bit library.  The device library is loaded first,
// RTLD_NOW | RTLD_GLOBAL, then the library, exactly as a 32-bit register
// loads them.  The protocol keeps private copies of the original stdin and
// stdout; fd 0 becomes /dev/null and fd 1 the bridge's stderr, so nothing
// the library or the device library prints can reach the protocol.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/frame.h"
#include "ledro/version.h"
#include "ledro_c.h"

namespace ledro::bridge {
namespace {

constexpr const char kErrorListInitSymbol[] = "_Z20ledro_errorlist_initv";
constexpr const char kErrorSetCodeSymbol[] = "_Z20ledro_error_set_codePc";
constexpr const char kLibraryName[] = "libLedroDll.so";

int gIn = -1;   // requests
int gOut = -1;  // answers

struct Library {
    ledro_handle_fn handle = nullptr;
    ledro_get_last_err_string_fn lastErr = nullptr;
    void (*errorListInit)() = nullptr;
    void (*errorSetCode)(char*) = nullptr;
    const char* version = "";
};

// Reads exactly `count` bytes unless the stream ends first; the bytes read.
size_t ReadFull(int fd, unsigned char* data, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Writes a whole frame; false when the client is gone (its answer is
// dropped, and the next read ends the bridge).
bool WriteFull(const std::string& frame)
{
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = write(gOut, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Moves the protocol off fds 0 and 1.  False when that cannot be done.
bool TakeProtocolFds()
{
    gIn = fcntl(0, F_DUPFD_CLOEXEC, 3);
    gOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (gIn < 0 || gOut < 0)
        return false;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(2, 1) < 0)
        return false;
    close(null);
    return true;
}

// libLedroDll.so beside the bridge's own file, else the loader's search.
std::string DefaultLibrary()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string path(self);
        path = path.substr(0, path.rfind('/') + 1) + kLibraryName;
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return kLibraryName;
}

// The path the loader opened a handle from (the name given when it held a
// slash, else the file the search found).
std::string LoadedPath(void* handle, const std::string& asGiven)
{
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
        map->l_name != nullptr && map->l_name[0] != '\0')
        return map->l_name;
    return asGiven;
}

std::string LoaderError()
{
    const char* e = dlerror();
    return e != nullptr ? e : "unknown loader error";
}

// Loads both libraries; on failure the error frame's message, naming the file.
bool Load(const std::string& devicePath, const std::string& libraryPath, Library& lib,
          std::string& deviceLoaded, std::string& libraryLoaded, std::string& message)
{
    if (devicePath.empty()) {
        message = "no device library named: the hello's device library path is empty";
        return false;
    }
    if (devicePath.find('\0') != std::string::npos) {
        message = "the device library path holds a zero byte";
        return false;
    }
    void* device = dlopen(devicePath.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (device == nullptr) {
        message = "cannot load the device library " + devicePath + ": " + LoaderError();
        return false;
    }
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW);
    if (library == nullptr) {
        message = "cannot load " + libraryPath + ": " + LoaderError();
        return false;
    }
    // The library's version string, when it exports one.
    const void* version = dlsym(library, "ledro_version");
    lib.version = version != nullptr ? static_cast<const char*>(version) : "";
    deviceLoaded = LoadedPath(device, devicePath);
    libraryLoaded = LoadedPath(library, libraryPath);
    struct Wanted {
        const char* symbol;
        void** slot;
    } wanted[] = {
        { LEDRO_HANDLE_SYMBOL, reinterpret_cast<void**>(&lib.handle) },
        { LEDRO_GET_LAST_ERR_STRING_SYMBOL, reinterpret_cast<void**>(&lib.lastErr) },
        { kErrorListInitSymbol, reinterpret_cast<void**>(&lib.errorListInit) },
        { kErrorSetCodeSymbol, reinterpret_cast<void**>(&lib.errorSetCode) },
    };
    for (const Wanted& w : wanted) {
        dlerror();
        *w.slot = dlsym(library, w.symbol);
        if (*w.slot == nullptr) {
            message = "cannot use " + libraryLoaded + ": " + LoaderError();
            return false;
        }
    }
    return true;
}

bool FitsLong(int64_t value)
{
    return value >= LONG_MIN && value <= LONG_MAX;
}

// One call, served; the answer frame.
std::string Serve(const Library& lib, const Request& r)
{
    switch (r.function) {
    case kHandle: {
        // src is followed by zero bytes, dest has room beyond its capacity:
        // whatever the library reads or writes past the caller's bytes stays
        // inside the bridge's buffers.
        static char src[kMaxSrc + 64];
        static char dest[kMaxDest + 1024];
        // Zero bytes follow the caller's bytes, as far as the library could
        // write (its longest text is far shorter than the room left).
        std::memcpy(dest, r.dest.data(), r.dest.size());
        std::memset(dest + r.dest.size(), 0, sizeof dest - kMaxDest);
        int result = LEDRO_RESULT_PARAMETER;
        if (FitsLong(r.op) && FitsLong(r.amt)) {
            char* srcArg = nullptr;
            if (r.hasSrc) {
                std::memcpy(src, r.src.data(), r.src.size());
                std::memset(src + r.src.size(), 0, sizeof src - kMaxSrc);
                srcArg = src;
            }
            result =
                lib.handle(static_cast<long>(r.op), dest, static_cast<long>(r.amt), srcArg);
        }
        return CallAnswerFrame(result, std::string(dest, r.destCapacity), lib.lastErr());
    }
    case kGetLastErrString:
        break;
    case kErrorListInit:
        lib.errorListInit();
        break;
    case kErrorSetCode: {
        std::string code = r.code;
        lib.errorSetCode(&code[0]);  // a terminating zero follows
        break;
    }
    }
    return CallAnswerFrame(0, "", lib.lastErr());
}

int Run(const std::string& libraryPath)
{
    Library lib;
    bool ready = false;
    std::string body(kMaxBody, '\0');
    for (;;) {
        unsigned char headBytes[kHeadSize];
        const size_t got = ReadFull(gIn, headBytes, kHeadSize);
        if (got == 0)
            return 0;
        if (got < kHeadSize) {
            WriteFull(ErrorFrame(kErrFraming, "the stream ends inside a frame head"));
            return 1;
        }
        const Head head = ParseHead(headBytes);
        if (head.length > kMaxBody) {
            WriteFull(ErrorFrame(kErrFraming, "frame length " + std::to_string(head.length) +
                                                  " is over " + std::to_string(kMaxBody)));
            return 1;
        }
        auto* data = reinterpret_cast<unsigned char*>(&body[0]);
        if (ReadFull(gIn, data, head.length) < head.length) {
            WriteFull(ErrorFrame(kErrFraming, "the stream ends inside a frame body"));
            return 1;
        }
        if (head.type != kHello && head.type != kCall) {
            WriteFull(
                ErrorFrame(kErrUnknown, "unknown frame type " + std::to_string(head.type)));
            continue;
        }
        if (head.type == kHello && ready) {
            WriteFull(ErrorFrame(kErrOrder, "a second hello"));
            continue;
        }
        if (head.type == kCall && !ready) {
            WriteFull(ErrorFrame(kErrOrder, "a call before a successful hello"));
            continue;
        }
        Parsed parsed = ParseBody(head.type, data, head.length);
        if (!parsed.ok) {
            WriteFull(ErrorFrame(parsed.error, parsed.message));
            if (ErrorEnds(parsed.error))
                return 1;
            continue;
        }
        if (head.type == kHello) {
            std::string deviceLoaded, libraryLoaded, message;
            if (!Load(parsed.request.devicePath, libraryPath, lib, deviceLoaded,
                      libraryLoaded, message)) {
                WriteFull(ErrorFrame(kErrLoad, message));
                return 1;
            }
            ready = true;
            WriteFull(
                HelloAnswerFrame(lib.version, LEDRO_VERSION, deviceLoaded, libraryLoaded));
            continue;
        }
        WriteFull(Serve(lib, parsed.request));
    }
}

void Usage(FILE* to)
{
    std::fprintf(to,
                 "usage: ledro-bridge [--library PATH]\n"
                 "Serves one client's calls of libLedroDll.so over stdin and stdout\n"
                 "(the ledro-bridge protocol, version %u); started by a 64-bit client.\n"
                 "  --library PATH  libLedroDll.so to load (default: beside the bridge,\n"
                 "                  then the dynamic loader's search)\n"
                 "  --version       prints the version\n",
                 kProtocolVersion);
}

}  // namespace
}  // namespace ledro::bridge

int main(int argc, char** argv)
{
    using namespace ledro::bridge;
    std::string libraryPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) {
            libraryPath = argv[++i];
        } else if (arg.rfind("--library=", 0) == 0) {
            libraryPath = arg.substr(10);
        } else if (arg == "--version") {
            std::printf("ledro-bridge (Ledro) %s\n", LEDRO_VERSION);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (libraryPath.empty())
        libraryPath = DefaultLibrary();
    // A client that went away must not kill a call in progress: its answer
    // is dropped instead, and the end of stdin ends the bridge.
    signal(SIGPIPE, SIG_IGN);
    if (!TakeProtocolFds()) {
        std::fprintf(stderr, "ledro-bridge: cannot set up its descriptors: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return Run(libraryPath);
}
