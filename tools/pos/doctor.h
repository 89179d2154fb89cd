// What the library will meet at its next call, checked and said in plain
// words: Ledro.ini, each setting as the library reads it, the log folder,
// the device library, the card host, and after a sign-in the working keys'
// check values against the terminal's master key.
#pragma once

#include <string>
#include <vector>

namespace ledro::pos {

struct Check {
    std::string name;    // "profile", "SvrAddr", ...
    std::string status;  // "ok", "warn", "fail", "skip"
    std::string text;    // plain words
};

struct DoctorOptions {
    std::string device;  // "" = the soft terminal beside the program
    std::string library;
    bool sign_in = true;
};

std::vector<Check> RunDoctor(const DoctorOptions& options);

}  // namespace ledro::pos
