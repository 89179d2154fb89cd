// Host answers of an approved purchase, void or refund, laid out by hand at
// the fixed positions the library reads, sealed with the soft terminal's MAC
// algorithm; and GBK texts converted from UTF-8 with iconv, so the tests
// check the library's GBK bytes independently of its own tables.
#pragma once

#include <iconv.h>

#include <stdexcept>
#include <string>

#include "tests/support/fs.h"
#include "tests/support/softterm.h"

namespace ledro::test {

// The fields of one answer, as digit or character texts.
struct BillAnswerFields {
    std::string response = "00";             // bytes 0-1
    std::string cardNo = "1000000001";       // field 2, 10 digits (BCD)
    std::string amount = "000000001234";     // field 4, 12 digits (BCD)
    std::string trace = "000042";            // field 11 (BCD)
    std::string time = "123456";             // field 12 HHMMSS (BCD)
    std::string date = "0315";               // field 13 MMDD (BCD)
    std::string acctCode = "0001";           // bytes 49-50 (BCD)
    std::string reference = "REF000000001";  // field 37, 12 characters
    std::string field39 = "00";
    std::string terminal = "12345678";      // field 41
    std::string merchant = "123456789012";  // field 42
    std::string batch = "000007";           // field 60 content bytes 1-3 (BCD)
    std::string f63Len = "0044";            // field 63 length (BCD)
    std::string balance = "000000098766";
    std::string maxBalance = "000000500000";
    std::string cardFace = "H0000009";  // 8 or 9 characters at 131
};

// Answer bytes up to the MAC.
inline std::string BillAnswerBody(const BillAnswerFields& f)
{
    std::string a;
    a += f.response;                                                    // 0-1
    a += Unhex("6000000000");                                           // 2-6 TPDU
    a += Unhex("000000000000");                                         // 7-12 header
    a += Unhex("0210");                                                 // 13-14
    a += Unhex("702004C00AC01013");                                     // 15-22 bitmap
    a += Unhex("10") + Unhex(f.cardNo);                                 // 23, 24-28
    a += Unhex("000000");                                               // 29-31
    a += Unhex(f.amount);                                               // 32-37
    a += Unhex(f.trace);                                                // 38-40
    a += Unhex(f.time);                                                 // 41-43
    a += Unhex(f.date);                                                 // 44-45
    a += Unhex("AABBCC");                                               // 46-48, not read
    a += Unhex(f.acctCode);                                             // 49-50
    a += f.reference;                                                   // 51-62
    a += f.field39;                                                     // 63-64
    a += f.terminal;                                                    // 65-72
    a += f.merchant;                                                    // 73-84
    a += Unhex("0011") + Unhex("11") + Unhex(f.batch) + Unhex("0000");  // 85-92
    a += Unhex(f.f63Len);                                               // 93-94
    a += "F63HEADxxxxx";                                                // 95-106, not read
    a += f.balance;                                                     // 107-118
    a += f.maxBalance;                                                  // 119-130
    a += f.cardFace;                                                    // 131-
    return a;
}

// The 8 upper-case hex characters of the MAC the soft terminal computes
// under macKey over answer bytes 13 to the end of body.
inline std::string AnswerMacText(const std::string& body, const std::string& macKey)
{
    return Hex(SoftTerm::Mac(macKey, body.substr(13)));
}

// body followed by its MAC text.
inline std::string SealAnswer(const std::string& body, const std::string& macKey)
{
    return body + AnswerMacText(body, macKey);
}

inline std::string BillAnswer(const BillAnswerFields& f, const std::string& macKey)
{
    return SealAnswer(BillAnswerBody(f), macKey);
}

// UTF-8 text as GBK bytes.
inline std::string Gbk(const std::string& utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open GBK");
    std::string in = utf8;
    std::string out(in.size() * 2 + 8, '\0');
    char* pin = in.data();
    char* pout = out.data();
    size_t nin = in.size();
    size_t nout = out.size();
    size_t r = iconv(cd, &pin, &nin, &pout, &nout);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv to GBK");
    out.resize(out.size() - nout);
    return out;
}

}  // namespace ledro::test
