// Fuzz target for the bill parser Parser_BillInfo on any host answer and
// any reported length.
//
// Input: byte 0 flags, bytes 1-4 the reported length nLen (signed 32-bit,
// little-endian: negative values and values far beyond the data included),
// the rest the answer bytes.  The answer goes into a zeroed 513-byte heap
// area, as the operations give it to the exchange; bytes past 513 are
// dropped.
//   flags bit 0: patch the 8 bytes before the (clipped) length with the
//                correct MAC text, so the input gets past the MAC check to
//                the field reads;
//   bits 1-2:    txntype 1105, 3105, 5105, or 1025 (no MAC check);
//   bit 3:       pass a null answer.
// The soft terminal computes the MACs (its state in the work directory,
// fixed clear MAC key).
//
// Checks: the result is 0 or 1 and agrees with an independent MAC check; a
// rejected record is untouched; an accepted one has every raw field equal to
// the answer bytes at its position (zero past the length), hex digits in the
// BCD fields, sCardFace and every separator still "#".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz/fuzz_env.h"
#include "ledro_internals.h"

namespace {

using fuzzenv::Check;

const int kArea = 513;      // the operations' answer buffer
const int kReadable = 512;  // the capacity announced to the exchange
const int kTypes[4] = {1105, 3105, 5105, 1025};

const size_t kSeparators[] = {2, 15, 24, 35, 40, 51, 56, 63, 76, 83, 90, 103, 112, 122, 135, 148};

bool IsHex(const char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'A' && p[i] <= 'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzenv::EnterWorkDir("ledro-billinfo-fuzz", argc, argv);
    fuzzenv::WriteDeviceState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) return 0;
    const unsigned flags = data[0];
    int32_t nLen;
    memcpy(&nLen, data + 1, 4);
    const int txntype = kTypes[(flags >> 1) & 3];
    const bool bNull = flags & 8;

    std::unique_ptr<uint8_t[]> area(new uint8_t[kArea]);
    memset(area.get(), 0, kArea);
    size_t n = size - 5 < static_cast<size_t>(kArea) ? size - 5 : kArea;
    memcpy(area.get(), data + 5, n);

    // The length the parser may use: never beyond the announced capacity.
    const int L = nLen < 0 ? 0 : (nLen > kReadable ? kReadable : nLen);
    if ((flags & 1) && L >= 21) {
        std::string mac = fuzzenv::DeviceMacText(area.get() + 13, L - 21);
        memcpy(area.get() + L - 8, mac.data(), 8);
    }
    bool bMacOk = false;
    if (L >= 21)
        bMacOk = fuzzenv::DeviceMacText(area.get() + 13, L - 21) ==
                 std::string(reinterpret_cast<char*>(area.get() + L - 8), 8);

    std::unique_ptr<Txn_Bill_def> rec(new Txn_Bill_def);
    memset(rec.get(), '#', sizeof(Txn_Bill_def));
    std::unique_ptr<uint8_t[]> before(new uint8_t[sizeof(Txn_Bill_def)]);
    memcpy(before.get(), rec.get(), sizeof(Txn_Bill_def));

    int r = Parser_BillInfo(bNull ? nullptr : area.get(), nLen, rec.get(), txntype);
    Check(r == 0 || r == 1);
    bool bExpectOk = !bNull && (txntype == 1025 || bMacOk);
    Check((r == 0) == bExpectOk);
    if (r != 0) {
        Check(memcmp(before.get(), rec.get(), sizeof(Txn_Bill_def)) == 0);
        return 0;
    }

    // The answer as the parser sees it: zero from the length on (and the
    // response code, which is not read).
    auto at = [&](int pos) -> char {
        return (pos >= 2 && pos < L) ? static_cast<char>(area[pos]) : '\0';
    };
    auto same = [&](const char* field, int pos, int len) {
        for (int i = 0; i < len; i++) Check(field[i] == at(pos + i));
    };
    same(rec->sResponse, 63, 2);
    same(rec->sMchID, 73, 12);
    same(rec->sPosID, 65, 8);
    same(rec->sTxnSeqNo, 51, 12);
    same(rec->sAccountBal, 107, 12);
    same(rec->sMaxAccountBal, 119, 12);
    Check(IsHex(rec->sCardNo, 10) && IsHex(rec->sData, 4) && IsHex(rec->sTime, 6) &&
          IsHex(rec->sPosSeq, 6) && IsHex(rec->sBatId, 6) && IsHex(rec->sAmt, 12));
    Check(memcmp(rec->sCardFace, "#########", 9) == 0);
    const char* p = reinterpret_cast<const char*>(rec.get());
    for (size_t pos : kSeparators) Check(p[pos] == '#');
    if (txntype == 1025) Check(memcmp(rec->sTxnType, "####", 4) == 0);
    return 0;
}
