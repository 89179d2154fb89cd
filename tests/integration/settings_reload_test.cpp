// Settings are reloaded from ./Ledro.ini at every operation of the loaded
// library: an edited profile file takes effect at the next call.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"

using namespace ledro::test;

namespace {

// Loads the settings and does nothing else.
constexpr long kUnknownOp = 9999;

class SettingsReload : public testing::Test {
  protected:
    void SetUp() override
    {
        ini.svrAddr = "127.0.0.1";
        ini.svrPort = 9101;
        ini.timeOut = 7;
        ini.mchntId = "123456789012";
        ini.write();
        port = lib.var<int>("gnSvrPort");
        timeOut = lib.var<int>("gnTimeOut");
        addr = lib.var<char>("gSvrAddr");
        mchnt = lib.var<char>("gMchntId");
    }

    int Handle()
    {
        char dest[512];
        memset(dest, '#', sizeof dest);
        int ret = lib.handle(kUnknownOp, dest);
        EXPECT_EQ(dest[0], '#') << "unknown operation wrote into dest";
        return ret;
    }

    TempDir dir;  // profile file, soft terminal files and logs
    ScopedEnv logPath{"LOG_FILE_PATH", dir.path()};
    LoadedLedro lib;
    LedroIni ini;
    int* port = nullptr;
    int* timeOut = nullptr;
    char* addr = nullptr;
    char* mchnt = nullptr;
};

TEST_F(SettingsReload, ChangedPortTakesEffectAtNextCall)
{
    ASSERT_EQ(Handle(), 0);
    EXPECT_EQ(*port, 9101);
    EXPECT_EQ(*timeOut, 7);
    EXPECT_STREQ(addr, "127.0.0.1");

    ini.svrPort = 9202;
    ini.write();
    ASSERT_EQ(Handle(), 0);
    EXPECT_EQ(*port, 9202);
    EXPECT_STREQ(addr, "127.0.0.1");
}

TEST_F(SettingsReload, RemovedEntriesKeepTextZeroNumber)
{
    ASSERT_EQ(Handle(), 0);
    EXPECT_STREQ(addr, "127.0.0.1");
    EXPECT_STREQ(mchnt, "123456789012");

    // Without SvrAddr, SvrPort and MchntId: the address and merchant id of
    // the previous call stay, the port becomes 0.
    std::string text;
    for (const auto& line : SplitLines(ini.text()))
        if (line.rfind("SvrAddr=", 0) != 0 && line.rfind("SvrPort=", 0) != 0 &&
            line.rfind("MchntId=", 0) != 0)
            text += line + "\n";
    WriteFile("Ledro.ini", text);
    ASSERT_EQ(Handle(), 0);
    EXPECT_STREQ(addr, "127.0.0.1");
    EXPECT_STREQ(mchnt, "123456789012");
    EXPECT_EQ(*port, 0);
    EXPECT_EQ(*timeOut, 7);
}

TEST_F(SettingsReload, NoReloadWhenTheDeviceFails)
{
    ASSERT_EQ(Handle(), 0);
    ini.svrPort = 9303;
    ini.write();
    WriteFile("softterm.conf", "fail.DeviceInit=3\n");
    EXPECT_EQ(Handle(), 5);
    EXPECT_EQ(*port, 9101);

    WriteFile("softterm.conf", "");
    ASSERT_EQ(Handle(), 0);
    EXPECT_EQ(*port, 9303);
}

// One profile shared by several lanes through a link: after the library
// has rewritten BatSeq, an edit of the shared file is still seen at the
// next call (the rewrite replaced the target, not the link).
TEST_F(SettingsReload, EditOfALinkedProfileIsSeenAfterARewrite)
{
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ini.write("shared/Ledro.ini");
    ASSERT_EQ(unlink("Ledro.ini"), 0);
    ASSERT_EQ(symlink("shared/Ledro.ini", "Ledro.ini"), 0);
    ASSERT_EQ(Handle(), 0);
    EXPECT_EQ(*port, 9101);

    lib.fn<void(long)>("_Z9SetBatSeql")(42);
    char link[64] = {};
    ASSERT_GT(readlink("Ledro.ini", link, sizeof link - 1), 0) << "the link was replaced";
    EXPECT_STREQ(link, "shared/Ledro.ini");
    EXPECT_NE(ReadFile("shared/Ledro.ini").find("\nBatSeq=42\n"), std::string::npos);

    ini.batSeq = 42;
    ini.svrPort = 9404;
    ini.write("shared/Ledro.ini");
    ASSERT_EQ(Handle(), 0);
    EXPECT_EQ(*port, 9404);
}

}  // namespace
