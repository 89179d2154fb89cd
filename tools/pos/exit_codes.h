// ledro-pos's own exit statuses (those of sysexits.h), beside the result
// numbers 0-7 of the operations.
#pragma once

namespace ledro::pos {

inline constexpr int kExitUsage = 64;         // a mistake in the command line
inline constexpr int kExitDataErr = 65;       // input that is not what it must be
inline constexpr int kExitNoInput = 66;       // a file that is not there
inline constexpr int kExitUnavailable = 69;   // a library that cannot be loaded
inline constexpr int kExitSoftware = 70;      // anything else
inline constexpr int kExitCantCreate = 73;    // a file or folder that cannot be made
inline constexpr int kExitNotSettled = 75;    // settle: an empty batch after a refused one
inline constexpr int kExitInterrupted = 130;  // stopped by SIGINT or SIGTERM

}  // namespace ledro::pos
