#include "tests/support/signal_storm.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace ledro::test {
namespace {

std::atomic<long> gDelivered{0};

void CountSignal(int)
{
    gDelivered.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char* SignalModeName(SignalMode mode)
{
    switch (mode) {
    case SignalMode::None: return "NoSignals";
    case SignalMode::Alarm1msNoRestart: return "Alarm1ms";
    case SignalMode::Alarm1msRestart: return "Alarm1msRestart";
    case SignalMode::Child20ms: return "Child20ms";
    }
    return "?";
}

SignalStorm::SignalStorm(SignalMode mode) : mode_(mode)
{
    gDelivered.store(0);
    if (mode == SignalMode::None) return;
    signo_ = mode == SignalMode::Child20ms ? SIGCHLD : SIGALRM;
    long intervalNs = mode == SignalMode::Child20ms ? 20000000L : 1000000L;

    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking call that is interrupted fails with EINTR; with it, the
    // kernel resumes those calls that can be restarted.
    sa.sa_flags = mode == SignalMode::Alarm1msRestart ? SA_RESTART : 0;
    if (sigaction(signo_, &sa, &previous_) != 0) throw std::runtime_error("sigaction");

    // Aimed at this thread, not the process: the test's helper threads
    // (hosts, readers) must not absorb the signals.
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = signo_;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
        sigaction(signo_, &previous_, nullptr);
        throw std::runtime_error("timer_create");
    }
    struct itimerspec period {};
    period.it_interval.tv_nsec = intervalNs;
    // The first signal comes after one full period; a zero here would leave the timer unarmed.
    period.it_value.tv_nsec = intervalNs;
    timer_settime(timer_, 0, &period, nullptr);
    armed_ = true;
}

SignalStorm::~SignalStorm()
{
    if (!armed_) return;
    // The timer goes before the handler does: under the default action, a late SIGALRM would end
    // the process.
    timer_delete(timer_);
    // A signal already queued is handled by the counting handler first.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, signo_)) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo_);
        int got = 0;
        sigwait(&only, &got);
    }
    sigaction(signo_, &previous_, nullptr);
}

long SignalStorm::delivered() const
{
    return gDelivered.load();
}

}  // namespace ledro::test
