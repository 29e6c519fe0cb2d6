/*
 * Builds a sysfs-like tree under a temporary folder and passes that folder to GetMACAddresses as
 * the root, so the expected addresses don't depend on the machine that runs the tests.
 */
#include "Common.SystemInfo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../Support/TestFolder.h"

namespace kz {
namespace {

class SystemInfo : public testing_support::TTempFolderTest {
 protected:
  void AddInterface(const std::string& name, const std::string& address) {
    std::filesystem::create_directories(PathOf("sys/class/net/" + name));
    WriteFile(PathOf("sys/class/net/" + name + "/address"), address + "\n");
  }
};

TEST_F(SystemInfo, MACAddressesComeFromEth0ToEth3InOrder) {
  // Created before eth0 on purpose: the result must follow the interface number, not the order of
  // creation.
  AddInterface("eth2", "00:16:3e:00:00:02");
  AddInterface("eth0", "00:16:3e:00:00:00");
  AddInterface("eth4", "00:16:3e:00:00:04");    // beyond the four looked at
  AddInterface("wlan0", "00:16:3e:00:00:99");   // another name
  std::filesystem::create_directories(PathOf("sys/class/net/eth1"));  // no address file
  EXPECT_EQ(GetMACAddresses(fDir), (std::vector<std::string>{"00:16:3e:00:00:00", "00:16:3e:00:00:02"}));
}

TEST_F(SystemInfo, NoEthInterfaceGivesNoMACAddress) {
  AddInterface("enp3s0", "00:16:3e:00:00:01");
  EXPECT_TRUE(GetMACAddresses(fDir).empty());
}

}  // namespace
}  // namespace kz
