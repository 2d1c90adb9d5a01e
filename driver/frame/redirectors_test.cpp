/*
 * Drives one Redirectors object through an ordered list of start and stop calls, checking each
 * status and whether filtering is on afterwards. Each step depends on the state left by the
 * previous ones.
 */
#include "driver/frame/redirectors.h"

#include <gtest/gtest.h>

namespace murk::frame {
namespace {

TEST(Redirectors, StartAndStopByDeviceName) {
  Redirectors redirectors;
  EXPECT_FALSE(redirectors.FilteringOn());
  const struct {
    const char* what;
    bool start;
    std::u16string_view name;
    NTSTATUS status;
    bool on_after;
  } steps[] = {
      {"stop before any start", false, u"\\Device\\LanmanRedirector", STATUS_SUCCESS, false},
      {"not rooted", true, u"LanmanRedirector", STATUS_OBJECT_NAME_INVALID, false},
      {"empty", true, u"", STATUS_OBJECT_NAME_INVALID, false},
      {"another device", true, u"\\Device\\Mup", STATUS_OBJECT_NAME_NOT_FOUND, false},
      {"a prefix only", true, u"\\Device\\LanmanRedirecto", STATUS_OBJECT_NAME_NOT_FOUND, false},
      {"the redirector", true, u"\\Device\\LanmanRedirector", STATUS_SUCCESS, true},
      {"stop another device", false, u"\\Device\\Mup", STATUS_INVALID_PARAMETER, true},
      {"stop a cut name", false, u"\\Device\\LanmanRedirecto", STATUS_INVALID_PARAMETER, true},
      {"stop, any case", false, u"\\DEVICE\\lanmanredirector", STATUS_SUCCESS, false},
      {"start, any case", true, u"\\device\\LANMANREDIRECTOR", STATUS_SUCCESS, true},
  };
  // A name must start with a backslash and match the whole device name, with case ignored. A stop
  // naming another device is STATUS_INVALID_PARAMETER. A start with an unknown name is
  // STATUS_OBJECT_NAME_NOT_FOUND, and a failed step leaves the filtering state as it was.
  for (const auto& s : steps) {
    const NTSTATUS status =
        s.start ? redirectors.StartFiltering(s.name) : redirectors.StopFiltering(s.name);
    EXPECT_EQ(status, s.status) << s.what;
    EXPECT_EQ(redirectors.FilteringOn(), s.on_after) << s.what;
  }
  // A name already contained (in any case) is not added twice.
  EXPECT_EQ(redirectors.DeviceNames(), u"\\Device\\LanmanRedirector");
  EXPECT_EQ(redirectors.UserNames(), u"\\Device\\LanmanRedirector");
}

}  // namespace
}  // namespace murk::frame
