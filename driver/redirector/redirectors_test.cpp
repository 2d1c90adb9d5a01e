/*
 * Drives Redirectors through start and stop requests by device name, checking each status and the
 * filtering switch after it, and the name lists that result. A second test compares a redirector
 * attached at construction with one attached only by the first start request that names it.
 */
#include "driver/redirector/redirectors.h"

#include <gtest/gtest.h>

namespace murk::frame {
namespace {

TEST(Redirectors, StartAndStopByDeviceName) {
  Redirectors redirectors;
  EXPECT_FALSE(redirectors.FilteringOn());
  // Each step is one request, and the filtering state it must leave behind. The steps run in order
  // against one object, so each row depends on the rows before it.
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
  // Rejected starts must leave filtering off, and rejected stops must leave it on.
  for (const auto& s : steps) {
    const NTSTATUS status =
        s.start ? redirectors.StartFiltering(s.name) : redirectors.StopFiltering(s.name);
    EXPECT_EQ(status, s.status) << s.what;
    EXPECT_EQ(redirectors.FilteringOn(), s.on_after) << s.what;
  }
  // A name already contained (in any case) is not added twice.
  EXPECT_EQ(redirectors.DeviceNames(), u"\\Device\\LanmanRedirector");
  // The first accepted start added its spelling; the later all-capitals start matched it ignoring
  // case and was skipped.
  EXPECT_EQ(redirectors.UserNames(), u"\\Device\\LanmanRedirector");
}

TEST(Redirectors, AttachedAtStartOrByTheStartRequest) {
  Redirectors at_start(Redirectors::Attach::kAtStart);
  EXPECT_TRUE(at_start.Attached());
  EXPECT_FALSE(at_start.FilteringOn()) << "attached, but filtering stays off";
  EXPECT_EQ(at_start.DeviceNames(), u"\\Device\\LanmanRedirector");
  // No start request has run, so nothing was added to the user list.
  EXPECT_EQ(at_start.UserNames(), u"");
  EXPECT_EQ(at_start.StopFiltering(u"\\Device\\LanmanRedirector"), STATUS_SUCCESS);

  Redirectors on_request(Redirectors::Attach::kOnStartRequest);
  EXPECT_FALSE(on_request.Attached());
  // Both lists stay empty until something attaches.
  EXPECT_EQ(on_request.DeviceNames(), u"");
  // Stop before any start finds nothing attached.
  EXPECT_EQ(on_request.StopFiltering(u"\\Device\\LanmanRedirector"),
            STATUS_INVALID_PARAMETER);
  // A start naming another device attaches nothing.
  EXPECT_EQ(on_request.StartFiltering(u"\\Device\\Mup"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(on_request.Attached());
  // A lower-case name is enough to attach, because IsOurs compares ignoring case.
  EXPECT_EQ(on_request.StartFiltering(u"\\device\\lanmanredirector"), STATUS_SUCCESS);
  EXPECT_TRUE(on_request.Attached());
  EXPECT_TRUE(on_request.FilteringOn());
  EXPECT_EQ(on_request.DeviceNames(), u"\\Device\\LanmanRedirector");
  // The device list holds the canonical name from AttachLocked, while the user list keeps the
  // caller's own spelling.
  EXPECT_EQ(on_request.UserNames(), u"\\device\\lanmanredirector");
  // Stop switches filtering off; the device stays attached.
  EXPECT_EQ(on_request.StopFiltering(u"\\Device\\LanmanRedirector"), STATUS_SUCCESS);
  EXPECT_FALSE(on_request.FilteringOn());
  EXPECT_TRUE(on_request.Attached());
}

}  // namespace
}  // namespace murk::frame
