/*
 * Gathers facts about the machine from sysfs files, the interface list of getifaddrs and uname.
 * The functions share no state, and a source that can't be read gives a shorter or empty result
 * instead of an error.
 */
#include "Common.SystemInfo.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <fstream>

namespace kz {

std::vector<std::string> GetMACAddresses(const std::string& root) {
  std::vector<std::string> addresses;
  for (int number = 0; number <= 3; ++number) {
    std::ifstream file(fmt::format("{}sys/class/net/eth{}/address", root, number));
    // A missing interface leaves no gap: with only eth0 and eth2 present, eth2's address is at
    // index 1.
    if (!file) continue;
    std::string line;
    std::getline(file, line);
    addresses.push_back(line);
  }
  return addresses;
}

std::vector<std::string> GetLocalIPAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* each = list; each; each = each->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET) continue;
    if (!(each->ifa_flags & IFF_UP) || (each->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(each->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string GetOSDescription() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return fmt::format("{} {} ({}) {} {}-bit", name.sysname, name.release, name.version, name.machine,
                     sizeof(void*) * 8);
}

}  // namespace kz
