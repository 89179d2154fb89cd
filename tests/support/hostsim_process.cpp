#include "tests/support/hostsim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ledro::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr const char kListening[] = "listening 127.0.0.1 ";

std::string DefaultProgram()
{
#ifdef LEDRO_HOSTSIM_PATH
    return LEDRO_HOSTSIM_PATH;
#else
    return "";
#endif
}

}  // namespace

HostSimProcess::HostSimProcess(Options options)
{
    std::string program = options.program.empty() ? DefaultProgram() : options.program;
    if (program.empty()) throw std::runtime_error("ledro-hostsim is not built");

    std::vector<std::string> args{program, "--port", "0", "--master-key", options.masterKey};
    for (const auto& f : options.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    if (!options.stateFile.empty()) {
        args.push_back("--state");
        args.push_back(options.stateFile);
    }
    if (!options.ledgerFile.empty()) {
        args.push_back("--ledger");
        args.push_back(options.ledgerFile);
    }
    if (!options.scenarioFile.empty()) {
        args.push_back("--scenario");
        args.push_back(options.scenarioFile);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec leaves the child only the copy that dup2 puts on its stdout. The parent closes
    // its own write end after the spawn as well, or the reader would never see the end of the
    // output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });

    std::unique_lock<std::mutex> lock(mutex_);
    // With eof_ in the condition, a program that exits without a word ends the wait at once, not
    // after ten seconds.
    bool ready = changed_.wait_for(lock, kStartTimeout, [this] { return !lines_.empty() || eof_; });
    std::string first = lines_.empty() ? "" : lines_.front();
    lock.unlock();
    if (!ready || first.rfind(kListening, 0) != 0) {
        // No destructor runs when a constructor throws, so the child is reaped and the thread
        // joined here; destroying a joinable std::thread would terminate the test program.
        stop();
        throw std::runtime_error("ledro-hostsim did not start: '" + first + "'");
    }
    port_ = std::stoi(first.substr(sizeof kListening - 1));
}

HostSimProcess::~HostSimProcess()
{
    stop();
}

int HostSimProcess::stop()
{
    if (stopped_) return status_;
    stopped_ = true;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
}

void HostSimProcess::readOutput(int fd)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or a part of one; an unfinished rest stays in pending
        // for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    changed_.notify_all();
}

std::vector<std::string> HostSimProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty()) return {};
    return std::vector<std::string>(lines_.begin() + 1, lines_.end());
}

int HostSimProcess::requests() const
{
    int n = 0;
    // lines() locks mutex_ itself, so the lock must not be held here.
    for (const auto& line : lines())
        if (!line.empty() && line[0] == '#') ++n;
    return n;
}

}  // namespace ledro::test
