#include "tools/pos/text.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "sim/crypto/simcrypto.h"

namespace ledro::pos {

std::string GbkToUtf8(const std::string& gbk)
{
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // With no converter available the caller gets the input back, still in GBK.
    if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
    std::string out;
    std::string in = gbk;
    char* inp = in.data();
    size_t inleft = in.size();
    while (inleft > 0) {
        char buf[256];
        char* outp = buf;
        size_t outleft = sizeof buf;
        size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
        // Appended before the error test, since iconv may have converted some characters before it
        // stopped.
        out.append(buf, sizeof buf - outleft);
        // E2BIG only means the 256-byte buffer is full, and the next round continues from inp.
        // Other errors, including a lead byte cut off at the end, skip one byte, so the loop
        // always ends.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not GBK
            ++inp;
            --inleft;
        }
    }
    iconv_close(cd);
    return out;
}

std::string ToHex(const std::string& bytes)
{
    return sim::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string JsonText(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string JsonString(const std::string& utf8)
{
    return JsonText(utf8);
}

std::string Visible(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            // Byte 0x1B becomes \x1B.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace ledro::pos
