// Every control code of the control device against a running murkdrv, over
// its real socket: the input checks in their order, what each request does to
// the share table, the one-open rule, and frames that are broken on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/cipher/cipher.h"
#include "platform/control_protocol.h"
#include "platform/device_io.h"
#include "tests/murkdrv_harness.h"

namespace murk::test {
namespace {

using namespace control;
using Bytes = std::vector<std::uint8_t>;

// Upper case, as the daemon stores names: ShareLifecycle adds a lower-case spelling and expects
// this one back from the list. It is 30 characters, which the 385-character cases build on.
const std::u16string kShare = u"\\;X:00000000000003E8\\SRV\\SHARE";
// The one device name that START_FILTERING accepts here; another name under \Device gets
// STATUS_OBJECT_NAME_NOT_FOUND, and a name outside \Device gets STATUS_OBJECT_NAME_INVALID.
const std::u16string kRedirector = u"\\Device\\LanmanRedirector";

// Builds a share record whose Algorithm may also carry a state (SHARE_LOCKED, SHARE_SUSPENDED), as
// SET_SHARE_STATE and deactivation use it. KeyLength keeps the value given even when it exceeds
// Key's size; only the bytes that fit are filled.
ShareRecord Share(std::u16string_view name, std::int32_t algorithm, std::uint32_t key_length = 32,
                  std::uint8_t fill = 0x5A) {
  ShareRecord r;
  r.BytesPerSector = 512;
  r.BytesPerCluster = 4096;
  r.KeyLength = key_length;
  // Key bytes count up from `fill`: a 15-byte key with the default fill is 0x5A, 0x5B, … 0x68.
  for (std::uint32_t i = 0; i < key_length && i < r.Key.size(); ++i) {
    r.Key[i] = static_cast<std::uint8_t>(fill + i);
  }
  r.Algorithm = algorithm;
  r.Name = name;
  // TailIndex is derived from the name, so a record whose Name changes needs it computed again.
  r.TailIndex = ShareTailIndex(name);
  return r;
}

// The same encoded record serves SET_SHARE_STATE, which takes the add layout too.
Bytes Add(std::u16string_view name, std::int32_t algorithm, std::uint32_t key_length = 32) {
  return EncodeShareRecord(Share(name, algorithm, key_length));
}

// Overwrites the NameChars field at byte offset `at` of an encoded record. Deactivate records
// carry 4 bytes before their share record, so callers pass 4 + kNameChars for those.
Bytes WithNameChars(Bytes record, std::uint32_t name_chars,
                    std::size_t at = share_record::kNameChars) {
  WriteU32(record.data() + at, name_chars);
  return record;
}

// resize, so a size beyond the input would pad with zero bytes; the tests only use it to shorten.
Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Each test gets its own daemon, started in SetUp, in its own temporary directory. TearDown
// requires it to be alive and to exit with 0.
class Protocol : public ::testing::Test {
 protected:
  // A peer that just vanished may still hold the device for a moment: the
  // daemon releases it when it notices the close.
  void AwaitDeviceFree() {
    // Up to 1000 tries 2 ms apart, about two seconds of sleeping, before the test fails; any
    // status other than success or STATUS_DEVICE_ALREADY_ATTACHED fails at once.
    for (int i = 0; i < 1000; ++i) {
      // Call opens a connection of its own, so this request is itself an open of the device and is
      // refused while the last peer still holds it.
      const Reply r = Call(IOCTL_QRV_GET_VERSION, {2, 0, 1, 0}, 4);
      ASSERT_TRUE(r.answered);
      if (r.status == STATUS_SUCCESS) return;
      ASSERT_EQ(r.status, STATUS_DEVICE_ALREADY_ATTACHED);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the device stays open";
  }

  void SetUp() override { ASSERT_TRUE(daemon.Start()) << daemon.log(); }
  void TearDown() override {
    // Checked before Stop, so a daemon that died during the test is reported with its log, not
    // just as an exit code of 128 + signal.
    EXPECT_TRUE(daemon.Running()) << "the daemon died:\n" << daemon.log();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.log();  // a clean exit, sanitizers included
  }

  // One request per connection through Exchange; by default no input and no room for output.
  Reply Call(std::uint32_t code, const Bytes& input = {}, std::uint32_t capacity = 0) {
    return Exchange(daemon.socket_path(), code, input, capacity);
  }
  std::vector<ShareListRecord> List() {
    // A 1 MiB capacity leaves room for any table these tests build. The checks are EXPECTs, so a
    // failed list still returns what was decoded, possibly nothing.
    const Reply r = Call(IOCTL_QRV_LIST_SHARES, {}, 1 << 20);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::vector<ShareListRecord> records;
    EXPECT_TRUE(DecodeShareList(r.output, records));
    return records;
  }

  Murkdrv daemon;
};

// Output is compared as a whole, so an empty vector asserts that no output bytes came back at all.
struct CheckCase {
  const char* what;
  std::uint32_t code;
  Bytes input;
  std::uint32_t capacity;
  NTSTATUS status;
  Bytes output;
};

// Run against an empty table, in order; each case on a connection of its own.
TEST_F(Protocol, InputChecksAndResults) {
  // Built before the table because several cases cut or patch it; the share is given the locked
  // state and no key.
  const Bytes deactivate = EncodeDeactivateRecord(false, Share(kShare, cipher::SHARE_LOCKED, 0));
  // A valid AES add with a 32-byte key, the base that the truncated and patched add and set-state
  // cases derive from.
  const Bytes add = Add(kShare, cipher::ALG_AES);
  // The cases share one daemon and one table, in array order. The one case that enters a share
  // (deactivating an unknown share registers it locked) is followed by a reset. The 385-character
  // names are 30 + 1 + 354 characters, and they get STATUS_INSUFFICIENT_RESOURCES rather than
  // STATUS_INVALID_PARAMETER.
  const CheckCase cases[] = {
      {"unknown code", 0x12345678, {1, 2, 3, 4}, 16, STATUS_INVALID_PARAMETER, {}},
      {"function 0", QrvControlCode(0), {}, 16, STATUS_INVALID_PARAMETER, {}},
      {"function 3", QrvControlCode(3), {1, 2, 3, 4}, 16, STATUS_INVALID_PARAMETER, {}},
      {"function 5", QrvControlCode(5), {1, 2, 3, 4}, 16, STATUS_INVALID_PARAMETER, {}},
      {"function 12", QrvControlCode(12), {1, 2, 3, 4}, 16, STATUS_INVALID_PARAMETER, {}},
      {"other device type", 0x94010, {2, 0, 1, 0}, 4, STATUS_INVALID_PARAMETER, {}},

      {"version without input", IOCTL_QRV_GET_VERSION, {}, 4, STATUS_SUCCESS, {0, 0, 0, 0}},
      {"version with input", IOCTL_QRV_GET_VERSION, {2, 0, 1, 0}, 4, STATUS_SUCCESS, {2, 0, 1, 0}},
      {"version, input not read", IOCTL_QRV_GET_VERSION, {0xFF}, 4, STATUS_SUCCESS, {2, 0, 1, 0}},
      {"version, large output",
       IOCTL_QRV_GET_VERSION,
       {2, 0, 1, 0},
       4096,
       STATUS_SUCCESS,
       {2, 0, 1, 0}},
      {"version, output 3", IOCTL_QRV_GET_VERSION, {2, 0, 1, 0}, 3, STATUS_INVALID_PARAMETER, {}},
      {"version, no output", IOCTL_QRV_GET_VERSION, {2, 0, 1, 0}, 0, STATUS_INVALID_PARAMETER, {}},

      {"list, no output", IOCTL_QRV_LIST_SHARES, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"list, output 11", IOCTL_QRV_LIST_SHARES, {}, 11, STATUS_BUFFER_TOO_SMALL, {}},
      {"list, empty table", IOCTL_QRV_LIST_SHARES, {}, 12, STATUS_SUCCESS, Bytes(12, 0)},
      {"list, input ignored", IOCTL_QRV_LIST_SHARES, {1, 2}, 4096, STATUS_SUCCESS, Bytes(12, 0)},
      {"list, capacity beyond any buffer",
       IOCTL_QRV_LIST_SHARES,
       {},
       0xFFFFFFFF,
       STATUS_SUCCESS,
       Bytes(12, 0)},

      {"add, no input", IOCTL_QRV_ADD_SHARE, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"add, 156 bytes", IOCTL_QRV_ADD_SHARE, Cut(add, 156), 0, STATUS_INVALID_PARAMETER, {}},
      {"add, shorter than NameChars says",
       IOCTL_QRV_ADD_SHARE,
       Cut(add, add.size() - 1),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"add, NameChars far beyond the input",
       IOCTL_QRV_ADD_SHARE,
       WithNameChars(add, 0x7FFFFFFF),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"add, empty name",
       IOCTL_QRV_ADD_SHARE,
       WithNameChars(Cut(add, 157), 0),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"add, unknown algorithm",
       IOCTL_QRV_ADD_SHARE,
       Add(kShare, 5),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"add, AES key of 15 bytes",
       IOCTL_QRV_ADD_SHARE,
       Add(kShare, cipher::ALG_AES, 15),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"add, name of 385 characters",
       IOCTL_QRV_ADD_SHARE,
       Add(kShare + u"\\" + std::u16string(384 - kShare.size(), u'N'), cipher::ALG_AES),
       0,
       STATUS_INSUFFICIENT_RESOURCES,
       {}},

      {"set state, no input", IOCTL_QRV_SET_SHARE_STATE, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"set state, 156 bytes",
       IOCTL_QRV_SET_SHARE_STATE,
       Cut(add, 156),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"set state, short record",
       IOCTL_QRV_SET_SHARE_STATE,
       Cut(add, add.size() - 2),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"set state, unknown share",
       IOCTL_QRV_SET_SHARE_STATE,
       Add(kShare, cipher::SHARE_LOCKED),
       0,
       STATUS_OBJECT_NAME_NOT_FOUND,
       {}},
      {"set state, name of 385 characters",
       IOCTL_QRV_SET_SHARE_STATE,
       Add(kShare + u"\\" + std::u16string(384 - kShare.size(), u'N'), -1),
       0,
       STATUS_INSUFFICIENT_RESOURCES,
       {}},

      {"remove, no input", IOCTL_QRV_REMOVE_SHARE, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"remove, unknown share",
       IOCTL_QRV_REMOVE_SHARE,
       Utf16(kShare, false),
       0,
       STATUS_SUCCESS,
       {}},
      {"remove, one byte", IOCTL_QRV_REMOVE_SHARE, {0x5C}, 0, STATUS_SUCCESS, {}},
      {"reset", IOCTL_QRV_RESET_SHARES, {}, 0, STATUS_SUCCESS, {}},
      {"reset, with buffers", IOCTL_QRV_RESET_SHARES, {1}, 8, STATUS_SUCCESS, {}},

      {"deactivate, no input", IOCTL_QRV_DEACTIVATE_SHARE, {}, 1, STATUS_INVALID_PARAMETER, {}},
      {"deactivate, 4 bytes",
       IOCTL_QRV_DEACTIVATE_SHARE,
       {1, 0, 0, 0},
       1,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, no output",
       IOCTL_QRV_DEACTIVATE_SHARE,
       deactivate,
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, too short for its record",
       IOCTL_QRV_DEACTIVATE_SHARE,
       {1, 0, 0, 0, 9},
       1,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, 159 bytes",
       IOCTL_QRV_DEACTIVATE_SHARE,
       Cut(deactivate, 159),
       1,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, shorter than NameChars says",
       IOCTL_QRV_DEACTIVATE_SHARE,
       Cut(deactivate, deactivate.size() - 1),
       1,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, NameChars far beyond",
       IOCTL_QRV_DEACTIVATE_SHARE,
       WithNameChars(deactivate, 0xFFFFFFFF, 4 + share_record::kNameChars),
       1,
       STATUS_INVALID_PARAMETER,
       {}},
      {"deactivate, unknown share: registered locked",
       IOCTL_QRV_DEACTIVATE_SHARE,
       deactivate,
       1,
       STATUS_SUCCESS,
       {0}},
      {"reset again", IOCTL_QRV_RESET_SHARES, {}, 0, STATUS_SUCCESS, {}},

      {"start, no input", IOCTL_QRV_START_FILTERING, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"start, the redirector",
       IOCTL_QRV_START_FILTERING,
       Utf16(kRedirector, true),
       0,
       STATUS_SUCCESS,
       {}},
      {"start, without NUL",
       IOCTL_QRV_START_FILTERING,
       Utf16(kRedirector, false),
       0,
       STATUS_SUCCESS,
       {}},
      {"start, another device",
       IOCTL_QRV_START_FILTERING,
       Utf16(u"\\Device\\Mup", true),
       0,
       STATUS_OBJECT_NAME_NOT_FOUND,
       {}},
      {"start, not a device name",
       IOCTL_QRV_START_FILTERING,
       Utf16(u"LanmanRedirector", true),
       0,
       STATUS_OBJECT_NAME_INVALID,
       {}},
      {"stop, no input", IOCTL_QRV_STOP_FILTERING, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {"stop, the redirector",
       IOCTL_QRV_STOP_FILTERING,
       Utf16(kRedirector, true),
       0,
       STATUS_SUCCESS,
       {}},
      {"stop, without NUL loses its last character",
       IOCTL_QRV_STOP_FILTERING,
       Utf16(kRedirector, false),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
      {"stop, one byte", IOCTL_QRV_STOP_FILTERING, {0x5C}, 0, STATUS_INVALID_PARAMETER, {}},
      {"stop, another device",
       IOCTL_QRV_STOP_FILTERING,
       Utf16(u"\\Device\\Mup", true),
       0,
       STATUS_INVALID_PARAMETER,
       {}},
  };
  // ASSERT on answered ends the run at the first unanswered request, since every later case
  // depends on the table state left before it.
  for (const auto& c : cases) {
    const Reply r = Call(c.code, c.input, c.capacity);
    ASSERT_TRUE(r.answered) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << std::hex << ": 0x" << r.status;
    EXPECT_EQ(r.output, c.output) << c.what;
  }
  // No request in the list may leave an entry behind: rejected adds and set-states change nothing,
  // and the filtering requests leave the table alone.
  EXPECT_TRUE(List().empty());
}

TEST_F(Protocol, ShareLifecycle) {
  // Adding the same share twice leaves one entry.
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(kShare, cipher::ALG_AES)).status, STATUS_SUCCESS);
  // A lower-case spelling names the same share: this add replaces the entry instead of adding one,
  // and the list shows the later algorithm under the upper-case name.
  EXPECT_EQ(
      Call(IOCTL_QRV_ADD_SHARE, Add(u"\\;x:00000000000003e8\\srv\\share", cipher::ALG_BLOWFISH))
          .status,
      STATUS_SUCCESS);
  auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, kShare);  // stored upper case
  EXPECT_EQ(listed[0].Algorithm, cipher::ALG_BLOWFISH);

  // The list's room rule, exactly.
  const std::uint32_t name_length = static_cast<std::uint32_t>(kShare.size() * 2);
  // One entry named kShare: 60 name bytes, so a capacity of 84 is refused and 85 is accepted,
  // though only 84 bytes come back. The daemon wants one byte more than it writes, while an empty
  // table needs exactly its 12 bytes.
  Reply r = Call(IOCTL_QRV_LIST_SHARES, {}, name_length + 24);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(r.output.empty());
  r = Call(IOCTL_QRV_LIST_SHARES, {}, name_length + 25);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output.size(), name_length + 24u);

  // Set state -1, -2, then the algorithm back.
  for (std::int32_t state : {cipher::SHARE_LOCKED, cipher::SHARE_SUSPENDED, cipher::ALG_BLOWFISH}) {
    // The name lies below the share: SET_SHARE_STATE finds the share that contains it and stores
    // the given value as its Algorithm. The last value, ALG_BLOWFISH, restores the algorithm.
    ShareRecord change = Share(kShare + u"\\SOME\\FILE", state, 0);
    EXPECT_EQ(Call(IOCTL_QRV_SET_SHARE_STATE, EncodeShareRecord(change)).status, STATUS_SUCCESS);
    EXPECT_EQ(List().at(0).Algorithm, state);
  }

  // A sub-share takes out the share containing it; the other order keeps both.
  const std::u16string sub = kShare + u"\\SUB";
  // Adding kShare\SUB removes kShare, which contains it. Adding kShare afterwards keeps both, with
  // the newer entry listed first.
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(sub, cipher::ALG_IDEA, 16)).status, STATUS_SUCCESS);
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, sub);
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(kShare, cipher::ALG_STANDARD, 128)).status,
            STATUS_SUCCESS);
  listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, kShare);  // newest first
  EXPECT_EQ(listed[1].Name, sub);

  // Deactivation replaces the share's entry by a locked one (no files are
  // open through this daemon yet). It is an add: like any add it also takes
  // out the share that contains it.
  Bytes deactivate = EncodeDeactivateRecord(false, Share(kShare, cipher::SHARE_LOCKED, 0));
  // Deactivation requires room for one byte of output, and it returns a single 0 byte here.
  r = Call(IOCTL_QRV_DEACTIVATE_SHARE, deactivate, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output, Bytes{0});
  listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, kShare);
  EXPECT_EQ(listed[0].Algorithm, cipher::SHARE_LOCKED);
  EXPECT_EQ(listed[1].Name, sub);
  // This too is an add of a locked entry, for a name below kShare, so kShare's entry goes and only
  // the sub-share stays, locked.
  deactivate = EncodeDeactivateRecord(true, Share(sub, cipher::SHARE_LOCKED, 0));
  r = Call(IOCTL_QRV_DEACTIVATE_SHARE, deactivate, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output, Bytes{0});
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, sub);
  EXPECT_EQ(listed[0].Algorithm, cipher::SHARE_LOCKED);

  // Remove by the name as listed, which means that share even when one that
  // contains it stands before it; a name below a share removes that share.
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(kShare, cipher::ALG_AES)).status, STATUS_SUCCESS);
  // kShare was re-added in front of SUB and contains it, yet removing SUB's exact name takes out
  // SUB and leaves kShare.
  EXPECT_EQ(Call(IOCTL_QRV_REMOVE_SHARE, Utf16(sub, false)).status, STATUS_SUCCESS);
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, kShare);
  // A path below a share, NUL-terminated, removes the share that contains it; with SUB gone that
  // is kShare.
  EXPECT_EQ(Call(IOCTL_QRV_REMOVE_SHARE, Utf16(kShare + u"\\DIR\\X", true)).status, STATUS_SUCCESS);
  EXPECT_TRUE(List().empty());

  // kShare0 … kShare4 sit side by side, and none contains another, so all five stay. ALG_NONE is
  // accepted with no key.
  for (int i = 0; i < 5; ++i) {
    const std::u16string name = kShare + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(name, cipher::ALG_NONE, 0)).status, STATUS_SUCCESS);
  }
  EXPECT_EQ(List().size(), 5u);
  EXPECT_EQ(Call(IOCTL_QRV_RESET_SHARES).status, STATUS_SUCCESS);
  EXPECT_TRUE(List().empty());
}

// platform::DeviceIoControl opens the device for each call and turns the daemon's NTSTATUS into a
// Win32 error for GetLastError.
TEST_F(Protocol, ClientCallsReportWin32Errors) {
  const std::uint8_t ours[4] = {2, 0, 1, 0};
  std::uint8_t version[4] = {};
  // Preset to 99 so the test can tell that the call wrote it; the failure loop does the same and
  // expects 0.
  std::uint32_t returned = 99;
  ASSERT_TRUE(platform::DeviceIoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned));
  EXPECT_EQ(returned, 4u);
  // The four bytes read as two little-endian 16-bit values, 2 then 1, the same bytes that were
  // sent.
  EXPECT_EQ(version[0] | version[1] << 8, 2);
  EXPECT_EQ(version[2] | version[3] << 8, 1);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);

  // These rows pin the mapping: STATUS_INVALID_PARAMETER to ERROR_INVALID_PARAMETER,
  // STATUS_BUFFER_TOO_SMALL to ERROR_INSUFFICIENT_BUFFER, STATUS_OBJECT_NAME_NOT_FOUND to
  // ERROR_FILE_NOT_FOUND, and STATUS_INSUFFICIENT_RESOURCES to ERROR_NOT_ENOUGH_MEMORY.
  const struct {
    const char* what;
    std::uint32_t code;
    Bytes input;
    std::uint32_t capacity;
    std::uint32_t error;
  } failures[] = {
      {"unknown code", QrvControlCode(3), {}, 0, ERROR_INVALID_PARAMETER},
      {"list too small", IOCTL_QRV_LIST_SHARES, {}, 11, ERROR_INSUFFICIENT_BUFFER},
      {"set state of an unknown share", IOCTL_QRV_SET_SHARE_STATE, Add(kShare, -1), 0,
       ERROR_FILE_NOT_FOUND},
      {"name too long", IOCTL_QRV_ADD_SHARE, Add(std::u16string(400, u'N'), 0), 0,
       ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& f : failures) {
    // A zero capacity passes nullptr as the buffer, as a caller with no output would.
    std::vector<std::uint8_t> out(f.capacity);
    returned = 99;
    EXPECT_FALSE(platform::DeviceIoControl(f.code, f.input.empty() ? nullptr : f.input.data(),
                                           static_cast<std::uint32_t>(f.input.size()),
                                           out.empty() ? nullptr : out.data(), f.capacity,
                                           &returned))
        << f.what;
    EXPECT_EQ(platform::GetLastError(), f.error) << f.what;
    EXPECT_EQ(returned, 0u) << f.what;
  }

  // A list that needs more room than given, then enough.
  for (int i = 0; i < 40; ++i) {
    // 100 copies of a letter (i % 26) and then a digit (i / 26) give 40 distinct names of 132
    // characters each; i = 27 gives 100 'B's and then '1'. 40 × 264 name bytes already exceed 4096
    // and stay below 16384.
    const std::u16string name = kShare + u"\\" +
                                std::u16string(100, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
    const Bytes record = Add(name, cipher::ALG_AES);
    ASSERT_TRUE(platform::DeviceIoControl(IOCTL_QRV_ADD_SHARE, record.data(),
                                          static_cast<std::uint32_t>(record.size()), nullptr, 0,
                                          nullptr));
  }
  std::vector<std::uint8_t> list(4096);
  EXPECT_FALSE(
      platform::DeviceIoControl(IOCTL_QRV_LIST_SHARES, nullptr, 0, list.data(), 4096, &returned));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  list.resize(16384);
  ASSERT_TRUE(
      platform::DeviceIoControl(IOCTL_QRV_LIST_SHARES, nullptr, 0, list.data(), 16384, &returned));
  std::vector<ShareListRecord> records;
  // Only the `returned` bytes are decoded, not the whole 16384-byte buffer.
  ASSERT_TRUE(DecodeShareList({list.data(), returned}, records));
  EXPECT_EQ(records.size(), 40u);

  // Without a daemon the device cannot be opened.
  ASSERT_EQ(daemon.Stop(), 0);
  EXPECT_FALSE(platform::DeviceIoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(daemon.Start()) << daemon.log();
}

// ControlDeviceHandle keeps one connection for several requests, and the daemon serves a single
// open at a time.
TEST_F(Protocol, OneOpenAtATime) {
  platform::ControlDeviceHandle first;
  ASSERT_TRUE(first.Open(daemon.socket_path()));
  const std::uint8_t ours[4] = {2, 0, 1, 0};
  std::uint8_t version[4];
  std::uint32_t returned = 0;
  // Several requests on the one handle.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.IoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned));
  }

  // A second connection is answered STATUS_DEVICE_ALREADY_ATTACHED and closed.
  RawConnection second(daemon.socket_path());
  ASSERT_TRUE(second.connected());
  // Its result is not checked here; ReadReply below shows whether the request got through.
  second.SendRequest(IOCTL_QRV_GET_VERSION, ours, 4);
  NTSTATUS status = 0;
  Bytes output;
  ASSERT_TRUE(second.ReadReply(status, output));
  EXPECT_EQ(status, STATUS_DEVICE_ALREADY_ATTACHED);
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(second.ClosedByPeer());

  // The client call reports the same refusal as ERROR_DEVICE_ALREADY_ATTACHED.
  EXPECT_FALSE(platform::DeviceIoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned));
  EXPECT_EQ(platform::GetLastError(), ERROR_DEVICE_ALREADY_ATTACHED);

  // The first handle is unaffected; once it is closed the next open succeeds
  // at once, every time.
  ASSERT_TRUE(first.IoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned));
  first.Close();
  // No AwaitDeviceFree is needed: each call closes only after the daemon has let go of the handle,
  // so 200 back-to-back opens must all succeed.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(platform::DeviceIoControl(IOCTL_QRV_GET_VERSION, ours, 4, version, 4, &returned))
        << i << ": error " << platform::GetLastError();
  }
}

TEST_F(Protocol, BrokenFramesEndOnlyTheirConnection) {
  ASSERT_EQ(Call(IOCTL_QRV_ADD_SHARE, Add(kShare, cipher::ALG_AES)).status, STATUS_SUCCESS);
  // A complete add frame for another share. Its header is 12 bytes, which the cuts below measure
  // from; none of these frames may reach the table.
  const Bytes add_other = RequestFrame(IOCTL_QRV_ADD_SHARE, Add(u"\\;X:0\\SRV\\OTHER", 4), 0);

  {  // a header cut short, then the peer goes
    RawConnection c(daemon.socket_path());
    // Seven bytes, fewer than a header. The destructor closes without waiting, hence
    // AwaitDeviceFree afterwards.
    ASSERT_TRUE(c.Send(Cut(add_other, 7)));
  }
  AwaitDeviceFree();
  {  // a request cut short in its record (and its key)
    RawConnection c(daemon.socket_path());
    // The 12-byte header plus 60 bytes of the record.
    ASSERT_TRUE(c.Send(Cut(add_other, 12 + 60)));
  }
  AwaitDeviceFree();
  {  // the header, then a half-close mid-frame: no reply, the connection ends
    RawConnection c(daemon.socket_path());
    ASSERT_TRUE(c.Send(Cut(add_other, 12)));
    // CloseAndWait already waits for the daemon to release the device, so no AwaitDeviceFree
    // follows.
    c.CloseAndWait();
  }
  {  // an input length beyond the bound: closed, unanswered
    RawConnection c(daemon.socket_path());
    Bytes header = RequestFrame(IOCTL_QRV_LIST_SHARES, {}, 4096);
    // The input length at offset 4 of the header is set to 1 MiB + 1, one byte past the bound.
    WriteU32(header.data() + 4, (1u << 20) + 1);
    ASSERT_TRUE(c.Send(header));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  AwaitDeviceFree();
  {  // the bound itself is served
    RawConnection c(daemon.socket_path());
    // Exactly 1 MiB of input is read in full and answered; the unknown function 3 makes the answer
    // STATUS_INVALID_PARAMETER.
    ASSERT_TRUE(c.SendRequest(QrvControlCode(3), Bytes(1u << 20, 0x41), 0));
    NTSTATUS status = 0;
    Bytes output;
    ASSERT_TRUE(c.ReadReply(status, output));
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    c.CloseAndWait();
  }
  {  // a good request, then garbage: the reply, then the end
    RawConnection c(daemon.socket_path());
    Bytes bytes = RequestFrame(IOCTL_QRV_GET_VERSION, Bytes{2, 0, 1, 0}, 4);
    // A second header whose length field, at offset 4, is 0xFFFFFFFF, far past the bound: the
    // first request is still answered before the connection ends.
    const Bytes garbage = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    ASSERT_TRUE(c.Send(bytes));
    NTSTATUS status = 0;
    Bytes output;
    ASSERT_TRUE(c.ReadReply(status, output));
    EXPECT_EQ(output, (Bytes{2, 0, 1, 0}));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  AwaitDeviceFree();
  {  // a peer that sends and goes without reading its reply
    RawConnection c(daemon.socket_path());
    // The destructor closes with a 1 MiB-capacity reply still owed.
    ASSERT_TRUE(c.SendRequest(IOCTL_QRV_LIST_SHARES, {}, 1 << 20));
  }

  // The daemon and the table are unharmed; the device is free again.
  AwaitDeviceFree();
  // Only kShare: no broken add_other frame added its share.
  const auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, kShare);
}

struct TableSizeCase {
  const char* what;
  DaemonOptions options;
  int admitted;
};

// Each case starts a daemon of its own; MaxShares doubles, so 2 admits 4 shares and 3 admits 6. An
// unreadable value keeps the 250 default.
TEST(ProtocolMaxShares, TableFull) {
  const TableSizeCase cases[] = {
      {"default", {}, 250},
      {"environment, doubled", WithEnv({{"MURKDRV_MAXSHARES", "2"}}), 4},
      {"command line, doubled", WithArgs({"--MaxShares=3"}), 6},
      {"unreadable value keeps the default", WithEnv({{"MURKDRV_MAXSHARES", "lots"}}), 250},
  };
  for (const auto& c : cases) {
    Murkdrv daemon(c.options);
    ASSERT_TRUE(daemon.Start()) << c.what << "\n" << daemon.log();
    for (int i = 0; i < c.admitted; ++i) {
      // One character from 0x4E00 upward, a different one for each i, so no name contains another
      // and every add is a new entry.
      const std::u16string name =
          kShare + u"\\" + std::u16string(1, static_cast<char16_t>(0x4E00 + i));
      ASSERT_EQ(
          Exchange(daemon.socket_path(), IOCTL_QRV_ADD_SHARE, Add(name, cipher::ALG_AES), 0).status,
          STATUS_SUCCESS)
          << c.what << " " << i;
    }
    // Also below kShare and containing no listed name, so it can only be refused for room.
    const Bytes one_more = Add(kShare + u"\\LAST", cipher::ALG_AES);
    EXPECT_EQ(Exchange(daemon.socket_path(), IOCTL_QRV_ADD_SHARE, one_more, 0).status,
              STATUS_INSUFFICIENT_RESOURCES)
        << c.what;
    const Reply list = Exchange(daemon.socket_path(), IOCTL_QRV_LIST_SHARES, {}, 1 << 20);
    std::vector<ShareListRecord> records;
    ASSERT_TRUE(DecodeShareList(list.output, records));
    // The refused add left the table at exactly the admitted count.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(c.admitted)) << c.what;
    EXPECT_EQ(daemon.Stop(), 0) << c.what;
  }
}

}  // namespace
}  // namespace murk::test
