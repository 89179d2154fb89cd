/*
 * Runs many terminals at once against one host process, measures the purchases, and checks that
 * the money the terminals were told matches what the host booked. RunLoad prepares a temporary
 * folder, starts the host and forks one process a lane; RunLane signs in, reports on the ready
 * pipe and waits for the go pipe to close, so that all lanes start buying together. Results come
 * back through each lane.out, read by ReadLane once the lanes are reaped, and through the host's
 * state file, read by ReadHostState once the host has ended. The Run object cleans up on every
 * return.
 */
#include "tools/pos/load.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/crypto/simcrypto.h"
#include "tools/pos/decode.h"
#include "tools/pos/exit_codes.h"
#include "tools/pos/library.h"
#include "tools/pos/operations.h"
#include "tools/pos/sandbox.h"
#include "tools/pos/terminal.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDestSize = 512;
// Lane i is terminal kFirstPosId + i.
constexpr long kFirstPosId = 20000001;
// The one card every lane pays with, and its opening balance (fen): the
// ledger check compares the host's closing balance against it.
constexpr const char* kCard = "1000000001";
constexpr long long kOpeningBalance = 100000000;  // 1,000,000.00
// How long the host may take to write its ledger and go after SIGTERM.
constexpr auto kHostStopWait = std::chrono::seconds(10);

// Written by the signal handler and tested by RunLoad's waiting loops; sig_atomic_t is a type a
// handler may write while other code reads it.
volatile sig_atomic_t gInterrupted = 0;

void OnSignal(int)
{
    gInterrupted = 1;
}

// The amount of a lane's purchase: 0.01 to 0.99, varied so that a booking
// under the wrong lane or call shows in the totals.
long AmountOf(int lane, int call)
{
    // Lane 2, call 3: 74 + 33 = 107, 107 % 99 = 8, plus 1 gives 9 fen. The added 1 keeps the
    // amount from being zero.
    return 1 + (lane * 37L + call * 11L) % 99;
}

std::string PosIdOf(int lane)
{
    char id[16];
    std::snprintf(id, sizeof id, "%08ld", kFirstPosId + lane);
    return id;
}

std::string Money(long long fen)
{
    char text[32];
    // The sign is printed apart from the digits, because -5 / 100 is 0 and would lose it: -5 gives
    // "-0.05".
    std::snprintf(text, sizeof text, "%s%lld.%02lld", fen < 0 ? "-" : "", std::llabs(fen) / 100,
                  std::llabs(fen) % 100);
    return text;
}

long long NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // one clock for every process
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take only part of the data or be interrupted by a signal; the loop goes on
        // from where it stopped, and any other failure returns false.
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One lane, in its own process: sign in, say so on `ready`, wait until
// `go` closes, make the purchases, write what happened to lane.out:
//   signin RESULT
//   purchase RESULT AMOUNT TRACE NANOSECONDS   (TRACE "-" unless approved)
//   span START END                             (monotonic ns)
// progress: -1, or a pipe that gets one ProgressRecord per purchase.
struct ProgressRecord {
    int32_t lane;
    int32_t micros;  // the purchase's latency
};

[[noreturn]] void RunLane(int lane, const LoadOptions& o, const fs::path& dir, int ready, int go,
                          int progress)
{
    // The fork inherited RunLoad's handler, which only sets a flag. With the default action back,
    // SIGTERM from EndProcess ends the lane even inside a library call.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Ends the lane if RunLoad's process dies without running its cleanup.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::ofstream out(dir / "lane.out", std::ios::trunc);
    int err = open((dir / "lane.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || chdir(dir.c_str()) != 0) _exit(kExitCantCreate);
    dup2(err, STDOUT_FILENO);  // the library's profile messages
    dup2(err, STDERR_FILENO);
    close(err);
    // Set in this process alone and before the libraries are loaded, so each lane keeps to its own
    // folder. The relative log path below resolves against the folder entered by chdir above.
    setenv("LEDRO_TERM_DIR", dir.c_str(), 1);
    setenv("LOG_FILE_PATH", "log", 1);  // relative: read as it is whatever the folder is called
    const int32_t index = lane;
    int rc = 0;
    try {
        Ledro ledro(o.device, o.library);
        // Called directly and not through Ledro::handle, whose redirection on every call would be
        // timed as well; descriptor 1 already leads to lane.err.
        auto handle = ledro.fn<int(long, char*, long, char*)>("_Z12Ledro_HandlelPclS_");
        // The spare byte keeps the text terminated when all kDestSize bytes are filled.
        char dest[kDestSize + 1] = {};
        const int signIn = handle(LEDRO_OP_SIGN_IN, dest, 0, nullptr);
        // Flushed before the lane reports, so the sign-in result is on file even if the lane is
        // killed later.
        out << "signin " << signIn << "\n" << std::flush;
        WriteAll(ready, &index, sizeof index);
        char byte;
        // Nothing is ever written to this pipe: read returns 0 once its last write end is closed,
        // and that is the start signal. Only an interrupted read is repeated.
        while (read(go, &byte, 1) < 0 && errno == EINTR) {
        }
        // A lane whose sign-in failed writes no purchase and no span, and RunLoad counts it as
        // failed.
        if (signIn == 0) {
            const long long start = NowNs();
            for (int call = 0; call < o.calls; ++call) {
                // Cleared so that nothing of the previous answer can be read as part of this one.
                std::fill(dest, dest + sizeof dest, '\0');
                const long amount = AmountOf(lane, call);
                // Only the library call stands between the two clock readings; decoding the result
                // and writing lane.out are not timed.
                const long long t0 = NowNs();
                const int result = handle(LEDRO_OP_PURCHASE, dest, amount, nullptr);
                const long long t1 = NowNs();
                std::string trace = "-";
                if (result == 0)
                    for (const auto& [name, value] :
                         DecodeResult(Command::Purchase, result, dest).fields)
                        if (name == "trace_no") trace = value;
                out << "purchase " << result << " " << amount << " " << trace << " " << (t1 - t0)
                    << "\n";
                if (progress >= 0) {
                    // Nanoseconds become microseconds, capped at INT32_MAX (about 35 minutes) so
                    // that a very long call cannot wrap to a negative figure.
                    const ProgressRecord r{index, static_cast<int32_t>(std::min<long long>(
                                                      (t1 - t0) / 1000, INT32_MAX))};
                    WriteAll(progress, &r, sizeof r);  // sizeof r < PIPE_BUF: one piece
                }
            }
            out << "span " << start << " " << NowNs() << "\n";
        }
    } catch (const std::exception& e) {
        out << "error " << e.what() << "\n";
        WriteAll(ready, &index, sizeof index);  // no lane waits for one that cannot run
        rc = 1;
    }
    out.flush();
    // _exit skips the exit handlers and stdio buffers copied from the parent, and runs no
    // destructors, hence the explicit flush before it. A failed write to lane.out becomes
    // kExitSoftware.
    _exit(out ? rc : kExitSoftware);
}

struct LaneResult {
    bool ran = false;  // wrote its sign-in
    int signIn = -1;
    std::string error;
    std::vector<std::tuple<int, long, std::string, long long>> calls;  // result, amount, trace, ns
    long long start = 0, end = 0;
};

LaneResult ReadLane(const fs::path& dir)
{
    LaneResult r;
    // A file that is not there gives no lines, so the result keeps its defaults and RunLoad
    // reports the lane as "did not run".
    std::ifstream in(dir / "lane.out");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag;
        w >> tag;
        if (tag == "signin") {
            r.ran = static_cast<bool>(w >> r.signIn);
        } else if (tag == "purchase") {
            int result;
            long amount;
            std::string trace;
            long long ns;
            // A line cut short, as by a lane killed while writing, fails to parse and is left out.
            if (w >> result >> amount >> trace >> ns)
                r.calls.emplace_back(result, amount, trace, ns);
        } else if (tag == "span") {
            w >> r.start >> r.end;
        } else if (tag == "error") {
            std::getline(w, r.error);
        }
    }
    return r;
}

// What the host's state file shows: its unreversed, unvoided purchases
// (terminal, trace, amount) and the card's closing balance.
struct Booked {
    bool read = false;
    // A multiset, so a purchase booked twice but told once still makes the two sides differ.
    std::multiset<std::tuple<std::string, std::string, long>> purchases;
    long long total = 0;
    // Stays -1 when the state file has no readable line for kCard.
    long long balance = -1;
};

Booked ReadHostState(const fs::path& path)
{
    Booked b;
    std::ifstream in(path);
    std::string line;
    // Without the expected heading read stays false, and RunLoad says the ledger could not be read
    // instead of comparing against nothing.
    if (!std::getline(in, line) || line.rfind("ledro-hostsim-state", 0) != 0) return b;
    b.read = true;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag;
        w >> tag;
        if (tag == "card") {
            std::string number, pin, face;
            long long balance;
            if (w >> number >> pin >> face >> balance && number == kCard) b.balance = balance;
        } else if (tag == "entry") {
            std::string kind, term, trace, batch, card, ref;
            long amount;
            int account, reversed, voided;
            long long refunded;
            // An entry counts only when all eleven values parse; a shorter line is passed over.
            if (!(w >> kind >> term >> trace >> batch >> card >> ref >> amount >> account >>
                  reversed >> voided >> refunded))
                continue;
            // A reversed or voided purchase no longer takes money from the card, so it must not
            // count as booked.
            if (kind != "P" || reversed || voided) continue;
            std::string id;
            try {
                // The terminal is stored as hex of its characters: 3230303030303031 becomes
                // 20000001, the form PosIdOf gives, without which no entry would match. Text that
                // FromHex throws on is used as it stands.
                std::vector<uint8_t> raw = ledro::sim::FromHex(term);
                id.assign(raw.begin(), raw.end());
            } catch (const std::exception&) {
                id = term;
            }
            b.purchases.emplace(id, trace, amount - refunded);
            b.total += amount - refunded;
        }
    }
    return b;
}

double Percentile(const std::vector<long long>& sorted, double p)
{
    if (sorted.empty()) return 0;
    // The vector must already be sorted ascending. With 150 values and p = 0.99, 148.5 rounds up
    // to rank 149, which is sorted[148]. The clamp keeps the rank inside the vector.
    size_t rank =
        static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));  // nearest rank
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1e6;
}

void EndProcess(pid_t pid, std::chrono::seconds wait)
{
    // Asks first, then looks every 5 ms and kills once the wait is over; the child is reaped
    // either way. The pid must be one not reaped before, since the system may have given that
    // number to another process.
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The run's folder and processes, ended and removed on every way out.
class Run {
  public:
    ~Run()
    {
        // Lanes go before the host, so none is left calling a host that is gone, and the folder
        // goes last, when these processes no longer write in it. Lanes leave through _exit, so
        // this runs in the parent alone.
        for (pid_t pid : lanes) EndProcess(pid, std::chrono::seconds(2));
        if (host > 0) EndProcess(host, kHostStopWait);
        if (!dir.empty() && !keep) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    fs::path dir;
    bool keep = false;
    // 0 while no host is running; the destructor then has none to end.
    pid_t host = 0;
    std::vector<pid_t> lanes;
};

// The file system a folder is on, by name where it is a common one.
std::string FileSystemOf(const fs::path& dir)
{
    struct statfs st {};
    if (statfs(dir.c_str(), &st) != 0) return "unknown";
    // f_type can be a signed 32-bit value, where 0x9123683E would be negative; the cast makes it
    // compare equal to the constant.
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994UL: return "tmpfs";
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0x794C7630UL: return "overlayfs";
    case 0x6969UL: return "nfs";
    case 0x65735546UL: return "fuse";
    case 0x2FC12FC1UL: return "zfs";
    default: {
        char hex[24];
        std::snprintf(hex, sizeof hex, "type 0x%lX", static_cast<unsigned long>(st.f_type));
        return hex;
    }
    }
}

// The median time of one small write and fsync of a file in dir, in
// milliseconds (-1 when the file cannot be written): what every call of
// the library and the soft terminal pays for each file it syncs.
double SyncMillis(const fs::path& dir)
{
    constexpr int kTimes = 15;
    const fs::path file = dir / "sync-probe";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::vector<long long> ns;
    const char line[64] = "a line as long as a journal record is, give or take";
    for (int i = 0; i < kTimes; ++i) {
        const long long t0 = NowNs();
        // One failure ends the probe. The count then falls short of kTimes and the function
        // returns -1, not a median of fewer samples.
        if (!WriteAll(fd, line, sizeof line) || fsync(fd) != 0) break;
        ns.push_back(NowNs() - t0);
    }
    close(fd);
    unlink(file.c_str());
    if (ns.size() != kTimes) return -1;
    std::sort(ns.begin(), ns.end());
    // Of 15 sorted times index 7 has seven on either side, so a single slow sync does not move the
    // figure.
    return static_cast<double>(ns[kTimes / 2]) / 1e6;
}

// The latencies seen so far, in 10 us buckets up to 1 s (beyond: the
// last), for the progress line's p99 without keeping every figure.
class ProgressCounts {
  public:
    void add(int32_t micros)
    {
        // 1234 us goes to bucket 123, which p99 reports by its upper edge as 1.24 ms. Negative
        // input counts as 0, and anything past the range goes into the last bucket.
        const size_t bucket = static_cast<size_t>(std::max(0, micros)) / 10;
        ++counts_[std::min(bucket, counts_.size() - 1)];
        ++total_;
    }
    long long total() const { return total_; }
    // The upper edge of the bucket that holds the nearest-rank p99, in ms.
    double p99() const
    {
        // Rounds 99 % of the total up in whole numbers: 150 calls give 14949 / 100 = 149. With no
        // calls the rank is 1, no bucket reaches it, and the result is 0.
        const long long rank = std::max(1LL, (total_ * 99 + 99) / 100);
        long long seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i)
            if ((seen += counts_[i]) >= rank) return static_cast<double>(i + 1) / 100.0;
        return 0;
    }

  private:
    std::vector<long long> counts_ = std::vector<long long>(100000, 0);
    long long total_ = 0;
};

// "\r  load: 1200/5000 calls, 812.3 calls/s, p99 so far 1.23 ms" over the
// line before, on the terminal only.
void ShowProgress(const ProgressCounts& counts, long long all, long long startNs)
{
    const double seconds = static_cast<double>(NowNs() - startNs) / 1e9;
    char text[160];
    // The escape at the end clears the rest of the line, so a shorter text leaves nothing of a
    // longer one behind.
    std::snprintf(text, sizeof text,
                  "\r  load: %lld/%lld calls, %.1f calls/s, p99 so far %.2f ms\x1b[K",
                  counts.total(), all,
                  seconds > 0 ? static_cast<double>(counts.total()) / seconds : 0.0, counts.p99());
    std::cout << text << std::flush;
}

}  // namespace

std::optional<int> ParseLoadCount(const std::string& text, int max)
{
    // Seven digits at most keep atoi within int, and the digit test refuses signs and blanks.
    // "007" gives 7; "0" falls to the range test below.
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int n = std::atoi(text.c_str());
    if (n < 1 || n > max) return std::nullopt;
    return n;
}

int RunLoad(const LoadOptions& o)
{
    struct sigaction act {};
    act.sa_handler = OnSignal;  // no SA_RESTART: waits end early
    sigemptyset(&act.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &act, nullptr);

    // Made before the folder and the processes exist, so that every return below, early ones
    // included, passes through its destructor.
    Run run;
    run.keep = o.keep;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ledro-load-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern itself, which is why pattern becomes
    // run.dir afterwards.
    if (!mkdtemp(pattern.data())) {  // mode 0700
        std::cerr << "ledro-pos: cannot make a folder like " << pattern << ": "
                  << std::strerror(errno) << "\n";
        return kExitCantCreate;
    }
    run.dir = pattern;

    // The host: a fresh key, given by a file only its owner reads, and a
    // card whose opening balance the ledger check knows.
    const std::string key = RandomKeyHex();
    std::string error;
    if (!WritePrivateFile(run.dir / "hostsim.key", key + "\n") ||
        !WritePrivateFile(run.dir / "cards",
                          std::string("card=") + kCard +
                              " pin=123456 public=" + std::to_string(kOpeningBalance) + "/" +
                              std::to_string(kOpeningBalance) + " face=F0000001\n")) {
        std::cerr << "ledro-pos: cannot write in " << run.dir << "\n";
        return kExitCantCreate;
    }
    HostProcess host;
    if (int rc =
            StartHost(run.dir, "hostsim.key", false, true, {"--ledger", "cards"}, &host, &error);
        rc != 0) {
        std::cerr << "ledro-pos: " << error << "\n";
        return rc;
    }
    // Recorded at once: from here on the destructor ends the host if a later step fails.
    run.host = host.pid;

    std::vector<fs::path> laneDirs;
    for (int lane = 0; lane < o.lanes; ++lane) {
        char name[32];
        std::snprintf(name, sizeof name, "lane-%04d", lane + 1);
        const fs::path dir = run.dir / name;
        std::string termError;
        // InitTerminal gets the same key as the host's key file. The first lane is folder
        // lane-0001 and terminal 20000001, and every lane has the same card, so all purchases come
        // off one balance.
        if (mkdir(dir.c_str(), 0700) != 0 || mkdir((dir / "log").c_str(), 0700) != 0 ||
            !WritePrivateFile(dir / "Ledro.ini", RegisterIni(host.port, PosIdOf(lane))) ||
            !WritePrivateFile(dir / "softterm.conf",
                              "card_no=1000000001\ncard_face=F0000001\npin=123456\n") ||
            !InitTerminal(dir.string(), PosIdOf(lane), 1, key, &termError)) {
            std::cerr << "ledro-pos: cannot set up " << dir << " " << termError << "\n";
            return kExitCantCreate;
        }
        laneDirs.push_back(dir);
    }

    // The disk the lanes' files are on, before they use it.
    const std::string fileSystem = FileSystemOf(run.dir);
    const double syncMs = SyncMillis(run.dir);

    // Progress only for a person watching: standard output a terminal.
    const bool showProgress = !o.json && isatty(STDOUT_FILENO);
    int ready[2], go[2], progress[2] = {-1, -1};
    // Made after the host was started, so the host holds no end of these pipes. End-of-file on
    // them depends on RunLoad and the lanes alone.
    if (pipe(ready) != 0 || pipe(go) != 0 || (showProgress && pipe2(progress, O_CLOEXEC) != 0)) {
        std::cerr << "ledro-pos: pipe: " << std::strerror(errno) << "\n";
        return kExitSoftware;
    }
    // Text still buffered would be copied into every lane by fork and could come out there a
    // second time.
    std::cout << std::flush;
    for (int lane = 0; lane < o.lanes; ++lane) {
        pid_t pid = fork();
        if (pid < 0) {
            std::cerr << "ledro-pos: fork: " << std::strerror(errno) << "\n";
            // Lanes already forked are waiting on the go pipe; Run's destructor ends them.
            return kExitSoftware;
        }
        if (pid == 0) {
            // The lane must drop its copy of go[1]: while any process holds that write end, the
            // lanes' read never sees end-of-file. RunLane does not return, so the child never
            // reaches the push_back below.
            close(ready[0]);
            close(go[1]);
            if (progress[0] >= 0) close(progress[0]);
            RunLane(lane, o, laneDirs[static_cast<size_t>(lane)], ready[1], go[0], progress[1]);
        }
        run.lanes.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    if (progress[1] >= 0) close(progress[1]);  // the lanes hold it: EOF once all are gone

    // Every lane signed in (or gone): then all start their purchases at once.
    std::set<int> done;
    std::set<pid_t> reaped;
    // A lane counts as done by its message or by its death, so one that crashes before reporting
    // cannot hold up the rest. The 100 ms limit on poll lets deaths and an interrupt be noticed
    // while the pipe is silent.
    while (static_cast<int>(done.size()) < o.lanes && !gInterrupted) {
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            int32_t index;
            // done is a set, so a lane that reports twice, or reports and then exits, counts once.
            if (read(ready[0], &index, sizeof index) == sizeof index) done.insert(index);
        }
        for (int lane = 0; lane < o.lanes; ++lane)
            if (!reaped.count(run.lanes[lane]) &&
                waitpid(run.lanes[lane], nullptr, WNOHANG) == run.lanes[lane]) {
                reaped.insert(run.lanes[lane]);
                done.insert(lane);
            }
        if (showProgress)
            std::cout << "\r  load: " << done.size() << "/" << o.lanes << " lanes signed in\x1b[K"
                      << std::flush;
    }
    // Lets the waiting lanes go: this was the last open write end.
    close(go[1]);
    if (showProgress) {
        // One record a purchase until every lane has closed the pipe.
        const long long startNs = NowNs();
        // Zero makes the first pass draw the line at once; after that it is redrawn about every
        // half second.
        long long shownNs = 0;
        ProgressCounts counts;
        std::vector<ProgressRecord> records(512);
        while (!gInterrupted) {
            pollfd p{progress[0], POLLIN, 0};
            if (poll(&p, 1, 250) < 0) continue;  // EINTR: the loop's test decides
            if (p.revents) {
                // Each record is written in one piece and the buffer holds a whole number of them,
                // so a read does not split one.
                const ssize_t n =
                    read(progress[0], records.data(), records.size() * sizeof(ProgressRecord));
                // Zero comes only when every lane has closed its end and the pipe is drained.
                if (n == 0) break;
                for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(ProgressRecord)); ++i)
                    counts.add(records[static_cast<size_t>(i)].micros);
            }
            if (NowNs() - shownNs > 500000000LL) {
                ShowProgress(counts, static_cast<long long>(o.lanes) * o.calls, startNs);
                shownNs = NowNs();
            }
        }
        close(progress[0]);
        ShowProgress(counts, static_cast<long long>(o.lanes) * o.calls, startNs);
        std::cout << "\r\x1b[K" << std::flush;
    }
    // An interrupted waitpid is repeated unless gInterrupted is now set. Any other failure counts
    // as reaped, so the loop cannot spin on a pid that is no longer a child.
    for (pid_t pid : run.lanes)
        while (!gInterrupted && !reaped.count(pid))
            if (waitpid(pid, nullptr, 0) == pid || errno != EINTR) reaped.insert(pid);
    if (gInterrupted) {
        // Only lanes not yet reaped are ended: a reaped pid may be reused.
        run.lanes.erase(std::remove_if(run.lanes.begin(), run.lanes.end(),
                                       [&](pid_t pid) { return reaped.count(pid) > 0; }),
                        run.lanes.end());
        std::cerr << "ledro-pos: load interrupted; the lanes and the host are stopped\n";
        return kExitInterrupted;
    }
    run.lanes.clear();  // all reaped
    close(ready[0]);
    // The host writes its ledger on SIGTERM.
    EndProcess(run.host, kHostStopWait);
    // Keeps the destructor from signalling a pid that has been reaped.
    run.host = 0;

    // The figures.
    int ran = 0, failed = 0;
    long long told = 0, first = 0, last = 0;
    std::map<int, int> results;
    std::vector<long long> latencies;
    std::multiset<std::tuple<std::string, std::string, long>> toldSet;
    std::string laneError;
    for (int lane = 0; lane < o.lanes; ++lane) {
        LaneResult r = ReadLane(laneDirs[static_cast<size_t>(lane)]);
        if (!r.ran || r.signIn != 0) {
            ++failed;
            if (laneError.empty())
                laneError = PosIdOf(lane) + ": " +
                            (!r.error.empty() ? r.error
                             : !r.ran         ? std::string("did not run")
                                              : "sign-in result " + std::to_string(r.signIn));
            continue;
        }
        ++ran;
        // The measured time runs from the earliest start to the latest end over all lanes. Zero
        // stands for "not seen yet", both in first and in a lane that left no span.
        if (r.start && (!first || r.start < first)) first = r.start;
        last = std::max(last, r.end);
        for (const auto& [result, amount, trace, ns] : r.calls) {
            ++results[result];
            // Refused purchases count in the latencies and the rate too; only approved ones count
            // as money told.
            latencies.push_back(ns);
            if (result == 0) {
                told += amount;
                toldSet.emplace(PosIdOf(lane), trace, amount);
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const Booked booked = ReadHostState(run.dir / "hostsim.state");
    const double seconds = last > first ? static_cast<double>(last - first) / 1e9 : 0;
    const double perSecond = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
    // An unknown balance gives -1, which can never equal the sum told, so a missing card line
    // counts as disagreement.
    const long long balanceDown = booked.balance >= 0 ? kOpeningBalance - booked.balance : -1;
    // Comparing terminal, trace and amount catches a purchase booked under the wrong lane even
    // when the sums agree. The card balance is a second witness, independent of the entries.
    const bool agree =
        booked.read && toldSet == booked.purchases && told == booked.total && balanceDown == told;
    size_t toldNotBooked = 0, bookedNotTold = 0;
    for (const auto& t : toldSet)
        toldNotBooked += booked.purchases.count(t) < toldSet.count(t) ? 1 : 0;
    for (const auto& b : booked.purchases)
        bookedNotTold += toldSet.count(b) < booked.purchases.count(b) ? 1 : 0;

    std::string resultText = std::to_string(results.count(0) ? results.at(0) : 0) + " approved";
    for (const auto& [result, count] : results)
        if (result != 0)
            resultText += ", " + std::to_string(count) + " result " + std::to_string(result);
    std::string ledger =
        "told approved " + std::to_string(toldSet.size()) + " for " + Money(told) + "; ";
    if (!booked.read)
        ledger += "the host's ledger could not be read: money told = money booked NOT shown";
    else
        ledger += "host booked " + std::to_string(booked.purchases.size()) + " for " +
                  Money(booked.total) + ", card balance down " + Money(balanceDown) + ": " +
                  (agree ? "money told = money booked"
                         : "MISMATCH, money told != money booked (" +
                               std::to_string(toldNotBooked) + " told but not booked, " +
                               std::to_string(bookedNotTold) + " booked but not told)");
    char figures[160];
    std::snprintf(figures, sizeof figures, "p50 %.3f ms, p99 %.3f ms, max %.3f ms",
                  Percentile(latencies, 0.50), Percentile(latencies, 0.99),
                  latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", perSecond);
    char sync[32];
    // A failed probe is formatted as well, but the report then prints null or "failed" in its
    // place.
    std::snprintf(sync, sizeof sync, "%.3f", syncMs);

    if (o.json) {
        std::cout << "{\"lanes\":" << o.lanes << ",\"calls\":" << o.calls
                  << ",\"lanes_ran\":" << ran << ",\"purchases\":" << latencies.size()
                  << ",\"results\":{";
        bool comma = false;
        for (const auto& [result, count] : results) {
            // JSON keys must be strings, so the result number is quoted.
            std::cout << (comma ? "," : "") << "\"" << result << "\":" << count;
            comma = true;
        }
        char ms[160];
        std::snprintf(ms, sizeof ms, "{\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f}",
                      Percentile(latencies, 0.50), Percentile(latencies, 0.99),
                      latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6);
        std::cout << "},\"calls_per_second\":" << rate << ",\"latency_ms\":" << ms
                  << ",\"told_fen\":" << told << ",\"booked_fen\":" << booked.total
                  << ",\"balance_down_fen\":" << balanceDown
                  << ",\"ledger_ok\":" << (agree ? "true" : "false")
                  << ",\"ledger\":" << JsonString(ledger)
                  << ",\"disk\":{\"file_system\":" << JsonString(fileSystem)
                  << ",\"fsync_ms\":" << (syncMs < 0 ? "null" : sync) << "}";
        if (o.keep) std::cout << ",\"dir\":" << JsonString(run.dir.string());
        std::cout << "}\n";
    } else {
        std::cout << "load: " << o.lanes << " lane" << (o.lanes == 1 ? "" : "s") << " x " << o.calls
                  << " purchases against one ledro-hostsim\n"
                  << "  lanes      " << ran << " signed in"
                  << (failed ? ", " + std::to_string(failed) + " failed (" + laneError + ")" : "")
                  << "\n  purchases  " << latencies.size() << ": " << resultText << "\n"
                  << "  calls/s    " << rate << "\n"
                  << "  latency    " << figures << "\n"
                  << "  ledger     " << ledger << "\n"
                  << "  disk       " << fileSystem << ", one small write and fsync "
                  << (syncMs < 0 ? std::string("failed") : std::string(sync) + " ms")
                  << " (median of 15; the library and the soft terminal sync their files at every "
                     "call)\n";
        if (o.keep)
            std::cout << "  folder     " << run.dir.string()
                      << " (kept: lane-*/log, hostsim.state)\n";
    }
    // Refused purchases alone do not fail the run; they show in the result counts. A lane without
    // a sign-in does, even when the ledger agrees.
    return agree && failed == 0 ? 0 : 1;
}

}  // namespace ledro::pos
