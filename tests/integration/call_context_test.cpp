// The settings a call runs with, through the loaded library: Ledro_Handle
// takes them from Ledro.ini at every call, whatever the register left in
// the exported globals; an exported Txn_ call made by the register itself
// takes the globals as they are at that moment.  The sign-off request shows
// which merchant id went out and to which host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/integration/op_table_env.h"

namespace ledro::test::txn {
namespace {

constexpr long kSignOffOp = 6225;
// Field 42 of the sign-off request for a merchant id, as hex text.
std::string MerchantField(const std::string& mchnt)
{
    return Hex(mchnt);
}

struct Globals {
    char* svrAddr;
    int* svrPort;
    int* timeOut;
    char* mchntId;
};

Globals GlobalsOf(LoadedLedro& l)
{
    return {l.var<char>("gSvrAddr"), l.var<int>("gnSvrPort"), l.var<int>("gnTimeOut"),
            l.var<char>("gMchntId")};
}

// The register points the globals at another host and merchant.
void Overwrite(const Globals& g, int port, const char* mchnt)
{
    std::memset(g.svrAddr, 0, 16);
    std::memcpy(g.svrAddr, "127.0.0.1", 9);
    *g.svrPort = port;
    *g.timeOut = 2;
    std::memset(g.mchntId, 0, 13);
    std::memcpy(g.mchntId, mchnt, std::strlen(mchnt));
}

TEST(CallContext, LedroHandleRunsWithTheProfileNotWithWhatTheRegisterLeftInTheGlobals)
{
    TxnEnv env;
    ScriptedHost profileHost({HostScript::Answer("00")});
    ScriptedHost otherHost({HostScript::Answer("00")});
    env.useHost(profileHost);
    Overwrite(GlobalsOf(env.ledro()), otherHost.port(), "OTHERMCHNT99");

    std::string dest(kDestSize, kFill);
    EXPECT_EQ(env.run(kSignOffOp, &dest), 0);
    ASSERT_EQ(profileHost.requests().size(), 1u);
    EXPECT_EQ(otherHost.connections(), 0);
    EXPECT_NE(Hex(profileHost.requests()[0]).find(MerchantField("123456789012")),
              std::string::npos);
}

TEST(CallContext, DirectTxnCallRunsWithTheGlobalsAsTheRegisterSetThem)
{
    TxnEnv env;
    ScriptedHost profileHost({HostScript::Answer("00")});
    ScriptedHost otherHost({HostScript::Answer("00")});
    env.useHost(profileHost);
    LoadedLedro& l = env.ledro();
    std::string dest(kDestSize, kFill);
    l.handle(9999, dest.data());  // loads the profile into the globals
    Overwrite(GlobalsOf(l), otherHost.port(), "OTHERMCHNT99");

    ASSERT_EQ(l.fn<int()>("_Z9LedroInitv")(), 0);
    int result = l.fn<int(char*)>("_Z8Txn_6225Pc")(dest.data());
    l.fn<int()>("_Z9LedroExitv")();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(profileHost.connections(), 0);
    ASSERT_EQ(otherHost.requests().size(), 1u);
    EXPECT_NE(Hex(otherHost.requests()[0]).find(MerchantField("OTHERMCHNT99")), std::string::npos);
}

}  // namespace
}  // namespace ledro::test::txn
