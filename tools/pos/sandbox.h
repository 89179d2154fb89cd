// A working folder for the first day: a card-host simulator running in the
// background on a free loopback port, Ledro.ini pointing at it, a
// provisioned soft terminal with the host's master key and a log folder.
#pragma once

#include <string>

namespace ledro::pos {

struct SandboxInfo {
    std::string dir;       // absolute
    int port = 0;
    long host_pid = 0;
    std::string pos_id;
    std::string log_dir;
    std::string path_dir;  // directory to add to PATH ("" when ledro-pos is on it)
};

// Sets the folder up and starts the host.  Returns a sysexits value (0 on
// success) and a message in *error.
int StartSandbox(const std::string& dir, SandboxInfo* info, std::string* error);

// Stops the host of the folder (its pid file); the folder stays.
int StopSandbox(const std::string& dir, std::string* message);

}  // namespace ledro::pos
