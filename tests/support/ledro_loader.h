// The library loaded the way a cash register loads it: a device library
// first with RTLD_NOW | RTLD_GLOBAL, then libLedroDll.so, and the entry
// point found by its mangled name.  Also the profile file and log helpers
// the integration tests share.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace ledro::test {

class LoadedLedro {
  public:
    explicit LoadedLedro(const std::string& devicePath = LEDRO_SOFTTERM_PATH,
                         const std::string& libraryPath = LEDRO_LIB_PATH);
    ~LoadedLedro();
    LoadedLedro(const LoadedLedro&) = delete;
    LoadedLedro& operator=(const LoadedLedro&) = delete;

    // Ledro_Handle(loprType, dest, amt, src).
    int handle(long op, char* dest, long amt = 0, const char* src = nullptr);
    const char* lastErrString();

    // Any exported function or variable by its (mangled) symbol name.
    template <class F> F* fn(const char* symbol) const
    {
        return reinterpret_cast<F*>(lookup(symbol));
    }
    template <class T> T* var(const char* symbol) const { return static_cast<T*>(lookup(symbol)); }
    // A function of the device library, by its (mangled) symbol name.
    template <class F> F* deviceFn(const char* symbol) const
    {
        return reinterpret_cast<F*>(lookupDevice(symbol));
    }

  private:
    void* lookup(const char* symbol) const;
    void* lookupDevice(const char* symbol) const;
    void* device_ = nullptr;
    void* library_ = nullptr;
};

// Ledro.ini in the current directory.
struct LedroIni {
    std::string svrAddr = "127.0.0.1";
    int svrPort = 0;
    int timeOut = 2;
    std::string posId = "12345678";
    std::string mchntId = "123456789012";
    int batSeq = 1;
    int autoCheckTime = 0;
    int grTuihuo = 1;
    bool seqEntries = true;  // Seq, PosSeq and Seq3 written as 0

    std::string text() const;
    void write(const std::string& path = "Ledro.ini") const;
};

// The day's log file of the library in a directory: dir/LedroDll.log.YYYYMMDD.
std::string TodayLogPath(const std::string& dir);
// Every day's log in dir (LedroDll.log.YYYYMMDD, regular files only), oldest
// first, as one text: a test's log whatever midnights its calls crossed.
std::string DayLogs(const std::string& dir);

}  // namespace ledro::test
