// The bill parser against hand-laid answers sealed with the soft terminal's
// MAC, and the doubtful-transaction text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "include/ledro_internals.h"
#include "tests/support/bill_answer.h"
#include "tests/support/fs.h"
#include "tests/support/softterm.h"

namespace ledro::test {
namespace {

// Hand-laid answers, sealed with the MAC key or deliberately not, go through Parser_BillInfo into
// a record pre-filled with '#', so written, zeroed and untouched bytes can be told apart. The
// BillParser fixture gives the soft terminal the same MAC key the tests seal with, and parse()
// passes on the parser's result, 0 for accepted and 1 for refused. Parameterised suites then vary
// the account code, the operation or the field 63 length. The last test needs no terminal: it lays
// a record by hand and checks the text Parser_CrashTxn makes from it.
const std::string kMacKey = Unhex("0123456789ABCDEF");
const std::string kPinKey = Unhex("1111111111111111");
// Offsets in the 149-byte record of the spare byte that closes each field. For example sResponse
// fills bytes 0-1 and leaves 2, then sMchID fills 3-14 and leaves 15.
const int kSeparators[] = {2, 15, 24, 35, 40, 51, 56, 63, 76, 83, 90, 103, 112, 122, 135, 148};

class BillParser : public ::testing::Test {
  protected:
    BillParser() : env_("LEDRO_TERM_DIR", dir_.path()), term_(dir_.path())
    {
        term_.setKeys(kPinKey, kMacKey);
        // The fill doubles as the separators: the parser must leave the spare bytes alone, so a
        // stray terminator or an overlong copy shows up as a missing '#'.
        std::memset(&bill_, '#', sizeof bill_);
    }

    // Parses answer (reported as nLen bytes, default its size) into bill_.
    int parse(const std::string& answer, int txntype = 1105, int nLen = -1)
    {
        // The buffer is sized to the answer alone, so an nLen larger than the answer tells the
        // parser about bytes that are not there.
        buf_.assign(answer.begin(), answer.end());
        return Parser_BillInfo(buf_.data(), nLen < 0 ? static_cast<int>(answer.size()) : nLen,
                               &bill_, txntype);
    }
    std::string record() const
    {
        return std::string(reinterpret_cast<const char*>(&bill_), sizeof bill_);
    }
    // Fields carry no terminator, so the length has to be given; reading one as a C string would
    // run on into the next field.
    static std::string Field(const char* p, size_t n) { return std::string(p, n); }

    // Declaration order matters: dir_ must exist before env_ and term_ take its path, and it is
    // destroyed after both of them.
    TempDir dir_;
    ScopedEnv env_;
    SoftTerm term_;
    Txn_Bill_def bill_;
    std::vector<unsigned char> buf_;
};

TEST_F(BillParser, ApprovedAnswerFillsEveryFieldAndKeepsTheSeparators)
{
    BillAnswerFields f;
    ASSERT_EQ(parse(BillAnswer(f, kMacKey), 1105), 0);
    EXPECT_EQ(Field(bill_.sResponse, 2), "00");
    EXPECT_EQ(Field(bill_.sMchID, 12), "123456789012");
    EXPECT_EQ(Field(bill_.sPosID, 8), "12345678");
    EXPECT_EQ(Field(bill_.sAccountType, 10), Gbk("公共卡账户"));
    EXPECT_EQ(Field(bill_.sTxnType, 4), Gbk("消费"));
    EXPECT_EQ(Field(bill_.sCardNo, 10), "1000000001");
    EXPECT_EQ(Field(bill_.sData, 4), "0315");
    EXPECT_EQ(Field(bill_.sTime, 6), "123456");
    EXPECT_EQ(Field(bill_.sTxnSeqNo, 12), "REF000000001");
    EXPECT_EQ(Field(bill_.sBatId, 6), "000007");
    EXPECT_EQ(Field(bill_.sPosSeq, 6), "000042");
    EXPECT_EQ(Field(bill_.sAmt, 12), "000000001234");
    // The parser does not fill sCardFace. Nine bytes take in its eight characters and the
    // separator at 112.
    EXPECT_EQ(Field(bill_.sCardFace, 9), "#########");
    EXPECT_EQ(Field(bill_.sCardNoON, 9), "0H0000009");
    EXPECT_EQ(Field(bill_.sAccountBal, 12), "000000098766");
    EXPECT_EQ(Field(bill_.sMaxAccountBal, 12), "000000500000");
    std::string r = record();
    for (int pos : kSeparators) EXPECT_EQ(r[pos], '#') << "separator at " << pos;
}

TEST_F(BillParser, MacMismatchesLeaveTheRecordUntouched)
{
    BillAnswerFields f;
    std::string body = BillAnswerBody(f);
    // A MAC text with at least one letter, so its lower-case form differs.
    std::string mac = AnswerMacText(body, kMacKey);
    // An all-digit MAC text has no lower-case form, and the lower-case answer would then be
    // accepted. The trace number is raised, 000001, 000002 and so on, until the MAC contains a
    // letter.
    for (int trace = 1; mac.find_first_of("ABCDEF") == std::string::npos; ++trace) {
        f.trace = std::string(6 - std::to_string(trace).size(), '0') + std::to_string(trace);
        body = BillAnswerBody(f);
        mac = AnswerMacText(body, kMacKey);
    }
    std::string lower = mac;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string flipped = body + mac;
    // The MAC covers the answer from byte 13 on, so a change at byte 40 must invalidate it; a
    // change in the first 13 bytes would not.
    flipped[40] ^= 0x01;  // a byte under the MAC changed

    const std::string pristine = record();
    for (const std::string& answer : {body + lower, flipped, body + "00000000"}) {
        // All three operations check the MAC, unlike the code 1025 used further down.
        for (int txntype : {1105, 3105, 5105}) {
            EXPECT_EQ(parse(answer, txntype), 1) << txntype;
            EXPECT_EQ(record(), pristine);
        }
    }
    // The length 147 would pass the minimum size, so the refusal comes from the null pointer.
    EXPECT_EQ(Parser_BillInfo(nullptr, 147, &bill_, 1105), 1);
    EXPECT_EQ(record(), pristine);
}

TEST_F(BillParser, AnswerTooShortForAMacIsRejected)
{
    const std::string pristine = record();
    // 20 bytes cannot hold code, TPDU, header and MAC; rejected even when
    // its last 8 bytes happen to be the MAC of nothing.
    std::string head = BillAnswerBody({}).substr(0, 13);
    std::string twentyOne = SealAnswer(head, kMacKey);  // MAC over 0 bytes
    // 13 leading bytes plus 8 MAC characters make 21, the shortest answer that can be accepted.
    ASSERT_EQ(twentyOne.size(), 21u);
    // Dropping the first byte leaves 20 bytes that still end in the intact MAC, so only the length
    // can cause the refusal.
    EXPECT_EQ(parse(twentyOne.substr(1), 1105), 1);
    EXPECT_EQ(parse(twentyOne, 1105, 20), 1);
    EXPECT_EQ(record(), pristine);
    // The accepted counterpart runs last because it writes to the record, which the check above
    // needs untouched.
    EXPECT_EQ(parse(twentyOne, 1105), 0);
}

struct AccountCase {
    const char* code;
    const char* name;
};
// Codes 0001 and 0002 have names of their own and the others share a fallback. 0101 ends like 0001
// yet gets the fallback, so the last digits alone do not decide.
class BillAccountType : public BillParser, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(BillAccountType, CodeSelectsTheName)
{
    BillAnswerFields f;
    f.acctCode = GetParam().code;
    ASSERT_EQ(parse(BillAnswer(f, kMacKey)), 0);
    EXPECT_EQ(Field(bill_.sAccountType, 10), Gbk(GetParam().name));
    // The name is five GBK characters of two bytes, exactly 10, so index 10 is the separator and
    // no terminator may land there.
    EXPECT_EQ(bill_.sAccountType[10], '#');
}
INSTANTIATE_TEST_SUITE_P(Codes, BillAccountType,
                         ::testing::Values(AccountCase{"0001", "公共卡账户"},
                                           AccountCase{"0002", "消费券账户"},
                                           AccountCase{"0003", "无类型账户"},
                                           AccountCase{"0000", "无类型账户"},
                                           AccountCase{"0101", "无类型账户"}),
                         [](const auto& info) { return std::string("code") + info.param.code; });

struct TxnTypeCase {
    int txntype;
    const char* name;
};
class BillTxnType : public BillParser, public ::testing::WithParamInterface<TxnTypeCase> {};

TEST_P(BillTxnType, OperationSelectsTheName)
{
    // The same default answer serves every case, so the name can only come from the txntype
    // argument.
    ASSERT_EQ(parse(BillAnswer({}, kMacKey), GetParam().txntype), 0);
    EXPECT_EQ(Field(bill_.sTxnType, 4), Gbk(GetParam().name));
}
INSTANTIATE_TEST_SUITE_P(Operations, BillTxnType,
                         ::testing::Values(TxnTypeCase{1105, "消费"}, TxnTypeCase{3105, "撤销"},
                                           TxnTypeCase{5105, "退货"}),
                         [](const auto& info) { return std::to_string(info.param.txntype); });

TEST_F(BillParser, OtherOperationCodeSkipsTheMacAndKeepsTheTypeName)
{
    // The eight characters of "garbage!" stand where the MAC text would be, and the parse still
    // succeeds for this operation.
    std::string answer = BillAnswerBody({}) + "garbage!";
    ASSERT_EQ(parse(answer, 1025), 0);
    // Five bytes cover the four of the name and its separator, all left as they were before the
    // call.
    EXPECT_EQ(Field(bill_.sTxnType, 5), "#####");
    EXPECT_EQ(Field(bill_.sPosSeq, 6), "000042");
}

struct Field63Case {
    const char* length;
    const char* face;      // written at 131
    // A std::string because some expected values are nine NUL bytes, which a C string could not
    // hold.
    std::string expected;  // the 9 bytes of sCardNoON
};
class BillField63 : public BillParser, public ::testing::WithParamInterface<Field63Case> {};

// Length 0044 gives a '0' followed by the first eight face characters, while 0045 and 0057 copy
// all nine. The neighbours 0043, 0046 and 0058 give NUL bytes, so 0045 to 0057 is not treated as a
// range.
TEST_P(BillField63, LengthSelectsTheCardFaceBranch)
{
    BillAnswerFields f;
    f.f63Len = GetParam().length;
    f.cardFace = GetParam().face;
    ASSERT_EQ(parse(BillAnswer(f, kMacKey)), 0);
    EXPECT_EQ(Field(bill_.sCardNoON, 9), GetParam().expected);
    EXPECT_EQ(bill_.sCardNoON[9], '#');
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lengths, BillField63,
    ::testing::Values(Field63Case{"0044", "ABCDEFGHI", "0ABCDEFGH"},
                      Field63Case{"0045", "ABCDEFGHI", "ABCDEFGHI"},
                      Field63Case{"0057", "ABCDEFGHI", "ABCDEFGHI"},
                      Field63Case{"0043", "ABCDEFGHI", std::string(9, '\0')},
                      Field63Case{"0046", "ABCDEFGHI", std::string(9, '\0')},
                      Field63Case{"0058", "ABCDEFGHI", std::string(9, '\0')}),
    [](const auto& info) { return std::string("len") + info.param.length; });
// clang-format on

TEST_F(BillParser, PositionsPastAShortAnswerReadAsZeros)
{
    // The answer ends after field 13 (byte 45); its MAC text is bytes 46-53.
    std::string answer = SealAnswer(BillAnswerBody({}).substr(0, 46), kMacKey);
    ASSERT_EQ(answer.size(), 54u);
    ASSERT_EQ(parse(answer), 0);
    EXPECT_EQ(Field(bill_.sCardNo, 10), "1000000001");
    EXPECT_EQ(Field(bill_.sAmt, 12), "000000001234");
    EXPECT_EQ(Field(bill_.sData, 4), "0315");
    // sTxnSeqNo is read from bytes 51-62. Its first three characters are therefore the tail of the
    // MAC text at 51-53 and are left unchecked; the other nine lie past the end.
    EXPECT_EQ(Field(bill_.sTxnSeqNo + 3, 9), std::string(9, '\0'));  // bytes 54-62
    EXPECT_EQ(Field(bill_.sResponse, 2), std::string(2, '\0'));
    EXPECT_EQ(Field(bill_.sPosID, 8), std::string(8, '\0'));
    EXPECT_EQ(Field(bill_.sMchID, 12), std::string(12, '\0'));
    // Missing bytes appear here as '0' characters, not as the NUL bytes seen in the neighbouring
    // fields.
    EXPECT_EQ(Field(bill_.sBatId, 6), "000000");
    EXPECT_EQ(Field(bill_.sCardNoON, 9), std::string(9, '\0'));
    EXPECT_EQ(Field(bill_.sAccountBal, 12), std::string(12, '\0'));
    EXPECT_EQ(Field(bill_.sMaxAccountBal, 12), std::string(12, '\0'));
    std::string r = record();
    for (int pos : kSeparators) EXPECT_EQ(r[pos], '#') << pos;

    // Ending after field 60: the field 63 length reads MAC text (no branch),
    // the balances read zeros.
    std::memset(&bill_, '#', sizeof bill_);
    ASSERT_EQ(parse(SealAnswer(BillAnswerBody({}).substr(0, 93), kMacKey)), 0);
    EXPECT_EQ(Field(bill_.sMchID, 12), "123456789012");
    EXPECT_EQ(Field(bill_.sBatId, 6), "000007");
    EXPECT_EQ(Field(bill_.sCardNoON, 9), std::string(9, '\0'));
    EXPECT_EQ(Field(bill_.sAccountBal, 12), std::string(12, '\0'));
    EXPECT_EQ(Field(bill_.sMaxAccountBal, 12), std::string(12, '\0'));
}

TEST_F(BillParser, ReportedLengthBeyondTheAnswerAreaIsClampedToIt)
{
    // A 512-byte answer area whose last 8 bytes are the MAC of bytes 13-503.
    std::string body = BillAnswerBody({});
    // 504 bytes of body leave room for the 8 MAC characters, which then end exactly at 512.
    body += std::string(504 - body.size(), 'p');
    std::string area = SealAnswer(body, kMacKey);
    ASSERT_EQ(area.size(), 512u);
    // Without the clamp, a length of 513 would look for the MAC one byte late and read past the
    // buffer.
    for (int nLen : {512, 513, 1024, 100000}) {
        // Cleared on each round, so the sPosSeq check cannot pass on what an earlier length wrote.
        std::memset(&bill_, '#', sizeof bill_);
        EXPECT_EQ(parse(area, 1105, nLen), 0) << nLen;  // buffer holds exactly 512 bytes
        EXPECT_EQ(Field(bill_.sPosSeq, 6), "000042");
    }
    // 511 puts the MAC one byte earlier: no longer the MAC.
    EXPECT_EQ(parse(area, 1105, 511), 1);
}

TEST(BillCrashTxn, WritesExactlyTheEightyByteText)
{
    Txn_Bill_def bill;
    std::memset(&bill, '#', sizeof bill);
    // memcpy with the bare width keeps the '#' after each field; a string copy would put a
    // terminator there.
    std::memcpy(bill.sMchID, "M12345678901", 12);
    std::memcpy(bill.sPosID, "T1234567", 8);
    std::memcpy(bill.sAccountType, Gbk("公共卡账户").data(), 10);
    std::memcpy(bill.sTxnType, Gbk("撤销").data(), 4);
    std::memcpy(bill.sCardNo, "1000000001", 10);
    std::memcpy(bill.sData, "0315", 4);
    std::memcpy(bill.sTime, "235959", 6);
    std::memcpy(bill.sPosSeq, "000123", 6);
    std::memcpy(bill.sAmt, "000000001234", 12);
    // Filled with a recognisable text to show that the sequence number is left out of the result.
    std::memcpy(bill.sTxnSeqNo, "NOTINTHETEXT", 12);

    char dest[100];
    std::memset(dest, 'Z', sizeof dest);
    EXPECT_EQ(Parser_CrashTxn(&bill, dest), 0);
    std::string text(dest, 80);
    EXPECT_EQ(text, "M12345678901#T1234567#" + Gbk("公共卡账户") + "#" + Gbk("撤销") +
                        "#1000000001#0315#235959#000123#000000001234");
    // The seven parts before it take 13+9+11+5+11+5+7 = 61 bytes with their separators, so sPosSeq
    // fills 61-66 between the '#' at 60 and 67, and the amount runs from 68 to 79.
    EXPECT_EQ(text.substr(60, 8), "#000123#");
    EXPECT_EQ(text.substr(68, 12), "000000001234");
    // Not even a terminator is written after the 80 bytes, so a caller has to go by the length.
    EXPECT_EQ(std::string(dest + 80, 20), std::string(20, 'Z'));
}

}  // namespace
}  // namespace ledro::test
