// What a node tells its peer about the machine it runs on: network hardware
// addresses, local IP addresses and the operating system. Every call reads
// the system afresh and may run on any thread.
#pragma once

#include <string>
#include <vector>

namespace kz {

// For N = 0 to 3, in this order, the first line of "<root>sys/class/net/ethN/
// address" when that file exists (six hexadecimal pairs joined by colons, as
// the kernel writes them). Interfaces with other names are not looked at.
// `root` ends with "/"; tests point it at a fixture folder.
std::vector<std::string> GetMACAddresses(const std::string& root = "/");

// The IPv4 addresses of the interfaces that are up, loopback excluded, in
// the system's order.
std::vector<std::string> GetLocalIPAddresses();

// The operating system's name, release, build and word size, e.g.
// "Linux 6.1.0-18-amd64 (#1 SMP PREEMPT_DYNAMIC) x86_64 64-bit".
std::string GetOSDescription();

}  // namespace kz
