// The entry point as a cash register sees it: device library loaded first
// with RTLD_GLOBAL, then the library, Ledro_Handle found by its mangled name.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"

namespace ledro::test {
namespace {

TEST(EntryLoad, LoadsBesideADeviceLibraryAndRunsAnUnknownCode)
{
    TempDir dir;
    LoadedLedro ledro;
    char dest[16] = "untouched";
    EXPECT_EQ(ledro.handle(9999, dest), 0);
    EXPECT_STREQ(dest, "untouched");
}

}  // namespace
}  // namespace ledro::test
