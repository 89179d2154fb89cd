// LD_PRELOAD heap-allocation counter for bench/count.sh.
//
// Every malloc, calloc and realloc (and so every operator new) is counted
// and attributed by walking its return addresses (backtrace + dladdr): the
// first frame outside the C and C++ runtimes names the owner, so fopen's
// FILE counts for the library when the library called fopen.  At exit one
// line per (owner, runtime entry, owner's symbol) goes to the file named by
// LEDRO_ALLOC_OUT (appended), or to stderr:
//
//   alloc <owner> <runtime function or "direct"> <nearest symbol> <count> <bytes>
//
// The nearest symbol is the closest dynamic symbol dladdr finds (static
// helpers show as the exported function before them).  Single-threaded
// use only (the benchmark's counting runs).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

constexpr int kMaxFrames = 48;
constexpr int kMaxEntries = 512;
constexpr size_t kTextSize = 96;

struct Entry {
    char owner[kTextSize];
    char via[kTextSize];
    char symbol[kTextSize];
    unsigned long count;
    unsigned long long bytes;
};

Entry gEntries[kMaxEntries];
int gnEntries = 0;
int gInHook = 1;  // nothing is counted before the constructor has run

const char* BaseName(const char* path)
{
    if (!path) return "?";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool IsRuntime(const char* base)
{
    static const char* const kRuntimes[] = {"libc.so",  "libstdc++", "libgcc_s",
                                            "ld-linux", "libm.so",   "libnettle"};
    for (const char* r : kRuntimes)
        if (std::strstr(base, r)) return true;
    return false;
}

void Copy(char* dest, const char* src)
{
    std::snprintf(dest, kTextSize, "%s", src ? src : "?");
}

void Record(size_t bytes)
{
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    const char* owner = "unknown";
    const char* via = "direct";
    const char* symbol = "?";
    const char* firstRuntimeSym = nullptr;
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        // The return address points after the call; step back into it.
        void* pc = static_cast<char*>(frames[i]) - 1;
        if (!dladdr(pc, &info)) continue;
        const char* base = BaseName(info.dli_fname);
        if (std::strstr(base, "libLedroAllocCount")) continue;  // this counter
        if (IsRuntime(base)) {
            if (!firstRuntimeSym) firstRuntimeSym = info.dli_sname ? info.dli_sname : base;
            continue;
        }
        owner = base;
        symbol = info.dli_sname ? info.dli_sname : "?";
        if (firstRuntimeSym) via = firstRuntimeSym;
        break;
    }
    for (int i = 0; i < gnEntries; ++i) {
        Entry& e = gEntries[i];
        if (!std::strcmp(e.owner, owner) && !std::strcmp(e.via, via) &&
            !std::strcmp(e.symbol, symbol)) {
            e.count++;
            e.bytes += bytes;
            return;
        }
    }
    if (gnEntries == kMaxEntries) return;
    Entry& e = gEntries[gnEntries++];
    Copy(e.owner, owner);
    Copy(e.via, via);
    Copy(e.symbol, symbol);
    e.count = 1;
    e.bytes = bytes;
}

void Count(size_t bytes)
{
    if (gInHook) return;
    gInHook = 1;
    Record(bytes);
    gInHook = 0;
}

__attribute__((constructor)) void Start()
{
    // The first backtrace loads the unwinder, which allocates: do it now,
    // uncounted.
    void* frame[2];
    backtrace(frame, 2);
    gInHook = 0;
}

__attribute__((destructor)) void Report()
{
    gInHook = 1;
    const char* out = getenv("LEDRO_ALLOC_OUT");
    int fd = out && *out ? open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : 2;
    if (fd < 0) fd = 2;
    char line[4 * kTextSize];
    for (int i = 0; i < gnEntries; ++i) {
        const Entry& e = gEntries[i];
        int len = std::snprintf(line, sizeof line, "alloc %s %s %s %lu %llu\n", e.owner, e.via,
                                e.symbol, e.count, e.bytes);
        if (len > 0) {
            ssize_t w =
                write(fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
            (void)w;
        }
    }
    if (fd != 2) close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    Count(n);
    return p;
}

void* calloc(size_t n, size_t size)
{
    void* p = __libc_calloc(n, size);
    Count(n * size);
    return p;
}

void* realloc(void* old, size_t n)
{
    void* p = __libc_realloc(old, n);
    Count(n);
    return p;
}

}  // extern "C"
