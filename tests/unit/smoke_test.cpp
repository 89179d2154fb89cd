/*
 * Fails when padding or a changed field alters the record's total size.
 */
#include <gtest/gtest.h>
#include "ledro.h"

TEST(Build, RecordIs149Bytes) { EXPECT_EQ(sizeof(Txn_Bill_def), 149u); }
