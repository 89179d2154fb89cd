// What the library will meet at its next call, checked and said in plain
// words: Ledro.ini, each setting as the library reads it, the log folder,
// the device, the card host, and with --sign-in the working keys' check
// values against the terminal's master key.
//
// The checks are one table in doctor.cpp, a row each (name and function);
// a new check is a new row.  Each line is printed and flushed as soon as
// its check is done, and every check is bounded by doctor's own limits,
// whatever TimeOut says.  By default nothing is changed: no operation is
// run, no device record is read through the library, no file is written.
#pragma once

#include <string>

namespace ledro::pos {

struct DoctorOptions {
    std::string device;    // "" = the soft terminal beside the program
    std::string library;   // "" = libLedroDll.so beside the program
    bool sign_in = false;  // a real sign-in through the library, then the keys
    bool json = false;     // one JSON object a line instead of text
};

// Runs every check on standard output; returns the exit status: 0 when no
// check failed (warnings allowed), 1 otherwise.
int RunDoctor(const DoctorOptions& options);

}  // namespace ledro::pos
