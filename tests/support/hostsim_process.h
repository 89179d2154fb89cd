// The card-host simulator ledro-hostsim run as a child process for one test:
// started on a free loopback port (--port 0), its stdout lines collected,
// stopped with SIGTERM (which makes it write its --state file).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ledro::test {

class HostSimProcess {
  public:
    struct Options {
        std::string masterKey = "0123456789ABCDEF";  // 16 hex characters
        std::vector<std::string> faults;             // "N:ACTION" each
        std::string stateFile;                       // --state, "" for none
        std::string ledgerFile;                      // --ledger, "" for none
        std::string scenarioFile;                    // --scenario, "" for none
        std::string program;                         // "" = LEDRO_HOSTSIM_PATH
    };

    // Starts the simulator and waits (at most a few seconds) for its
    // "listening 127.0.0.1 <port>" line; throws when it does not come.
    explicit HostSimProcess(Options options);
    ~HostSimProcess();
    HostSimProcess(const HostSimProcess&) = delete;
    HostSimProcess& operator=(const HostSimProcess&) = delete;

    int port() const { return port_; }

    // SIGTERM, then waits for the exit and the end of its output (the state
    // file is written by then).  Further calls do nothing.  Returns the exit
    // status as waitpid gives it.
    int stop();

    // Output lines after the "listening" line, as far as read yet (call
    // stop() first for the complete list).
    std::vector<std::string> lines() const;
    // Requests the simulator read: its "#N ..." lines.
    int requests() const;

  private:
    void readOutput(int fd);

    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = 0;
    bool stopped_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // every line, the listening line first
    bool eof_ = false;
};

}  // namespace ledro::test
