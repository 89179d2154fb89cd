// ledro-pos load: many registers against one card host, for a figure of
// throughput and latency and a check that the money adds up.
#pragma once

#include <optional>
#include <string>

namespace ledro::pos {

struct LoadOptions {
    int lanes = 0;      // register processes, 1 to kMaxLanes
    int calls = 0;      // purchases per lane, 1 to kMaxCalls
    bool keep = false;  // keep the run's folder
    bool json = false;
    std::string device;   // "" for the soft terminal beside the program
    std::string library;  // "" for libLedroDll.so beside the program
};

constexpr int kMaxLanes = 1000;
constexpr int kMaxCalls = 100000;

// A count given to --lanes/--calls: 1 to max, digits only.
std::optional<int> ParseLoadCount(const std::string& text, int max);

// Makes a folder in $TMPDIR with one lane folder per register (its own
// Ledro.ini, soft terminal of a distinct terminal id, log folder), starts
// one ledro-hostsim for them with a fresh key read from a 0600 file, and
// runs each lane as a process of its own: it signs in, waits until every
// lane has, then makes its purchases and times each call.  Then the host
// is stopped, its ledger read, the figures printed and the folder removed
// (unless keep).  Returns 0 when every lane ran and the money the lanes
// were told approved is the money the host booked, 1 when not, a
// sysexits value when the run could not be set up, 130 when interrupted.
int RunLoad(const LoadOptions& options);

}  // namespace ledro::pos
