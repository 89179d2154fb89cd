#include "bridge/frame.h"

#include <limits>

namespace ledro::bridge {
namespace {

// A cursor over one body; every read checks the bytes left first.
class Reader {
  public:
    Reader(const unsigned char* data, size_t length) : data_(data), left_(length)
    {
    }

    size_t left() const
    {
        return left_;
    }
    bool u8(uint8_t& value)
    {
        if (left_ < 1)
            return false;
        value = data_[0];
        skip(1);
        return true;
    }
    bool u32(uint32_t& value)
    {
        if (left_ < 4)
            return false;
        value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | data_[i];
        skip(4);
        return true;
    }
    bool i64(int64_t& value)
    {
        if (left_ < 8)
            return false;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | data_[i];
        value = static_cast<int64_t>(bits);
        skip(8);
        return true;
    }
    bool bytes(size_t count, std::string& value)
    {
        if (left_ < count)
            return false;
        value.assign(reinterpret_cast<const char*>(data_), count);
        skip(count);
        return true;
    }
    // A text of at most `bound` bytes; `over` tells a text longer than its
    // bound (that is in the body) from one that lies about its length.
    bool text(std::string& value, size_t bound, bool& over)
    {
        uint32_t length = 0;
        over = false;
        if (!u32(length))
            return false;
        if (length > bound) {
            over = left_ >= length;
            return false;
        }
        return bytes(length, value);
    }

  private:
    void skip(size_t count)
    {
        data_ += count;
        left_ -= count;
    }
    const unsigned char* data_;
    size_t left_;
};

Parsed Fail(uint32_t code, const std::string& message)
{
    Parsed parsed;
    parsed.error = code;
    parsed.message = message;
    return parsed;
}

Parsed Short(const char* what)
{
    return Fail(kErrBody, std::string("the body ends inside ") + what);
}

Parsed ParseHello(Reader& in)
{
    Parsed parsed;
    Request& r = parsed.request;
    r.type = kHello;
    if (!in.u32(r.version))
        return Short("the protocol version");
    if (r.version != kProtocolVersion)
        return Fail(kErrVersion, "protocol version " + std::to_string(r.version) +
                                     " is not served; this bridge serves version " +
                                     std::to_string(kProtocolVersion));
    bool over = false;
    if (!in.text(r.devicePath, kMaxBody, over))
        return Short("the device library path");
    if (in.left() != 0)
        return Fail(kErrBody, "the hello is longer than its fields");
    parsed.ok = true;
    return parsed;
}

Parsed ParseCall(Reader& in)
{
    Parsed parsed;
    Request& r = parsed.request;
    r.type = kCall;
    if (!in.u8(r.function))
        return Short("the function");
    bool over = false;
    switch (r.function) {
    case kHandle: {
        if (!in.i64(r.op))
            return Short("the operation code");
        if (!in.i64(r.amt))
            return Short("the amount");
        uint8_t flag = 0;
        if (!in.u8(flag))
            return Short("the src flag");
        if (flag > 1)
            return Fail(kErrBody, "the src flag is neither 0 nor 1");
        r.hasSrc = flag == 1;
        if (r.hasSrc && !in.text(r.src, kMaxSrc, over)) {
            if (over)
                return Fail(kErrBody,
                            "src is over its bound of " + std::to_string(kMaxSrc) + " bytes");
            return Short("src");
        }
        if (!in.u32(r.destCapacity))
            return Short("the dest capacity");
        if (r.destCapacity > kMaxDest)
            return Fail(kErrBody, "the dest capacity " + std::to_string(r.destCapacity) +
                                      " is over its bound of " + std::to_string(kMaxDest));
        if (!in.bytes(r.destCapacity, r.dest))
            return Short("dest");
        break;
    }
    case kGetLastErrString:
    case kErrorListInit:
        break;
    case kErrorSetCode:
        if (!in.text(r.code, kMaxBody, over))
            return Short("the response code");
        break;
    default:
        return Fail(kErrUnknown, "unknown function " + std::to_string(r.function));
    }
    if (in.left() != 0)
        return Fail(kErrBody, "the call is longer than its fields");
    parsed.ok = true;
    return parsed;
}

}  // namespace

Head ParseHead(const unsigned char head[kHeadSize])
{
    Head h;
    h.length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
               static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    h.type = head[4];
    return h;
}

Parsed ParseBody(uint8_t type, const unsigned char* body, size_t length)
{
    if (length > kMaxBody)
        return Fail(kErrFraming, "frame length " + std::to_string(length) + " is over " +
                                     std::to_string(kMaxBody));
    Reader in(body, length);
    if (type == kHello)
        return ParseHello(in);
    if (type == kCall)
        return ParseCall(in);
    return Fail(kErrUnknown, "unknown frame type " + std::to_string(type));
}

bool ErrorEnds(uint32_t code)
{
    return code == kErrVersion || code == kErrFraming || code == kErrLoad;
}

void PutU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutI64(std::string& out, int64_t value)
{
    const auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, const std::string& text)
{
    PutU32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

std::string Frame(uint8_t type, const std::string& body)
{
    std::string frame;
    frame.reserve(kHeadSize + body.size());
    PutU32(frame, static_cast<uint32_t>(body.size()));
    frame += static_cast<char>(type);
    frame += body;
    return frame;
}

std::string ErrorFrame(uint32_t code, const std::string& message)
{
    std::string body;
    PutU32(body, code);
    PutText(body, message);
    return Frame(kError, body);
}

std::string HelloAnswerFrame(const std::string& libraryVersion,
                             const std::string& bridgeVersion, const std::string& devicePath,
                             const std::string& libraryPath)
{
    std::string body;
    PutU32(body, kProtocolVersion);
    PutText(body, libraryVersion);
    PutText(body, bridgeVersion);
    PutText(body, devicePath);
    PutText(body, libraryPath);
    return Frame(kHelloAnswer, body);
}

std::string CallAnswerFrame(int32_t result, const std::string& dest, const char* lastError)
{
    std::string body;
    PutU32(body, static_cast<uint32_t>(result));
    PutText(body, dest);
    if (lastError == nullptr) {
        body += '\0';
    } else {
        body += '\1';
        PutText(body, lastError);
    }
    return Frame(kCallAnswer, body);
}

}  // namespace ledro::bridge
