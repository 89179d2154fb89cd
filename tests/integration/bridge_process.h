// The processes of the bridge tests: the C register of tests/register
// (direct or bridged) driven line by line over pipes, and ledro-bridge
// itself spoken to frame by frame.  Every wait is bounded and fails with
// what did not happen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace ledro::test {

// A generous bound for one answer on a loaded machine (ASan, valgrind).
inline constexpr int kAnswerBoundMs = 120000;

// A child with its stdin and stdout on pipes, started in dir with the
// test's environment plus env ("NAME=value"; "NAME=" empties it).
class PipedProcess {
  public:
    PipedProcess(const std::vector<std::string>& argv, const std::string& dir,
                 const std::vector<std::string>& env = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The register meets SIGPIPE as a program does by default.
            signal(SIGPIPE, SIG_DFL);
            if (chdir(dir.c_str()) != 0) _exit(127);
            for (const auto& e : env) {
                const auto eq = e.find('=');
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~PipedProcess()
    {
        closeInput();
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return pid_; }
    int outFd() const { return from_; }

    void write(const std::string& bytes)
    {
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void closeInput()
    {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }

    // Whether output is there within ms.
    bool readable(int ms)
    {
        if (!buffer_.empty()) return true;
        pollfd p{from_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Exactly n bytes; fewer when the output ends (or the bound is hit).
    std::string read(size_t n, int boundMs = kAnswerBoundMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (buffer_.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                timedOut_ = true;
                break;
            }
            char chunk[65536];
            ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, out.size());
        return out;
    }
    // One line without its end; throws when none comes within the bound.
    std::string line(int boundMs = kAnswerBoundMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            const auto at = buffer_.find('\n');
            if (at != std::string::npos) {
                std::string out = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("no answer line from the process within the bound");
            char chunk[65536];
            ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) throw std::runtime_error("the process's output ended without a line");
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    std::string ask(const std::string& command)
    {
        write(command + "\n");
        return line();
    }
    bool timedOut() const { return timedOut_; }

    // Waits for the exit (bounded); its status, or -1 when it did not end.
    int wait(int boundMs = kAnswerBoundMs)
    {
        int status = 0;
        for (int waited = 0; waited <= boundMs; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool timedOut_ = false;
};

}  // namespace ledro::test
