// ReadInit against the eight exported profile reads it stands for: for each
// profile below, the globals (every byte of the text buffers) and the
// standard output of ReadInit equal those of GetPrivateProfileString and
// GetPrivateProfileInt called one by one in the same order, starting from
// the same earlier values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"

using namespace ledro::test;

namespace {

// What a load leaves: the settings and what was printed.
struct Loaded {
    char svrAddr[sizeof gSvrAddr];
    char posId[sizeof gPosId];
    char mchntId[sizeof gMchntId];
    int svrPort;
    int timeOut;
    long batSeq;
    int autoCheckTime;
    int grTuihuo;
    std::string out;
};

// Earlier values: full buffers, so a byte written past a value shows.
void FillEarlier(char* text, size_t size, char c)
{
    memset(text, c, size - 1);
    text[size - 1] = '\0';
}

Loaded Earlier()
{
    Loaded l;
    FillEarlier(l.svrAddr, sizeof l.svrAddr, 'a');
    FillEarlier(l.posId, sizeof l.posId, 'p');
    FillEarlier(l.mchntId, sizeof l.mchntId, 'm');
    l.svrPort = l.timeOut = l.autoCheckTime = l.grTuihuo = -7;
    l.batSeq = -7;
    return l;
}

// The eight reads one by one, through the exported functions.
Loaded ReadOneByOne()
{
    Loaded l = Earlier();
    char ini[] = "./Ledro.ini";
    testing::internal::CaptureStdout();
    GetPrivateProfileString("NETWORK", "SvrAddr", nullptr, l.svrAddr, sizeof l.svrAddr, ini);
    l.svrPort = GetPrivateProfileInt("NETWORK", "SvrPort", 0, ini);
    l.timeOut = GetPrivateProfileInt("NETWORK", "TimeOut", 0, ini);
    GetPrivateProfileString("LEDRO", "PosId", nullptr, l.posId, sizeof l.posId, ini);
    GetPrivateProfileString("LEDRO", "MchntId", nullptr, l.mchntId, sizeof l.mchntId, ini);
    l.batSeq = GetPrivateProfileInt("LEDRO", "BatSeq", 0, ini);
    l.autoCheckTime = GetPrivateProfileInt("CONFIG", "AutoCheckTime", 0, ini);
    l.grTuihuo = GetPrivateProfileInt("CONFIG", "GRTuiHuo", 0, ini);
    l.out = testing::internal::GetCapturedStdout();
    return l;
}

// ReadInit, from the same earlier values.
Loaded ReadAtOnce()
{
    Loaded l = Earlier();
    memcpy(gSvrAddr, l.svrAddr, sizeof gSvrAddr);
    memcpy(gPosId, l.posId, sizeof gPosId);
    memcpy(gMchntId, l.mchntId, sizeof gMchntId);
    gnSvrPort = gnTimeOut = gnAutoCheckTime = gnGRTuihuo = l.svrPort;
    gnBatSeq = l.batSeq;
    testing::internal::CaptureStdout();
    ReadInit();
    l.out = testing::internal::GetCapturedStdout();
    memcpy(l.svrAddr, gSvrAddr, sizeof gSvrAddr);
    memcpy(l.posId, gPosId, sizeof gPosId);
    memcpy(l.mchntId, gMchntId, sizeof gMchntId);
    l.svrPort = gnSvrPort;
    l.timeOut = gnTimeOut;
    l.batSeq = gnBatSeq;
    l.autoCheckTime = gnAutoCheckTime;
    l.grTuihuo = gnGRTuihuo;
    return l;
}

void ExpectSame(const Loaded& want, const Loaded& got)
{
    auto bytes = [](const char* p, size_t n) { return Hex(std::string(p, n)); };
    EXPECT_EQ(bytes(want.svrAddr, sizeof want.svrAddr), bytes(got.svrAddr, sizeof got.svrAddr));
    EXPECT_EQ(bytes(want.posId, sizeof want.posId), bytes(got.posId, sizeof got.posId));
    EXPECT_EQ(bytes(want.mchntId, sizeof want.mchntId), bytes(got.mchntId, sizeof got.mchntId));
    EXPECT_EQ(want.svrPort, got.svrPort);
    EXPECT_EQ(want.timeOut, got.timeOut);
    EXPECT_EQ(want.batSeq, got.batSeq);
    EXPECT_EQ(want.autoCheckTime, got.autoCheckTime);
    EXPECT_EQ(want.grTuihuo, got.grTuihuo);
    EXPECT_EQ(want.out, got.out);
}

// What ./Ledro.ini is.
enum class Kind { File, Missing, Directory, Fifo, LinkToFile, DanglingLink, LinkLoop };

struct ProfileCase {
    const char* name;
    Kind kind;
    std::string text;
};

LEDRO_ROW_PRINTS_ITS_NAME(ProfileCase)

void MakeProfile(const ProfileCase& c)
{
    switch (c.kind) {
    case Kind::File: WriteFile("Ledro.ini", c.text); break;
    case Kind::Missing: break;
    case Kind::Directory: ASSERT_EQ(mkdir("Ledro.ini", 0755), 0); break;
    case Kind::Fifo: ASSERT_EQ(mkfifo("Ledro.ini", 0644), 0); break;
    case Kind::LinkToFile:
        WriteFile("target.ini", c.text);
        ASSERT_EQ(symlink("target.ini", "Ledro.ini"), 0);
        break;
    case Kind::DanglingLink: ASSERT_EQ(symlink("nowhere.ini", "Ledro.ini"), 0); break;
    case Kind::LinkLoop: ASSERT_EQ(symlink("Ledro.ini", "Ledro.ini"), 0); break;
    }
}

const char kFull[] = "[NETWORK]\n"
                     "SvrAddr=192.168.10.20\n"
                     "SvrPort=9101\n"
                     "TimeOut=30\n"
                     "[LEDRO]\n"
                     "PosId=87654321\n"
                     "MchntId=123456789012\n"
                     "BatSeq=000041\n"
                     "[CONFIG]\n"
                     "AutoCheckTime=5\n"
                     "GRTuiHuo=1\n"
                     "[RECOVERY]\n"
                     "Journal=ledro.journal\n";

const char kZeroBytes[] =
    "[NETWORK]\nSvrAddr=1.2\0.3.4\nSvrPort=4\0 5\n\0[LEDRO]\nPosId=x\n[LEDRO]\nPosId=y\n";

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Comment lines that put what follows them past the first read's 4096 bytes.
std::string Padding(size_t n)
{
    std::string out;
    while (out.size() + 41 <= n) out += "; " + Repeat('-', 37) + "\n";
    return out + Repeat(' ', n - out.size() - 1) + "\n";
}

std::vector<ProfileCase> Cases()
{
    // clang-format off
    return {
        { "Full", Kind::File, kFull },
        { "FullCrLf", Kind::File,
          "[NETWORK]\r\nSvrAddr=1.2.3.4\r\nSvrPort=9101\r\nTimeOut=30\r\n[LEDRO]\r\n"
          "PosId=8765\r\nMchntId=12345\r\nBatSeq=41\r\n[CONFIG]\r\nAutoCheckTime=5\r\nGRTuiHuo=1\r\n" },
        { "ReverseOrder", Kind::File,
          "[CONFIG]\nGRTuiHuo=2\nAutoCheckTime=3\n[LEDRO]\nBatSeq=4\nMchntId=M\nPosId=P\n"
          "[NETWORK]\nTimeOut=5\nSvrPort=6\nSvrAddr=A\n" },
        { "Missing", Kind::Missing, "" },
        { "Directory", Kind::Directory, "" },
        { "Fifo", Kind::Fifo, "" },
        { "LinkToFile", Kind::LinkToFile, kFull },
        { "DanglingLink", Kind::DanglingLink, "" },
        { "LinkLoop", Kind::LinkLoop, "" },
        { "Empty", Kind::File, "" },
        { "OnlyComments", Kind::File, "; nothing\n;[NETWORK]\n   ; SvrPort=1\n" },
        { "EntriesBeforeAnySection", Kind::File,
          "SvrAddr=1.1.1.1\nSvrPort=1\nPosId=1\n[NETWORK]\n" },
        { "WrongSections", Kind::File,
          "[LEDRO]\nSvrAddr=1.1.1.1\nSvrPort=3\n[NETWORK]\nPosId=9\nBatSeq=8\nGRTuiHuo=1\n" },
        { "DuplicateEntries", Kind::File,
          "[NETWORK]\nSvrPort=1\nSvrPort=2\nSvrAddr=first\nSvrAddr=second\n[LEDRO]\nBatSeq=\nBatSeq=5\n" },
        { "DuplicateSections", Kind::File,
          "[NETWORK]\nSvrAddr=one\n[LEDRO]\nPosId=p1\n[NETWORK]\nSvrAddr=two\nSvrPort=77\n"
          "[LEDRO]\nPosId=p2\nMchntId=m2\n[NETWORK]\nTimeOut=9\nSvrPort=78\n" },
        { "SectionPrefixAndCase", Kind::File,
          "[NETWORKS]\nSvrPort=11\n[ledro]\nPosId=lower\n  [LEDRO]\nMchntId=indented\n"
          "[LEDROX\nBatSeq=12\n[CONFIG];c\nAutoCheckTime=13\n[\nGRTuiHuo=14\n[]\n[CONFIG\nGRTuiHuo=15\n" },
        { "EntryNames", Kind::File,
          "[NETWORK]\nSvrAddrX=no\nsvraddr=no\n  SvrAddr \t=\t  yes  ; c\nSvrPort\n SvrPort  =  21 \n"
          "TimeOut ;=5\nTimeOut\t=\t22\n" },
        { "NumberForms", Kind::File,
          "[NETWORK]\nSvrPort=+12x\nTimeOut=-5\n[LEDRO]\nBatSeq=99999999999\n"
          "[CONFIG]\nAutoCheckTime=0x10\nGRTuiHuo=abc\n" },
        { "NumberEdges", Kind::File,
          "[NETWORK]\nSvrPort=\nTimeOut= \t \n[LEDRO]\nBatSeq=-99999999999\n"
          "[CONFIG]\nAutoCheckTime=  -  3\nGRTuiHuo=\r\n" },
        { "EmptyTextValues", Kind::File,
          "[NETWORK]\nSvrAddr=\n[LEDRO]\nPosId=;x\nMchntId= \n" },
        { "ValuesWithEquals", Kind::File,
          "[LEDRO]\nMchntId=a=b=c\nPosId==1\n[NETWORK]\nSvrPort==5\n" },
        { "ZeroBytes", Kind::File, std::string(kZeroBytes, sizeof kZeroBytes - 1) },
        { "HighBytes", Kind::File,
          "[LEDRO]\nMchntId=\xB9\xAB\xB9\xB2\xBF\xA8\xFF\x80\n\xFE=\x01\n" },
        { "NoFinalLineFeed", Kind::File, "[CONFIG]\nAutoCheckTime=4\nGRTuiHuo=1  \t" },
        { "TextsCutToTheirBuffers", Kind::File,
          "[NETWORK]\nSvrAddr=255.255.255.2550\n[LEDRO]\nPosId=123456789\n"
          "MchntId=12345678901234567890\n" },
        { "LongLinePieces", Kind::File,
          // The first piece of a line is 255 characters: what follows is read
          // as lines of its own.
          "[LEDRO]\nMchntId=" + Repeat('x', 247) + "PosId=99\n" + "; " + Repeat('c', 253) +
              "BatSeq=17\n[NETWORK]\n" + Repeat(' ', 255) + "SvrPort=18\n" + "SvrAddr=" +
              Repeat('9', 247) + "\n" + Repeat('y', 255) + "[CONFIG]\nGRTuiHuo=19\n" },
        { "LongNumber", Kind::File,
          "[NETWORK]\nSvrPort=" + Repeat('0', 250) + "123456\nTimeOut=" + Repeat(' ', 240) +
              Repeat('1', 20) + "\n" },
        { "PastTheFirstRead", Kind::File,
          "[NETWORK]\nSvrAddr=early\n" + Padding(4090) + "SvrPort=33\n[LEDRO]\n" +
              Padding(5000) + "MchntId=late\n[CONFIG]\nGRTuiHuo=1\n" },
        { "LineAcrossTheReadEdge", Kind::File,
          "[NETWORK]\n" + Padding(4096 - 10 - 4) + "SvrPort=4321\nTimeOut=9\n" },
        { "JournalOnly", Kind::File, "[RECOVERY]\nJournal=j\n" },
        { "JournalAmongTheRest", Kind::File,
          "[RECOVERY]\nJournal=j\n[NETWORK]\nSvrPort=5\n[RECOVERY]\nJournal=k\nSvrAddr=no\n" },
    };
    // clang-format on
}

class SettingsOneScan : public testing::TestWithParam<ProfileCase> {
  protected:
    TempDir dir;
};

TEST_P(SettingsOneScan, EqualsTheEightReads)
{
    MakeProfile(GetParam());
    Loaded want = ReadOneByOne();
    ExpectSame(want, ReadAtOnce());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SettingsOneScan, testing::ValuesIn(Cases()), ByRowName());

// A file changed between two loads is read afresh by the second.
TEST(SettingsOneScanReload, EveryLoadReadsTheFile)
{
    TempDir dir;
    WriteFile("Ledro.ini", kFull);
    ReadAtOnce();
    WriteFile("Ledro.ini", "[NETWORK]\nSvrPort=1234\n[LEDRO]\nPosId=11112222\n");
    Loaded want = ReadOneByOne();
    ExpectSame(want, ReadAtOnce());
    EXPECT_EQ(gnSvrPort, 1234);
    EXPECT_STREQ(gPosId, "11112222");
}

}  // namespace
