// The one-call register of tests/register run as a process, optionally
// traced with ptrace and killed at the N-th system call of its call.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fs.h"

namespace ledro::test {

inline constexpr long kStartMarker = -4242;
inline constexpr long kEndMarker = -4243;

inline std::atomic<int>& RegisterRunCount()
{
    static std::atomic<int> n{0};
    return n;
}

// How one run of the register ended.
struct RegisterRun {
    bool killed = false;
    int syscalls = 0;  // system calls between the markers (up to the kill)
    int result = -1;   // from its output, when it was not killed
    std::string dest;  // hex
};

// Runs the register in dir with args (env: "NAME=value" entries that
// replace or add to the environment); killAt > 0 kills it at that system
// call of its call, 0 traces it through and counts them.  atKill runs while
// the register is stopped at that call, just before the kill: what it
// holds (its locks) is still held.
inline RegisterRun RunRegister(const std::string& dir, const std::vector<std::string>& args,
                               int killAt, const std::vector<std::string>& env = {},
                               const std::function<void()>& atKill = {})
{
    const std::string out = dir + "/register." + std::to_string(getpid()) + "." +
                            std::to_string(++RegisterRunCount()) + ".out";
    std::vector<std::string> argvText{LEDRO_REGISTER_PATH};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // LeakSanitizer stops the world with ptrace, which a traced process
    // cannot do.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) envText.emplace_back(*e);
    envText.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    for (const auto& e : env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        envText.erase(
            std::remove_if(envText.begin(), envText.end(),
                           [&](const std::string& old) { return old.rfind(name, 0) == 0; }),
            envText.end());
        envText.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
        if (killAt >= 0) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    RegisterRun run;
    int status = 0;
    if (killAt >= 0) {
        waitpid(pid, &status, 0);  // stopped at its exec
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
        bool counting = false;
        bool inSyscall = false;
        int signal = 0;
        for (;;) {
            ptrace(PTRACE_SYSCALL, pid, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(signal)));
            signal = 0;
            if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
            if (!WIFSTOPPED(status)) continue;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
                continue;
            }
            inSyscall = !inSyscall;
            if (!inSyscall) continue;  // the exit of a system call
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            const bool marker = regs.orig_eax == SYS_close;
            if (marker && static_cast<long>(regs.ebx) == kStartMarker) {
                counting = true;
                continue;
            }
            if (!counting) continue;
            if (marker && static_cast<long>(regs.ebx) == kEndMarker) {
                counting = false;
                continue;
            }
            ++run.syscalls;
            if (killAt > 0 && run.syscalls == killAt) {
                if (atKill) atKill();
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                run.killed = true;
                break;
            }
        }
    } else {
        waitpid(pid, &status, 0);
    }
    if (!run.killed) {
        std::string text = ReadFile(out);
        unlink(out.c_str());
        auto at = text.find("result=");
        if (at != std::string::npos) run.result = std::stoi(text.substr(at + 7));
        at = text.find("dest=");
        if (at != std::string::npos) run.dest = text.substr(at + 5, text.find('\n', at) - at - 5);
    }
    return run;
}

}  // namespace ledro::test
