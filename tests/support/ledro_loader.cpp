#include "tests/support/ledro_loader.h"

#include <sys/stat.h>

#include <fstream>

#include "tests/support/fs.h"

namespace ledro::test {

LoadedLedro::LoadedLedro(const std::string& devicePath, const std::string& libraryPath)
{
    // RTLD_GLOBAL offers the device's symbols to libraries loaded later, so this call must come
    // before the next one, where RTLD_NOW resolves every function at load time.
    device_ = dlopen(devicePath.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!device_) throw std::runtime_error(std::string("device library: ") + dlerror());
    library_ = dlopen(libraryPath.c_str(), RTLD_NOW);
    if (!library_) throw std::runtime_error(std::string("libLedroDll.so: ") + dlerror());
}

LoadedLedro::~LoadedLedro()
{
    if (library_) dlclose(library_);
    if (device_) dlclose(device_);
}

void* LoadedLedro::lookup(const char* symbol) const
{
    void* p = dlsym(library_, symbol);
    if (!p) throw std::runtime_error(std::string("missing symbol ") + symbol);
    return p;
}

void* LoadedLedro::lookupDevice(const char* symbol) const
{
    void* p = dlsym(device_, symbol);
    if (!p) throw std::runtime_error(std::string("missing device symbol ") + symbol);
    return p;
}

int LoadedLedro::handle(long op, char* dest, long amt, const char* src)
{
    using Handle = int(long, char*, long, char*);
    // The mangled name spells out the parameters: l is long, Pc is char*, S_ repeats Pc. Handle
    // must match it by hand, as the cast checks nothing.
    return fn<Handle>("_Z12Ledro_HandlelPclS_")(op, dest, amt, const_cast<char*>(src));
}

const char* LoadedLedro::lastErrString()
{
    return fn<const char*()>("_Z22Ledro_GetLastErrStringv")();
}

std::string LedroIni::text() const
{
    return "[NETWORK]\nSvrAddr=" + svrAddr + "\nSvrPort=" + std::to_string(svrPort) +
           "\nTimeOut=" + std::to_string(timeOut) + "\n[LEDRO]\nPosId=" + posId +
           "\nMchntId=" + mchntId + "\nBatSeq=" + std::to_string(batSeq) +
           (seqEntries ? "\nSeq=0\nPosSeq=0\nSeq3=0" : "") +
           "\n[CONFIG]\nAutoCheckTime=" + std::to_string(autoCheckTime) +
           "\nGRTuiHuo=" + std::to_string(grTuihuo) + "\n";
}

void LedroIni::write(const std::string& path) const
{
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text();
}

std::string TodayLogPath(const std::string& dir)
{
    return dir + "/LedroDll.log." + Today();
}

std::string DayLogs(const std::string& dir)
{
    static const std::string kBase = "LedroDll.log.";
    std::string text;
    for (const auto& name : DirNames(dir)) {
        if (name.size() != kBase.size() + 8 || name.compare(0, kBase.size(), kBase) != 0) continue;
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) text += ReadFile(path);
    }
    return text;
}

}  // namespace ledro::test
