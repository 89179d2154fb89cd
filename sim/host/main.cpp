// ledro-hostsim: the card-payment host for tests and demos on 127.0.0.1.
#include "sim/files/read_file.h"
#include "sim/host/fault.h"
#include "sim/host/framing.h"
#include "sim/host/host.h"
#include "sim/host/server.h"
#include "sim/host/state.h"
#include "ledro/version.h"
#include "sim/host/usage.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace ledro::hostsim;

namespace {

// An empty string means the option was not given. Faults pile up in command-line order; for the
// other options the last one given wins.
struct Options {
    int port = 0;
    std::string masterKey;
    std::string ledgerFile;
    std::string scenarioFile;
    std::string stateFile;
    std::vector<std::string> faults;
    bool quiet = false;  // no line per request
};

// Returns the exit status, so main can report and leave in one statement; start-up failures such
// as an unreadable ledger end here too.
int Usage(const std::string& why)
{
    std::fprintf(stderr, "ledro-hostsim: %s\n%s", why.c_str(), UsageText().c_str());
    return 2;
}

std::optional<Block> ParseKey(const std::string& hex)
{
    // Checked first, so the decoded bytes copied into the fixed-size block are bounded; text that
    // fails to decode is caught below and also gives nullopt.
    if (hex.size() != 16) return std::nullopt;
    try {
        Bytes b = ledro::sim::FromHex(hex);
        Block k{};
        std::copy(b.begin(), b.end(), k.begin());
        return k;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --master-key-file: the key's hex text (surrounding blanks and line ends
// dropped), so the key stays off the command line.  A regular file must not
// be readable by group or others; a pipe or /dev/fd/N is taken as it is.
bool ReadKeyFile(const std::string& path, std::string* key, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Asking the open descriptor rather than the path makes the mode check apply to the very file
    // that is read afterwards.
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot read --master-key-file " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // The mask covers every permission bit of group and others: mode 0640 leaves 040 and is
    // refused, 0600 leaves 0.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        close(fd);
        *error = "--master-key-file " + path + " is readable by other users (chmod 600 it)";
        return false;
    }
    char buf[64];
    std::string text;
    // A pipe may deliver the text in pieces, hence the loop. It stops once 256 characters are in,
    // so an endless source cannot hold it; the last read can bring the text to 319 at most. An
    // interrupted read is tried again.
    for (ssize_t n; text.size() < 256 && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Text of blanks only gives an empty key, which ParseKey later turns down by its length.
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    *key = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    return true;
}

// Lines on stdout, whole and flushed, from any thread.
void Print(const std::string& line)
{
    // Shared by the main thread, the signal thread and the server's log, so lines do not mix.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// --show-state FILE: the terminals, cards and journal of a state file.
int ShowStateFile(const std::string& path)
{
    std::string error;
    const std::optional<std::string> text = ledro::sim::ReadWholeFile(path);
    if (!text) {
        std::fprintf(stderr, "ledro-hostsim: cannot read %s\n", path.c_str());
        // Unreadable (66) and unparsable (65) files get separate exit statuses, so a script can
        // tell them apart.
        return 66;
    }
    // A throwaway host that only receives the loaded state for printing; nothing is written back
    // to the file.
    Host host(Block{}, Ledger(), TerminalRegistry(RandomKeySource()), LocalNow);
    if (!LoadState(*text, host, &error)) {
        std::fprintf(stderr, "ledro-hostsim: %s: %s\n", path.c_str(), error.c_str());
        return 65;
    }
    std::printf("card-host state %s\n%s", path.c_str(), ShowState(host).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ledro-hostsim (Ledro) %s\n", LEDRO_VERSION);
        return 0;
    }
    Options opt;
    // Options act as they are met: help, the fault list and --show-state return at once, and
    // arguments after them are not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const OptionSpec* row = FindOption(a);
        // A non-empty value text in the row means the option takes an argument. The next word is
        // taken whatever it looks like, so "--port --quiet" fails as a bad port.
        if (!row || (*row->value && i + 1 >= argc))
            return Usage("unknown or incomplete option " + a);
        const std::string v = *row->value ? argv[++i] : "";
        switch (row->id) {
        case OptionId::Help: std::fputs(UsageText().c_str(), stdout); return 0;
        case OptionId::ListFaults: std::fputs(FaultListText().c_str(), stdout); return 0;
        case OptionId::ShowState: return ShowStateFile(v);
        case OptionId::Port: {
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            // The end pointer must reach the terminator, which refuses "80x". Empty text would
            // pass that test as 0 and is checked separately; numbers too large for strtol come
            // back clamped and fail the range test.
            if (v.empty() || *end != '\0' || p < 0 || p > 65535) return Usage("bad --port " + v);
            opt.port = static_cast<int>(p);
            break;
        }
        case OptionId::MasterKey: opt.masterKey = v; break;
        case OptionId::MasterKeyFile: {
            std::string error;
            if (!ReadKeyFile(v, &opt.masterKey, &error)) return Usage(error);
            break;
        }
        case OptionId::Ledger: opt.ledgerFile = v; break;
        case OptionId::Scenario: opt.scenarioFile = v; break;
        case OptionId::State: opt.stateFile = v; break;
        case OptionId::Quiet: opt.quiet = true; break;
        case OptionId::Fault: opt.faults.push_back(v); break;
        }
    }
    // One check serves both key options, since they fill the same field; with neither given the
    // text is empty and is refused.
    std::optional<Block> master = ParseKey(opt.masterKey);
    if (!master)
        return Usage(
            "--master-key HEX16 or --master-key-file FILE is required (16 hex characters)");

    std::string error;
    // Used only without a ledger file; a file replaces this list and does not add to it.
    std::vector<Card> cards{DefaultCard()};
    if (!opt.ledgerFile.empty()) {
        const std::optional<std::string> text = ledro::sim::ReadWholeFile(opt.ledgerFile);
        if (!text) return Usage("cannot read ledger " + opt.ledgerFile);
        std::optional<std::vector<Card>> parsed = Ledger::Parse(*text, &error);
        if (!parsed) return Usage(opt.ledgerFile + ": " + error);
        cards = *parsed;
    }
    FaultPlan plan;
    for (const std::string& f : opt.faults)
        if (!plan.AddCommandLine(f, &error)) return Usage(error);
    if (!opt.scenarioFile.empty()) {
        const std::optional<std::string> text = ledro::sim::ReadWholeFile(opt.scenarioFile);
        if (!text) return Usage("cannot read scenario " + opt.scenarioFile);
        if (!plan.AddScenario(*text, &error)) return Usage(opt.scenarioFile + ": " + error);
    }

    Ledger ledger(cards);
    // Reference numbers differ between runs: a start derived from the clock.
    ledger.SetNextReference(static_cast<uint64_t>(time(nullptr) % 1000000) * 1000000 + 1);
    Host host(*master, std::move(ledger), TerminalRegistry(RandomKeySource()), LocalNow);
    // A state file that does not exist yet is no error: the host starts with the ledger built
    // above, and the file is written at exit.
    if (const auto text =
            opt.stateFile.empty() ? std::nullopt : ledro::sim::ReadWholeFile(opt.stateFile)) {
        if (!LoadState(*text, host, &error)) return Usage(opt.stateFile + ": " + error);
    }

    // A whole store's connections at once: as many descriptors as allowed.
    RaiseDescriptorLimit();

    // SIGINT/SIGTERM are taken by one thread that wakes everything else
    // through the stop pipe; every other thread has them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Has to come before any thread is started, because threads inherit the mask, and sigwait
    // needs the signals blocked to collect them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    int stop[2];
    if (pipe(stop) != 0) return Usage(std::string("pipe: ") + std::strerror(errno));

    std::optional<Listener> listener = Listener::Open(opt.port, &error);
    if (!listener) {
        std::fprintf(stderr, "ledro-hostsim: %s\n", error.c_str());
        return 1;
    }
    // Printed only once the port is open, so a starting script can wait for this line; it gives
    // the listener's own port, which matters when the option was left at 0.
    Print("listening 127.0.0.1 " + std::to_string(listener->port()));

    std::atomic<bool> signalled{false};
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        // Set before the byte is written, so when that byte ends Run the main thread already sees
        // a requested stop.
        signalled = true;
        Print(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        char byte = 1;
        // Without the byte the server would never learn of the stop, so the process ends here,
        // saving no state.
        if (write(stop[1], &byte, 1) != 1) std::_Exit(1);
    });

    // Quiet passes an empty sink for the request lines; the listening and stopping lines are still
    // printed.
    Server server(host, plan, opt.quiet ? Server::LogSink() : Server::LogSink(Print));
    server.Run(*listener, stop[0]);
    int rc = 0;
    if (!signalled) {
        // The accept loop failed on its own: release the signal thread.
        std::fprintf(stderr, "ledro-hostsim: accept loop failed\n");
        rc = 1;
        // The blocked signal stays pending for that thread until sigwait takes it; otherwise the
        // join below would wait forever. The thread then also prints its "stopping on SIGTERM"
        // line.
        pthread_kill(signalThread.native_handle(), SIGTERM);
    }
    // The thread uses locals of main by reference, and destroying a joinable std::thread would
    // terminate the process.
    signalThread.join();

    // Saved after the server has returned, also when its accept loop failed. A failed write turns
    // the exit status to 1.
    if (!opt.stateFile.empty()) {
        if (!WriteFileAtomically(opt.stateFile, SaveState(host), &error)) {
            std::fprintf(stderr, "ledro-hostsim: %s\n", error.c_str());
            rc = 1;
        }
    }
    return rc;
}
