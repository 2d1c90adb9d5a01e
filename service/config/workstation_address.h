// The IPv4 address a workstation puts into a share's activation stamp, so
// that whoever wants to reset the share can tell which workstation still has
// it active.
#pragma once

#include <cstdint>

namespace murk::config {

class WorkstationAddress {
 public:
  virtual ~WorkstationAddress() = default;
  // The four address bytes in network order (a.b.c.d as out[0..3]); all zero
  // when the host has no address to offer.
  virtual void IPv4(std::uint8_t out[4]) = 0;
};

// The first non-loopback IPv4 address of the host's interfaces in the order
// the kernel lists them, else the loopback address, else 0.0.0.0.
WorkstationAddress& SystemWorkstationAddress();

}  // namespace murk::config
