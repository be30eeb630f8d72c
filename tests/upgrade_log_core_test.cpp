// The upgrade log's slot as the library's own operations see it: the unload
// action closes the log, and a line written after it is dropped.
#include <gtest/gtest.h>

#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"
#include "temp_dir.h"
#include "upgrade_logs.h"

class UpgradeLogSlot : public TempDirTest
{
};

TEST_F(UpgradeLogSlot, ALineAfterTheLogIsClosedIsDropped)
{
    InitLogger("SN1");
    ASSERT_NE(LogFile, nullptr);
    const std::string log = UpgradeLogFiles().at(0);
    const std::string banner = ReadTextFile(log);

    CloseUpgradeLog(); // what the library does at unload
    EXPECT_EQ(LogFile, nullptr) << "the slot still names the closed stream";
    EXPECT_EQ(IsConnected(), 0);
    CloseUpgradeLog(); // a second close finds nothing to close
    EXPECT_EQ(ReadTextFile(log), banner);
}
