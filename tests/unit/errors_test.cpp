// The error catalogue: message texts (checked against iconv's GBK form of
// the readable text), the response-code table and the current error number,
// read through the library's exported entry Ledro_GetLastErrString.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "ledro_internals.h"

namespace {

// GBK bytes of a UTF-8 text, by the C library's converter.
std::string Gbk(const std::string& utf8)
{
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no UTF-8 to GBK converter";
        return {};
    }
    std::string in = utf8;
    // Room to spare: a Chinese character takes three bytes in UTF-8 but two in GBK.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* pin = in.data();
    char* pout = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    // iconv moves the pointers and counts down the space left, which is how the output length is
    // found afterwards.
    size_t r = iconv(cd, &pin, &inLeft, &pout, &outLeft);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1)) << utf8;
    // Cuts off the unused tail. For 成功 the input is 6 bytes and the buffer 16; 12 are left over,
    // so 4 remain.
    out.resize(out.size() - outLeft);
    return out;
}

const char kDefaultText[] = "未知错误";

struct Entry {
    int number;
    const char* text;  // UTF-8
    // Two bytes for each Chinese character and one for each ASCII letter: SAM商户号不匹配 is 3 + 6 * 2 =
    // 15.
    size_t gbkBytes;   // length of the GBK text
    const char* code;  // host response code, "" when none
};

// Every error number with its text; 3 and 47 carry the default text.
const Entry kCatalogue[] = {
    {0, "成功", 4, ""},
    {1, "交易被冲正", 10, ""},
    {2, "交易出错", 8, ""},
    {3, "未知错误", 8, ""},
    {4, "网络错误", 8, ""},
    {5, "密码键盘错误", 12, ""},
    {6, "参数错误", 8, ""},
    {7, "收取市民卡后台应答失败", 22, ""},
    {8, "无效商户", 8, "03"},
    {9, "无效终端", 8, "04"},
    {10, "终端未签到", 10, "08"},
    {11, "无效交易", 8, "12"},
    {12, "无效金额", 8, "13"},
    {13, "无效卡号", 8, "14"},
    {14, "卡注销或冻结", 12, "15"},
    {15, "卡未开户", 8, "16"},
    {16, "账户状态不正确", 14, "17"},
    {17, "账户未启用", 10, "18"},
    {18, "无效应答", 8, "20"},
    {19, "原交易被冲正", 12, "22"},
    {20, "未找到记录", 10, "25"},
    {21, "无效格式", 8, "30"},
    {22, "单日消费超限", 12, "31"},
    {23, "单笔消费超限", 12, "32"},
    {24, "无效账户类型", 12, "36"},
    {25, "账户密文校验错", 14, "37"},
    {26, "超过密码输错次数", 16, "38"},
    {27, "当日不允许退货", 14, "39"},
    {28, "参数未设置", 10, "41"},
    {29, "SAM商户号不匹配", 15, "42"},
    {30, "余额不足", 8, "51"},
    {31, "预授权完成金额大于预授权金额", 28, "52"},
    {32, "已过有效期", 10, "54"},
    {33, "密码错误", 8, "55"},
    {34, "超过消费金额范围", 16, "61"},
    {35, "无效的金额", 10, "63"},
    {36, "原始金额不正确", 14, "64"},
    {37, "收到的回答太迟", 14, "68"},
    {38, "PIN输入次数超限", 15, "75"},
    {39, "无效刮刮卡", 10, "77"},
    {40, "刮刮卡状态无效", 14, "78"},
    {41, "刮刮卡密码错误", 14, "79"},
    {42, "账户启用成功", 12, "88"},
    {43, "无法完成退卡业务", 16, "89"},
    {44, "系统异常", 8, "96"},
    {45, "终端未登记", 10, "97"},
    {46, "无效PIN格式", 11, "99"},
    {47, "未知错误", 8, ""},
};

// Sets the library's current error number as a side effect and leaves it set. The cast lets tests
// pass numbers that have no enumerator.
const char* TextOf(int number)
{
    ledro_error_set_status(static_cast<LEDRO_ERROR_CODES_T>(number));
    return Ledro_GetLastErrString();
}

// Holds only while ledro_errorlist_init has not yet run in this process. It is defined ahead of
// the tests that call it, and gtest keeps that order unless told to shuffle; moving it down would
// break it.
TEST(ErrorsBeforeInit, EverySlotAndEveryNumberGivesNull)
{
    EXPECT_EQ(error_number, 0);
    for (int i = 0; i < 100; i++) EXPECT_EQ(ledro_error_msgs[i], nullptr) << i;
    EXPECT_EQ(Ledro_GetLastErrString(), nullptr);
    for (int n : {0, 3, 47, 99, -1, 100, 100000}) EXPECT_EQ(TextOf(n), nullptr) << n;
}

TEST(ErrorsInit, StartsAtSuccessWithItsFourByteText)
{
    // A number other than 0 is set first, so the 0 afterwards must come from the init.
    ledro_error_set_status(ERROR_SYSTEM_EXCP);
    ledro_errorlist_init();
    EXPECT_EQ(error_number, 0);
    const char* text = Ledro_GetLastErrString();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), Gbk("成功"));
    EXPECT_EQ(strlen(text), 4u);
    // Compares pointers: both entries hand out the same stored text, not copies.
    EXPECT_EQ(text, getLast_ErrorMsg());
}

TEST(ErrorsInit, CalledAgainResetsTheNumber)
{
    ledro_errorlist_init();
    ledro_error_set_code(const_cast<char*>("51"));
    // Confirms the number really was changed; otherwise the check for 0 below would prove nothing.
    ASSERT_EQ(error_number, ERROR_BALANCE_NOENOUGH);
    ledro_errorlist_init();
    EXPECT_EQ(error_number, 0);
}

TEST(ErrorsCatalogue, EveryNumberHasItsGbkText)
{
    ledro_errorlist_init();
    for (const Entry& e : kCatalogue) {
        const char* text = TextOf(e.number);
        ASSERT_NE(text, nullptr) << e.number;
        // The returned pointer is the table slot itself, so the text belongs to the library and
        // the caller must not free it.
        EXPECT_EQ(text, ledro_error_msgs[e.number]);
        EXPECT_EQ(std::string(text), Gbk(e.text)) << e.number << " " << e.text;
        EXPECT_EQ(strlen(text), e.gbkBytes) << e.number << " " << e.text;
    }
}

TEST(ErrorsCatalogue, SlotsWithoutTextOfTheirOwnGiveTheDefault)
{
    ledro_errorlist_init();
    const std::string def = Gbk(kDefaultText);
    // ERROR_TXN_ERROR has only the default text; the text 交易出错 belongs to ERROR_DOUBT_TXN instead.
    EXPECT_EQ(std::string(TextOf(ERROR_TXN_ERROR)), def);
    EXPECT_EQ(std::string(TextOf(ERROR_DOUBT_TXN)), Gbk("交易出错"));
    for (int n = 47; n < 100; n++) EXPECT_EQ(std::string(TextOf(n)), def) << n;
    // Numbers without a slot: the default text, never a read outside the table.
    for (int n : {-1, 100, 101, 100000, -100000}) {
        const char* text = TextOf(n);
        ASSERT_NE(text, nullptr) << n;
        EXPECT_EQ(std::string(text), def) << n;
    }
}

// Walks the catalogue and resp_index in step. Numbers 8 to 46 are the ones with a code, so row 0
// pairs "03" with 8 and row 38 pairs "99" with 46, 39 rows in all.
TEST(ErrorsRespIndex, ThirtyNineCodesInRisingOrderThenEmptyRows)
{
    int row = 0;
    for (const Entry& e : kCatalogue) {
        if (!*e.code) continue;
        ASSERT_LT(row, 100);
        // Three bytes are compared so that the terminator after the two-character code is checked
        // too.
        EXPECT_EQ(std::string(resp_index[row].caTxnNum, 3), std::string(e.code) + '\0') << row;
        EXPECT_EQ(resp_index[row].err_number, e.number) << row;
        row++;
    }
    EXPECT_EQ(row, 39);
    // The unused rows must stay zeroed: an empty code matches the first of them and so yields
    // number 0.
    for (; row < 100; row++) {
        EXPECT_EQ(std::string(resp_index[row].caTxnNum, 3), std::string(3, '\0')) << row;
        EXPECT_EQ(resp_index[row].err_number, 0) << row;
    }
}

TEST(ErrorsSetCode, EveryListedCodeGivesItsNumberAndText)
{
    ledro_errorlist_init();
    for (const Entry& e : kCatalogue) {
        if (!*e.code) continue;
        char code[3];
        // Copies the two characters and their terminator into a writable array, as the function
        // takes a non-const pointer.
        memcpy(code, e.code, 3);
        ledro_error_set_code(code);
        EXPECT_EQ(error_number, e.number) << e.code;
        EXPECT_EQ(std::string(Ledro_GetLastErrString()), Gbk(e.text)) << e.code;
    }
}

struct CodeCase {
    // Cases are built with an explicit length, because a plain literal would stop at the first
    // NUL.
    std::string code;  // the bytes handed over, terminator included
    int expected;
};

void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << "code";
    // Bytes are printed as numbers since some are NUL; the first case shows as 53 49 48 0.
    for (unsigned char b : c.code) *os << ' ' << static_cast<int>(b);
    *os << " -> " << c.expected;
}

class ErrorsSetCodeEdges : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorsSetCodeEdges, OnlyTheFirstTwoBytesCount)
{
    ledro_errorlist_init();
    // Starting from a number that no case expects shows that the call itself stored the result,
    // also where that is ERROR_NONE.
    ledro_error_set_status(ERROR_SYSTEM_EXCP);
    // Exactly the bytes of the case on the heap: nothing after them is read.
    const auto& c = GetParam();
    // Sized to the case without padding: for the one-byte empty text, even looking at a second
    // character would leave the buffer.
    auto buf = std::make_unique<char[]>(c.code.size());
    memcpy(buf.get(), c.code.data(), c.code.size());
    ledro_error_set_code(buf.get());
    EXPECT_EQ(error_number, c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ErrorsSetCodeEdges, ::testing::Values(
    CodeCase{std::string("510\0", 4), ERROR_BALANCE_NOENOUGH},  // third character ignored
    CodeCase{std::string("51", 2), ERROR_BALANCE_NOENOUGH},     // no terminator needed
    CodeCase{std::string("99\0", 3), ERROR_INVALIDPIN_FORMAT},   // last row
    CodeCase{std::string("03\0", 3), ERROR_INVALID_MCHNT},       // first row
    CodeCase{std::string("00\0", 3), ERROR_NODEFINED},           // approval is not listed
    CodeCase{std::string("01\0", 3), ERROR_NODEFINED},
    CodeCase{std::string("05\0", 3), ERROR_NODEFINED},
    CodeCase{std::string("5\0", 2), ERROR_NODEFINED},
    CodeCase{std::string("\0\0", 2), ERROR_NONE},                // first empty row
    CodeCase{std::string("\0", 1), ERROR_NONE}));                // empty text: second byte not read
// clang-format on

TEST(ErrorsSetCode, NullCodeIsAnUnlistedCode)
{
    ledro_errorlist_init();
    ledro_error_set_code(nullptr);
    // Null differs from an empty text: it counts as unlisted, while the empty text gives
    // ERROR_NONE.
    EXPECT_EQ(error_number, ERROR_NODEFINED);
    EXPECT_EQ(std::string(Ledro_GetLastErrString()), Gbk(kDefaultText));
}

// Setting does no range check, so 100 and -5 are stored as given; the fallback to the default text
// happens when the message is read.
TEST(ErrorsSetStatus, AnyValueIsKept)
{
    for (int n : {0, 2, 47, 99, 100, -5}) {
        ledro_error_set_status(static_cast<LEDRO_ERROR_CODES_T>(n));
        EXPECT_EQ(error_number, n);
    }
}

TEST(ErrorsRecord, TransactionRecordIs149BytesWithFieldsInOrder)
{
    // Checked at compile time, so a padded or resized field stops the build. The separator offsets
    // of the bill parser tests rest on this layout.
    static_assert(sizeof(Txn_Bill_def) == 149, "record size");
    // Every field one byte wider than its content, back to back.
    EXPECT_EQ(offsetof(Txn_Bill_def, sMchID), 3u);
    // The response and the eleven fields after it add up to 3+13+9+11+5+11+5+7+13+7+7+13 = 104.
    EXPECT_EQ(offsetof(Txn_Bill_def, sCardFace), 104u);
    // sCardFace, sCardNoON and sAccountBal take 9, 10 and 13 bytes, so 104 + 32 = 136, and the
    // last 13 bytes bring the record to 149.
    EXPECT_EQ(offsetof(Txn_Bill_def, sMaxAccountBal), 136u);
}

}  // namespace
