// A whole upgrade played against the simulated sensor the way the tool
// calls the library's exports, so that the host's readers are fed the lines
// that the library really writes.
#pragma once

#include <XnStatus.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/upgrade_log_reader.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"
#include "upgrade_package.h"

constexpr XnStatus kRunFailure = XN_STATUS_DEVICE_NOT_CONNECTED;

// How far a scripted run of the host goes, and what goes wrong on its way.
struct Script
{
    bool prepare = true;           // PreUploadFiles and the entries; false: connect, read, shut down
    int32_t lastEntry = INT32_MAX; // the entries uploaded stop after this one
    std::vector<sim::SimFault> faults;
    bool markerStays = false;            // the marker's deletion fails in PostUploadFiles
    bool readBack = true;                // reconnect after the reset and read the version
    std::optional<uint16_t> comesBackAt; // the build the sensor reports after its reset
};

// The standard package written and its sensor in use; Run plays the tool's
// calls of the exports against it.
class LoggedUpgrade : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        package_ = StandardPackage();
        package_.Write();
        UseSensor(package_.sensor);
    }

    // The lines of the run's log as the host reads them; atStop gets the
    // lines as they stood right after the last UploadFile.
    std::vector<LogLine> Run(const Script& script, std::vector<LogLine>* atStop = nullptr)
    {
        for (const sim::SimFault& fault : script.faults)
            sim::AddFault(fault);
        {
            LoadedLibrary library;
            library->InitLogger(nullptr);
            EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
            EXPECT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
            library->GetCurrRDVersion();
            EXPECT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
            library->GetUpgradeTarget();
            if (script.prepare && library->PreUploadFiles() == XN_STATUS_OK && library->CheckNumFiles() == XN_STATUS_OK)
            {
                bool uploaded = true;
                const int32_t count = library->GetNumFiles();
                for (int32_t n = 1; n <= count && n <= script.lastEntry && uploaded; ++n)
                    uploaded = library->UploadFile(n) == XN_STATUS_OK;
                if (atStop != nullptr)
                {
                    EXPECT_TRUE(host::ReadUpgradeLog(LogPath(), *atStop));
                }
                if (uploaded && script.lastEntry == INT32_MAX)
                {
                    if (script.markerStays)
                    {
                        sim::ResetCallCounters();
                        sim::AddFault(Fault("SetProperty", "DeleteFile", kRunFailure));
                    }
                    library->PostUploadFiles();
                }
            }
            library->Shutdown();
            if (script.comesBackAt)
                UseSensor(SensorAt(5, 3, *script.comesBackAt, package_.sensor.files));
            if (script.readBack)
            {
                EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
                library->CheckFirmwareVersion();
                library->GetCurrRDVersion();
                library->Shutdown();
            }
            library->ShutdownLogger();
        }
        std::vector<LogLine> lines;
        EXPECT_TRUE(host::ReadUpgradeLog(LogPath(), lines));
        return lines;
    }

    static std::string LogPath()
    {
        const std::vector<std::string> files = UpgradeLogFiles();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files.back();
    }

    UpgradePackage package_;
};
