// A data directory and an in-memory settings store of their own for each test, and small readers of
// the rack and plate files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/Profile.h"
#include "host/testing/HostTestSupport.h"
#include "tray/LayoutListIndex.h"

namespace ri1100::tray::testing {

// GoogleTest builds a new fixture object for each test, so `data_` and `store_` start over every
// time, while the INI cache and the layout index are reset by hand through static calls.
class TrayTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so nothing cached earlier can answer for the new
    // data directory.
    void SetUp() override {
        ClearIniCache();
        ::ri1100::tray::LayoutListIndex::Forget();
    }
    // Runs before `data_` is destroyed, so the next test doesn't inherit entries read from this
    // directory.
    void TearDown() override {
        ClearIniCache();
        ::ri1100::tray::LayoutListIndex::Forget();
    }

    static std::string RackKey(const std::string& rack, const std::string& key) {
        // The marker comes back if the read leaves `value` untouched, which lets a test tell an
        // absent key from an empty one.
        std::string value = "<missing>";
        ReadRackFile("Parameters", key, value, rack, "HP1100");
        return value;
    }
    static std::string RackIniKey(const std::string& key) {
        std::string value = "<missing>";
        ReadIniFileFullPath("Current Bed Layouts", key, value, GetRackIniFilePath());
        return value;
    }
    static std::string PlateIniKey(const std::string& key) {
        std::string value = "<missing>";
        ReadIniFileFullPath("Current Plates", key, value, GetPlateIniFilePath());
        return value;
    }
    // The list entries "1" ... "Total" of the rack INI file.
    static std::vector<std::string> LayoutList() {
        // Stays 0 if the read stores nothing, which gives an empty list.
        int total = 0;
        ReadIniFileFullPath("Current Bed Layouts", "Total", total, GetRackIniFilePath());
        std::vector<std::string> names;
        // Keys count from 1 through `total`: a Total of 3 reads "1", "2" and "3", and entries
        // beyond it are ignored.
        for (int i = 1; i <= total; ++i) names.push_back(RackIniKey(std::to_string(i)));
        return names;
    }
    static std::vector<std::string> PlateList() {
        int total = 0;
        ReadIniFileFullPath("Current Plates", "Total", total, GetPlateIniFilePath());
        std::vector<std::string> names;
        for (int i = 1; i <= total; ++i) names.push_back(PlateIniKey(std::to_string(i)));
        return names;
    }
    static bool RackFileExists(const std::string& rack) {
        // The parts are joined without a separator, so the directory string must already end in
        // one.
        return std::filesystem::exists(GetRackDirectory() + rack + GetRackFileExtension("HP1100"));
    }
    static bool PlateFileExists(const std::string& plate) {
        return std::filesystem::exists(GetPlateDirectory() + plate + GetPlateFileExtension());
    }

    ri1100::testing::ScopedDataDirectory data_{"ri1100-tray"};
    ri1100::testing::ScopedSettingsStore store_;
    // Must stay declared below `data_`, since members are initialised in declaration order.
    const std::string& dir_ = data_.path();
};

}  // namespace ri1100::tray::testing
