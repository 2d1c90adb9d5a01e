// What the service asks the redirector about a drive of the user's session,
// and the identity switch around driver requests. The redirector answers
// for the logon session it is bound to; tests put stand-ins in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murk::core {

class DriveQueries {
 public:
  virtual ~DriveQueries() = default;
  // The target of a drive text ("X:"): for a connected network drive
  // "\Device\LanmanRedirector\;X:<logon id>\SERVER\SHARE". False when the
  // drive is not defined.
  virtual bool QueryDosDevice(std::string_view drive, std::string& target) = 0;
  // Bytes per sector and sectors per cluster of the volume behind the drive.
  virtual bool GetDiskFreeSpace(std::string_view drive, std::uint32_t& sectors_per_cluster,
                                std::uint32_t& bytes_per_sector) = 0;
};

// The service works as the logged-on user and is itself only to open the
// driver's control device. Both calls must succeed or end the process: a
// thread left with the wrong identity would touch files with rights that are
// not the user's.
class Impersonation {
 public:
  virtual ~Impersonation() = default;
  virtual void RevertToSelf() = 0;
  virtual void Impersonate() = 0;
};

// No identity switch: the caller already is who it should be (the tools,
// tests).
Impersonation& NoImpersonation();

}  // namespace murk::core
