/*
 * Reports the host's IPv4 address by walking the getifaddrs list once: the first address whose
 * first byte is not 127 wins, else the first 127 address seen, else all zeros.
 * SystemWorkstationAddress hands out a single function-local instance.
 */
#include "service/config/workstation_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace murk::config {
namespace {

class SystemAddress final : public WorkstationAddress {
 public:
  void IPv4(std::uint8_t out[4]) override {
    // Cleared first, so a failing getifaddrs leaves 0.0.0.0.
    std::memset(out, 0, 4);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    bool have_loopback = false;
    std::uint8_t loopback[4] = {};
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::uint8_t bytes[4];
      std::memcpy(bytes, &in->sin_addr.s_addr, 4);  // network order in memory
      if (bytes[0] == 127) {
        if (!have_loopback) std::memcpy(loopback, bytes, 4);
        have_loopback = true;
        continue;
      }
      std::memcpy(out, bytes, 4);
      // The list is freed on this early return as well as after the loop.
      freeifaddrs(list);
      return;
    }
    freeifaddrs(list);
    if (have_loopback) std::memcpy(out, loopback, 4);
  }
};

}  // namespace

WorkstationAddress& SystemWorkstationAddress() {
  static SystemAddress address;
  return address;
}

}  // namespace murk::config
