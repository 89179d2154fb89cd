// ledro-pos: a command-line cash register.  It loads a device library (the
// soft terminal by default) with RTLD_GLOBAL and then libLedroDll.so, as a
// cash-register application does, and runs one operation per invocation.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/logview.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

constexpr int kExitUsage = 64;
constexpr size_t kDestSize = 512;

struct CommandInfo {
    const char* name;
    const char* args;
    const char* help;
};

const CommandInfo kCommands[] = {
    {"sign-in", "", "Sign the terminal in and load the working keys."},
    {"sign-off", "", "Sign the terminal off."},
    {"balance", "[--no-pin]", "Ask the card's balance (--no-pin: without PIN entry)."},
    {"purchase", "AMOUNT [--no-pin]", "Take a purchase of AMOUNT (currency units, e.g. 12.34)."},
    {"void", "TRACE --amount AMOUNT [--no-pin]",
     "Void the purchase with the 6-digit trace number TRACE."},
    {"refund", "REFNO --amount AMOUNT [--no-pin]",
     "Refund the purchase with the 12-character reference number REFNO."},
    {"settle", "[--totals AMT1,COUNT1,AMT2,COUNT2]", "Settle the batch and start the next one."},
    {"card-sn", "", "Read the card's serial number."},
    {"error-text", "CODE", "Show the catalogue text of a response code (\"51\") or error number."},
    {"log", "[FILE|--today]", "Show a day's log with every request decoded field by field."},
};

void Usage(std::ostream& out)
{
    out << "usage: ledro-pos [--device PATH] [--lib PATH] [--json] [--raw] COMMAND [ARGS]\n"
           "commands:\n";
    for (const auto& c : kCommands) {
        std::string line = std::string(c.name) + " " + c.args;
        out << "  " << line << std::string(line.size() < 44 ? 44 - line.size() : 1, ' ') << c.help
            << "\n";
    }
    out << "ledro-pos COMMAND --help shows one command.  The exit code is the result number.\n";
}

int UsageError(const std::string& message)
{
    std::cerr << "ledro-pos: " << message << "\n";
    Usage(std::cerr);
    return kExitUsage;
}

std::string ExeDir()
{
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// A library beside the program, in ../lib or ../lib/i386-linux-gnu.
std::string FindLibrary(const std::string& name)
{
    const std::string dir = ExeDir();
    for (const std::string& candidate :
         {dir + "/" + name, dir + "/../lib/" + name, dir + "/../lib/i386-linux-gnu/" + name})
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    return name;  // let the dynamic linker search
}

class Ledro {
public:
    Ledro(const std::string& device, const std::string& library)
    {
        device_ = dlopen(device.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!device_) throw std::runtime_error(std::string("cannot load device library: ") + dlerror());
        library_ = dlopen(library.c_str(), RTLD_NOW);
        if (!library_) throw std::runtime_error(std::string("cannot load libLedroDll.so: ") + dlerror());
    }
    template <class F>
    F* fn(const char* symbol)
    {
        void* p = dlsym(library_, symbol);
        if (!p) throw std::runtime_error(std::string("libLedroDll.so lacks ") + symbol);
        return reinterpret_cast<F*>(p);
    }
    // The library prints its profile-file messages on standard output; they
    // go to standard error here so that the driver's output stays clean.
    int handle(long op, char* dest, long amt, char* src)
    {
        std::fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        int result = fn<int(long, char*, long, char*)>("_Z12Ledro_HandlelPclS_")(op, dest, amt, src);
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        return result;
    }
    // The catalogue text (UTF-8) for a response code or an error number.
    std::string errorText(const std::string& code)
    {
        fn<void()>("_Z20ledro_errorlist_initv")();
        std::string copy = code;
        fn<void(char*)>("_Z20ledro_error_set_codePc")(copy.data());
        const char* text = fn<const char*()>("_Z22Ledro_GetLastErrStringv")();
        return text ? GbkToUtf8(text) : "";
    }
    std::string errorTextOfNumber(int number)
    {
        fn<void()>("_Z20ledro_errorlist_initv")();
        fn<void(int)>("_Z22ledro_error_set_status17ledro_error_codes")(number);
        const char* text = fn<const char*()>("_Z22Ledro_GetLastErrStringv")();
        return text ? GbkToUtf8(text) : "";
    }

private:
    void* device_ = nullptr;
    void* library_ = nullptr;
};

struct Options {
    std::string device;
    std::string library;
    bool json = false;
    bool raw = false;
    bool help = false;
    bool no_pin = false;
    std::optional<std::string> amount;
    std::optional<std::string> totals;
    std::vector<std::string> positional;
};

const CommandInfo* FindCommand(const std::string& name)
{
    for (const auto& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

void PrintResult(const std::string& command, int result, const Decoded& d, const Options& o,
                 Ledro& ledro)
{
    std::string response;
    for (const auto& [name, value] : d.fields)
        if (name == "response" && value.size() == 2) response = value;
    std::string response_text;
    if (!response.empty() && response != "00") response_text = ledro.errorText(response);

    if (o.json) {
        std::cout << "{\"command\":" << JsonString(command) << ",\"result\":" << result
                  << ",\"result_name\":" << JsonString(ResultName(result))
                  << ",\"meaning\":" << JsonString(ResultMeaning(result)) << ",\"fields\":{";
        bool first = true;
        for (const auto& [name, value] : d.fields) {
            std::cout << (first ? "" : ",") << JsonString(name) << ":" << JsonString(value);
            first = false;
        }
        std::cout << "}";
        if (!response_text.empty()) std::cout << ",\"response_text\":" << JsonString(response_text);
        std::cout << ",\"raw_hex\":" << JsonString(ToHex(d.raw)) << "}\n";
        return;
    }
    std::cout << command << ": result " << result << " " << ResultName(result) << " ("
              << ResultMeaning(result) << ")\n";
    for (const auto& [name, value] : d.fields) {
        std::cout << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ')
                  << value;
        if (name == "amount_fen" || name == "balance") {
            bool digits = !value.empty() && value.find_first_not_of(" 0123456789") == std::string::npos &&
                          value.find_first_not_of(' ') != std::string::npos;
            if (digits) std::cout << "  (" << FormatAmount(std::strtol(value.c_str(), nullptr, 10)) << ")";
        }
        if (name == "response" && !response_text.empty()) std::cout << "  " << response_text;
        std::cout << "\n";
    }
    if (o.raw) std::cout << "  raw             " << ToHex(d.raw) << "\n";
}

int RunLog(const Options& o)
{
    std::string file = o.positional.size() > 1 ? o.positional[1] : "--today";
    if (file == "--today") file = TodayLogFile();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "ledro-pos: cannot open log file " << file << "\n";
        return 1;
    }
    std::cout << "log file " << file << "\n";
    PrintLog(std::cout, ParseLog(in));
    return 0;
}

int Run(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            (void)what;
            return args[++i];
        };
        if (a == "--device" || a == "--lib" || a == "--amount" || a == "--totals") {
            auto v = value(a.c_str());
            if (!v) return UsageError(a + " needs a value");
            if (a == "--device") o.device = *v;
            else if (a == "--lib") o.library = *v;
            else if (a == "--amount") o.amount = *v;
            else o.totals = *v;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--no-pin") {
            o.no_pin = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--today") {
            o.positional.push_back(a);
        } else if (a.rfind("--", 0) == 0) {
            return UsageError("unknown option " + a);
        } else {
            o.positional.push_back(a);
        }
    }
    if (o.positional.empty()) {
        if (o.help) {
            Usage(std::cout);
            return 0;
        }
        return UsageError("no command given");
    }
    const std::string command = o.positional[0];
    const CommandInfo* info = FindCommand(command);
    if (!info) return UsageError("unknown command " + command);
    if (o.help) {
        std::cout << "usage: ledro-pos " << info->name << " " << info->args << "\n  " << info->help
                  << "\n";
        return 0;
    }
    if (command == "log") return RunLog(o);

    const size_t expected_args =
        (command == "purchase" || command == "void" || command == "refund" || command == "error-text") ? 2 : 1;
    if (o.positional.size() != expected_args)
        return UsageError(command + " takes " + (expected_args == 2 ? "one argument" : "no argument"));
    if (o.no_pin && command != "balance" && command != "purchase" && command != "void" && command != "refund")
        return UsageError("--no-pin applies to balance, purchase, void and refund only");
    if (o.amount && command != "void" && command != "refund")
        return UsageError("--amount applies to void and refund only");
    if (o.totals && command != "settle") return UsageError("--totals applies to settle only");

    Ledro ledro(o.device.empty() ? FindLibrary("libLedroSoftTerm.so") : o.device,
                o.library.empty() ? FindLibrary("libLedroDll.so") : o.library);

    if (command == "error-text") {
        const std::string& code = o.positional[1];
        std::string text;
        if (code.size() == 2) {
            text = ledro.errorText(code);
        } else {
            char* end = nullptr;
            long n = std::strtol(code.c_str(), &end, 10);
            if (code.empty() || *end || n < 0 || n > 99)
                return UsageError("CODE is a 2-character response code or an error number 0-99");
            text = ledro.errorTextOfNumber(static_cast<int>(n));
        }
        if (o.json) std::cout << "{\"code\":" << JsonString(code) << ",\"text\":" << JsonString(text) << "}\n";
        else std::cout << code << ": " << text << "\n";
        return 0;
    }

    long op = 0;
    long amt = 0;
    std::string src;
    Command cmd = Command::SignIn;
    if (command == "sign-in") {
        op = 6215;
    } else if (command == "sign-off") {
        op = 6225;
        cmd = Command::SignOff;
    } else if (command == "balance") {
        op = o.no_pin ? 71025 : 1025;
        cmd = Command::Balance;
    } else if (command == "purchase") {
        auto fen = ParseAmount(o.positional[1]);
        if (!fen) return UsageError("AMOUNT must be like 12.34 (at most two decimals)");
        op = o.no_pin ? 71105 : 1105;
        amt = *fen;
        cmd = Command::Purchase;
    } else if (command == "void" || command == "refund") {
        if (!o.amount) return UsageError(command + " needs --amount AMOUNT");
        auto fen = ParseAmount(*o.amount);
        if (!fen) return UsageError("AMOUNT must be like 12.34 (at most two decimals)");
        src = o.positional[1];
        if (command == "void" && (src.size() != 6 || src.find_first_not_of("0123456789") != std::string::npos))
            return UsageError("TRACE is the 6-digit trace number of the purchase");
        if (command == "refund" && src.size() != 12)
            return UsageError("REFNO is the 12-character reference number of the purchase");
        op = o.no_pin ? 76105 : 6105;
        amt = *fen;
        cmd = command == "void" ? Command::Void : Command::Refund;
    } else if (command == "settle") {
        long amt1 = 0, amt2 = 0;
        long cnt1 = 0, cnt2 = 0;
        if (o.totals) {
            std::vector<std::string> parts;
            std::string t = *o.totals;
            size_t start = 0;
            for (size_t p; (p = t.find(',', start)) != std::string::npos; start = p + 1)
                parts.push_back(t.substr(start, p - start));
            parts.push_back(t.substr(start));
            auto a1 = parts.size() == 4 ? ParseAmount(parts[0]) : std::nullopt;
            auto a2 = parts.size() == 4 ? ParseAmount(parts[2]) : std::nullopt;
            auto count = [](const std::string& s) -> std::optional<long> {
                if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos)
                    return std::nullopt;
                return std::stol(s);
            };
            auto c1 = parts.size() == 4 ? count(parts[1]) : std::nullopt;
            auto c2 = parts.size() == 4 ? count(parts[3]) : std::nullopt;
            if (!a1 || !a2 || !c1 || !c2 || *a1 > 999999999999L || *a2 > 999999999999L)
                return UsageError("--totals is AMOUNT1,COUNT1,AMOUNT2,COUNT2 (counts up to 9999)");
            amt1 = *a1; amt2 = *a2; cnt1 = *c1; cnt2 = *c2;
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "%012ld%04ld%012ld%04ld", amt1, cnt1, amt2, cnt2);
        src = buf;
        op = 6231;
        cmd = Command::Settle;
    } else if (command == "card-sn") {
        op = 3000;
        cmd = Command::CardSn;
    }

    char dest[kDestSize + 1] = {};
    std::vector<char> src_buf(src.begin(), src.end());
    src_buf.push_back('\0');
    int result = ledro.handle(op, dest, amt, src.empty() && cmd != Command::Settle ? nullptr : src_buf.data());
    PrintResult(command, result, DecodeResult(cmd, result, dest), o, ledro);
    return result < 0 ? 1 : (result > 255 ? 255 : result);
}

}  // namespace
}  // namespace ledro::pos

int main(int argc, char** argv)
{
    try {
        return ledro::pos::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "ledro-pos: " << e.what() << "\n";
        return 70;
    }
}
