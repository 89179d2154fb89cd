// ledro-bridge spoken to frame by frame: every bad frame gets its error
// frame, the bridge goes on or ends as the protocol says, and none of them
// reaches the library (its log and the device's call log stay as they were).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bridge/frame.h"
#include "tests/integration/bridge_process.h"
#include "tests/integration/txn_env.h"

namespace ledro::test::txn {
namespace {

using namespace ledro::bridge;

// The version is a parameter so that a row can announce one the bridge does not speak. A caller
// can also append bytes to the returned body to make it longer than its fields.
std::string HelloBody(uint32_t version, const std::string& device)
{
    std::string body;
    PutU32(body, version);
    PutText(body, device);
    return body;
}

std::string Hello(const std::string& device = LEDRO_SOFTTERM_PATH)
{
    return Frame(kHello, HelloBody(kProtocolVersion, device));
}

// Lays out the function byte at offset 0, op at 1, amt at 9 and the src flag at 17. With flag 1,
// the src length starts at 18 and the text at 22; with flag 0 the capacity follows at once. Rows
// that patch single bytes depend on these offsets. Nothing checks capacity against dest, so a row
// can make the two disagree.
std::string HandleBody(int64_t op, int64_t amt, const std::string* src, uint32_t capacity,
                       const std::string& dest)
{
    std::string body(1, static_cast<char>(kHandle));
    PutI64(body, op);
    PutI64(body, amt);
    if (src == nullptr) {
        body += '\0';
    } else {
        body += '\1';
        PutText(body, *src);
    }
    PutU32(body, capacity);
    return body + dest;
}

struct Answer {
    bool ended = false;  // the output ended instead
    uint8_t type = 0;
    std::string body;
};

// Reads exactly one frame: the head first, then as many bytes as the head announces. A short head
// counts as the end of the output, but a read that ran into the time-out also comes back short, so
// timedOut() tells a hanging bridge from one that ended.
Answer ReadAnswer(PipedProcess& bridge)
{
    Answer a;
    const std::string head = bridge.read(kHeadSize);
    if (head.size() < kHeadSize) {
        a.ended = true;
        EXPECT_FALSE(bridge.timedOut()) << "the bridge neither answered nor ended";
        return a;
    }
    const Head h = ParseHead(reinterpret_cast<const unsigned char*>(head.data()));
    a.type = h.type;
    a.body = bridge.read(h.length);
    EXPECT_EQ(a.body.size(), h.length) << "the answer's body ended early";
    return a;
}

// Puts together four bytes, lowest first: 08 00 00 00 gives 8. The cast keeps a byte of 0x80 or
// more from being sign-extended over the others. There is no bounds check, so s must hold at least
// at + 4 bytes.
uint32_t U32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// GoesOn means a later hello and call are still served and the bridge exits with 0 once its input
// closes. Ends means no further frame comes and the process exits by itself, with whatever status.
enum class Then { GoesOn, Ends };

struct BadFrame {
    const char* name;
    bool afterHello;    // sent after a successful hello
    std::string bytes;  // what is written (the stream is closed after it for Ends rows)
    uint32_t code;      // the error frame's code
    Then then;
    // Needed where the bytes stop inside a frame: with the stream left open, the bridge could not
    // tell a cut frame from one still on its way.
    bool closeAfter = false;  // the client closes its side after the bytes
};

// Lets a failing test print the row's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BadFrame& f)
{
    return os << f.name;
}

const std::string kDest8(8, '\x5A');
const std::string kSrc = "000001";
// One character over the bound, the shortest src that must be refused.
const std::string kLongSrc(kMaxSrc + 1, '1');

std::vector<BadFrame> BadFrames()
{
    // Three bytes do not even fill the four-byte length field.
    std::string truncatedHead = Frame(kCall, "\x02").substr(0, 3);
    std::string truncatedBody = Frame(kCall, HandleBody(1705, 0, nullptr, 8, kDest8));
    // The head still promises the full body, but only 5 of the 8 dest bytes arrive.
    truncatedBody.resize(truncatedBody.size() - 3);
    // A head with no body after it, so the refusal has to come from the announced length alone.
    std::string overLength;
    PutU32(overLength, kMaxBody + 1);
    overLength += static_cast<char>(kCall);
    // The path claims 100 bytes and 5 follow. Frame() still writes the true body length, so the
    // next frame can be found and the bridge goes on.
    std::string pathLies;
    PutU32(pathLies, kProtocolVersion);
    PutU32(pathLies, 100);
    pathLies += "short";
    std::string srcLies = HandleBody(1705, 0, &kSrc, 8, kDest8);
    // Changes the lowest length byte from 6 to 50. Even with the capacity and dest counted in,
    // only 18 bytes follow, so the length points past the body.
    srcLies[1 + 8 + 8 + 1] = 50;  // src length 50, 6 bytes there
    std::string badFlag = HandleBody(1705, 0, nullptr, 8, kDest8);
    badFlag[1 + 16] = 2;
    // Errors of order, body or unknown type leave the bridge running; framing, version and load
    // errors end it.
    return {
        {"CallBeforeHello", false, Frame(kCall, "\x02"), kErrOrder, Then::GoesOn},
        {"HelloOtherVersion", false, Frame(kHello, HelloBody(2, LEDRO_SOFTTERM_PATH)), kErrVersion,
         Then::Ends},
        {"HelloVersionCut", false, Frame(kHello, "\x01\x00"), kErrBody, Then::GoesOn},
        {"HelloPathLengthLies", false, Frame(kHello, pathLies), kErrBody, Then::GoesOn},
        {"HelloLongerThanFields", false,
         Frame(kHello, HelloBody(kProtocolVersion, LEDRO_SOFTTERM_PATH) + "x"), kErrBody,
         Then::GoesOn},
        {"UnknownTypeBeforeHello", false, Frame(9, "abc"), kErrUnknown, Then::GoesOn},
        {"AnswerTypeSentByClient", true, Frame(kCallAnswer, ""), kErrUnknown, Then::GoesOn},
        {"LengthOverBound", false, overLength, kErrFraming, Then::Ends},
        {"StreamEndsInHead", true, truncatedHead, kErrFraming, Then::Ends, true},
        {"StreamEndsInBody", true, truncatedBody, kErrFraming, Then::Ends, true},
        {"SecondHello", true, Hello(), kErrOrder, Then::GoesOn},
        {"EmptyCall", true, Frame(kCall, ""), kErrBody, Then::GoesOn},
        {"UnknownFunction", true, Frame(kCall, "\x07"), kErrUnknown, Then::GoesOn},
        {"HandleCutAfterOp", true, Frame(kCall, HandleBody(1705, 0, nullptr, 0, "").substr(0, 9)),
         kErrBody, Then::GoesOn},
        {"SrcFlagNotZeroOrOne", true, Frame(kCall, badFlag), kErrBody, Then::GoesOn},
        {"SrcOverBound", true, Frame(kCall, HandleBody(1705, 0, &kLongSrc, 8, kDest8)), kErrBody,
         Then::GoesOn},
        {"SrcLengthLies", true, Frame(kCall, srcLies), kErrBody, Then::GoesOn},
        {"DestCapacityOverBound", true,
         Frame(kCall, HandleBody(1705, 0, nullptr, kMaxDest + 1, std::string(kMaxDest + 1, 'x'))),
         kErrBody, Then::GoesOn},
        {"DestShorterThanCapacity", true, Frame(kCall, HandleBody(1705, 0, nullptr, 16, kDest8)),
         kErrBody, Then::GoesOn},
        {"CallLongerThanFields", true, Frame(kCall, HandleBody(1705, 0, nullptr, 8, kDest8) + "x"),
         kErrBody, Then::GoesOn},
        {"LastErrStringWithBody", true, Frame(kCall, "\x02x"), kErrBody, Then::GoesOn},
        {"SetCodeWithoutText", true, Frame(kCall, "\x04"), kErrBody, Then::GoesOn},
        {"DeviceLibraryMissing", false, Hello("/nonexistent/libDevice.so"), kErrLoad, Then::Ends},
        {"DeviceLibrary64Bit", false, Hello(LEDRO_CLIENT64_PATH), kErrLoad, Then::Ends},
        {"DeviceLibraryEmpty", false, Hello(""), kErrLoad, Then::Ends},
    };
}

class BridgeFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BridgeFrames, ErrorFrameAndTheLibraryIsNotCalled)
{
    const BadFrame& f = GetParam();
    TxnEnv env;
    PipedProcess bridge({LEDRO_BRIDGE_PATH}, env.dir());
    if (f.afterHello) {
        bridge.write(Hello());
        Answer hello = ReadAnswer(bridge);
        ASSERT_EQ(hello.type, kHelloAnswer) << "the hello was not answered";
    }
    // The comparison at the end spans everything from here on, so the hello and the call that
    // prove the bridge goes on must leave both logs unchanged too.
    const std::string logBefore = env.log();
    const auto callsBefore = env.calls();

    bridge.write(f.bytes);
    if (f.closeAfter) bridge.closeInput();
    Answer a = ReadAnswer(bridge);
    ASSERT_EQ(a.type, kError) << "no error frame";
    // The code and the message length take 8 bytes; U32 and substr below rely on them being there.
    ASSERT_GE(a.body.size(), 8u);
    EXPECT_EQ(U32(a.body, 0), f.code) << a.body.substr(8);
    EXPECT_EQ(U32(a.body, 4), a.body.size() - 8) << "the message's length";
    if (f.code == kErrLoad) {
        // The message names the file and the loader's reason.
        const std::string message = a.body.substr(8);
        // Compared as std::string because name is a char pointer, and == on two pointers would
        // compare addresses.
        if (std::string(f.name) == "DeviceLibrary64Bit") {
            EXPECT_NE(message.find(LEDRO_CLIENT64_PATH), std::string::npos) << message;
            EXPECT_NE(message.find("wrong ELF class"), std::string::npos) << message;
        }
        if (std::string(f.name) == "DeviceLibraryMissing")
            EXPECT_NE(message.find("/nonexistent/libDevice.so"), std::string::npos) << message;
    }

    if (f.then == Then::Ends) {
        Answer after = ReadAnswer(bridge);
        EXPECT_TRUE(after.ended) << "the bridge went on";
        // Unless the row closed the input, it is still open here, so the bridge must exit on its
        // own account.
        const int status = bridge.wait();
        EXPECT_TRUE(WIFEXITED(status)) << "the bridge did not exit: " << status;
    } else {
        // It goes on: a hello (when none was made) and a call are served.
        if (!f.afterHello) {
            bridge.write(Hello());
            ASSERT_EQ(ReadAnswer(bridge).type, kHelloAnswer);
        }
        bridge.write(Frame(kCall, "\x02"));
        EXPECT_EQ(ReadAnswer(bridge).type, kCallAnswer) << "the bridge did not go on";
        // Input that closes between two frames is a normal end with status 0, unlike one that
        // closes inside a frame.
        bridge.closeInput();
        const int status = bridge.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(env.log(), logBefore) << "the library was called";
    EXPECT_EQ(env.calls(), callsBefore) << "the device was called";
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, BridgeFrames, ::testing::ValuesIn(BadFrames()),
                         [](const auto& info) { return std::string(info.param.name); });

// Values a 32-bit long cannot hold: result 6, dest as it was, the library
// not called.
TEST(BridgeFrames, AmountOrCodeOutOfLongGivesSixUncut)
{
    TxnEnv env;
    PipedProcess bridge({LEDRO_BRIDGE_PATH}, env.dir());
    bridge.write(Hello());
    ASSERT_EQ(ReadAnswer(bridge).type, kHelloAnswer);
    const std::string logBefore = env.log();
    // Cut to 32 bits, these amounts would become 0, LONG_MIN and LONG_MAX, and the last code would
    // become 1105, a valid purchase of 1234.
    const int64_t cases[][2] = {{1105, int64_t{1} << 32},
                                {1105, int64_t{LONG_MAX} + 1},
                                {1105, int64_t{LONG_MIN} - 1},
                                {(int64_t{1} << 32) + 1105, 1234}};
    for (const auto& c : cases) {
        bridge.write(Frame(kCall, HandleBody(c[0], c[1], nullptr, 8, kDest8)));
        Answer a = ReadAnswer(bridge);
        ASSERT_EQ(a.type, kCallAnswer);
        EXPECT_EQ(U32(a.body, 0), 6u) << c[0] << " " << c[1];
        // After the four result bytes come the dest length, 8, and the dest bytes as sent. The
        // explicit size 4 keeps the zero bytes, at which a plain literal would end.
        EXPECT_EQ(a.body.substr(4, 12), std::string("\x08\0\0\0", 4) + kDest8);
    }
    EXPECT_EQ(env.log(), logBefore) << "the library was called";
}

}  // namespace
}  // namespace ledro::test::txn
