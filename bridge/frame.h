// The frames of the ledro-bridge protocol, version 1 (doc/bridge-protocol.md):
// a 5-byte head (body length, type) and a body of little-endian fields.
// The reader checks every frame completely before anything acts on it; the
// writers build answer frames.  No system calls here: the bridge's main loop
// and the fuzz target feed it bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ledro::bridge {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kHeadSize = 5;
inline constexpr uint32_t kMaxBody = 65536;
inline constexpr uint32_t kMaxSrc = 4096;
inline constexpr uint32_t kMaxDest = 8192;

enum FrameType : uint8_t {
    kHello = 1,
    kCall = 2,
    kError = 0x7F,
    kHelloAnswer = 0x81,
    kCallAnswer = 0x82,
};

enum Function : uint8_t {
    kHandle = 1,
    kGetLastErrString = 2,
    kErrorListInit = 3,
    kErrorSetCode = 4,
};

enum ErrorCode : uint32_t {
    kErrVersion = 1,  // the bridge ends
    kErrFraming = 2,  // the bridge ends
    kErrUnknown = 3,
    kErrBody = 4,
    kErrLoad = 5,  // the bridge ends
    kErrOrder = 6,
};

// The head of a frame: length and type.  A length over kMaxBody is a
// framing error (the stream cannot be followed any further).
struct Head {
    uint32_t length = 0;
    uint8_t type = 0;
};
Head ParseHead(const unsigned char head[kHeadSize]);

// One request, as read from a checked body.
struct Request {
    uint8_t type = 0;
    // hello
    uint32_t version = 0;
    std::string devicePath;
    // call
    uint8_t function = 0;
    int64_t op = 0;
    int64_t amt = 0;
    bool hasSrc = false;
    std::string src;
    uint32_t destCapacity = 0;
    std::string dest;  // destCapacity bytes
    std::string code;  // function 4
};

// What a body says: a request, or the error frame that answers it.
struct Parsed {
    bool ok = false;
    uint32_t error = 0;
    std::string message;
    Request request;
};

// Checks a body of the given type, field by field: every length must fit
// the body and the body must end with the last field.  The version of a
// hello is checked before its other fields (a later version may lay them
// out differently).
Parsed ParseBody(uint8_t type, const unsigned char* body, size_t length);

// Whether an error code ends the bridge.
bool ErrorEnds(uint32_t code);

// Answer frames, head included.
std::string ErrorFrame(uint32_t code, const std::string& message);
std::string HelloAnswerFrame(const std::string& libraryVersion,
                             const std::string& bridgeVersion, const std::string& devicePath,
                             const std::string& libraryPath);
// lastError null: the "null" flag.
std::string CallAnswerFrame(int32_t result, const std::string& dest, const char* lastError);

// Little-endian appenders the writers share (and the tests use).
void PutU32(std::string& out, uint32_t value);
void PutI64(std::string& out, int64_t value);
void PutText(std::string& out, const std::string& text);
std::string Frame(uint8_t type, const std::string& body);

}  // namespace ledro::bridge
