// Signals a cash register's process receives while it calls the library: a
// UI timer (SIGALRM) or children ending (SIGCHLD), aimed at the calling
// thread so that its blocking system calls are the ones interrupted.
#pragma once

#include <signal.h>
#include <time.h>

#include <ostream>

namespace ledro::test {

enum class SignalMode {
    None,
    Alarm1msNoRestart,  // SIGALRM every 1 ms, handler without SA_RESTART
    Alarm1msRestart,    // the same with SA_RESTART
    Child20ms,          // SIGCHLD every 20 ms, handler without SA_RESTART
};

inline constexpr SignalMode kAllSignalModes[] = {SignalMode::None, SignalMode::Alarm1msNoRestart,
                                                 SignalMode::Alarm1msRestart,
                                                 SignalMode::Child20ms};

const char* SignalModeName(SignalMode mode);
inline std::ostream& operator<<(std::ostream& os, SignalMode mode)
{
    return os << SignalModeName(mode);
}

// From construction to destruction the constructing thread receives the
// mode's signal at its interval; a counting handler is installed and the
// previous disposition restored afterwards.
class SignalStorm {
  public:
    explicit SignalStorm(SignalMode mode);
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled since construction (all threads).
    long delivered() const;

  private:
    SignalMode mode_;
    int signo_ = 0;
    bool armed_ = false;
    timer_t timer_{};
    struct sigaction previous_ {};
};

}  // namespace ledro::test
