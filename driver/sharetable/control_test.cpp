// The request handling behind the control device, driven directly: what
// reaches the filter switch and the table from each request's bytes. The
// input checks themselves are exercised over the daemon's socket.
#include "driver/sharetable/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/sharetable/open_files.h"
#include "platform/control_protocol.h"

namespace murk::sharetable {
namespace {

using namespace control;

// Records every name handed to the filter switch and always succeeds, so each test sees exactly
// which name the dispatcher derived from the request bytes.
class RecordingFilters final : public FilterControl {
 public:
  NTSTATUS StartFiltering(std::u16string_view name) override {
    started.emplace_back(name);
    return STATUS_SUCCESS;
  }
  NTSTATUS StopFiltering(std::u16string_view name) override {
    stopped.emplace_back(name);
    return STATUS_SUCCESS;
  }
  std::vector<std::u16string> started;
  std::vector<std::u16string> stopped;
};

// Encodes text as little-endian UTF-16, low byte first, with two zero bytes appended when with_nul
// is set. For example, u"A" gives {0x41, 0x00}, and with the NUL it gives {0x41, 0x00, 0x00,
// 0x00}.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text, bool with_nul) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// Written in upper case, the form the table stores, so listed names can be compared with it
// directly.
const std::u16string kShare = u"\\;X:00000000000003E8\\SRV\\SHARE";

// Builds a record with 512-byte sectors and 4096-byte clusters, named kShare, with its tail index
// taken from ShareTailIndex. Key bytes count up from fill, capped at the key array's size. With
// fill 0x20, the first three key bytes are 0x20, 0x21 and 0x22.
ShareRecord Record(std::int32_t algorithm, std::uint32_t key_length, std::uint8_t fill) {
  ShareRecord r;
  r.BytesPerSector = 512;
  r.BytesPerCluster = 4096;
  r.KeyLength = key_length;
  for (std::uint32_t i = 0; i < key_length && i < r.Key.size(); ++i) {
    r.Key[i] = static_cast<std::uint8_t>(fill + i);
  }
  r.Algorithm = algorithm;
  r.Name = kShare;
  r.TailIndex = ShareTailIndex(kShare);
  return r;
}

// Each test starts from an empty table and an empty open-file table, wired into one dispatcher.
// The output vector is shared by every Call in the test.
class Dispatcher : public ::testing::Test {
 protected:
  NTSTATUS Call(std::uint32_t code, const std::vector<std::uint8_t>& input,
                std::uint32_t capacity = 0) {
    const NTSTATUS status = dispatcher.DeviceControl(code, input, capacity, output);
    // Checks the promise that no reply exceeds its capacity. With the default capacity of 0, any
    // reply bytes at all fail the test.
    EXPECT_LE(output.size(), capacity);
    return status;
  }

  ShareTable table;
  RecordingFilters filters;
  OpenFileTable open_files;
  ControlDispatcher dispatcher{table, filters, open_files};
  std::vector<std::uint8_t> output;
};

// Start and stop derive the name differently. Start stops at the first NUL or at the last whole
// unit. Stop also drops the final unit when no NUL is found, so "A" without a NUL reaches stop as
// an empty name. A trailing odd byte is ignored by both.
TEST_F(Dispatcher, NamesReachTheFilterSwitchAsTheDriverTerminatesThem) {
  const std::u16string device = u"\\Device\\LanmanRedirector";
  // The stray byte sits after the terminator and so never becomes part of the name.
  std::vector<std::uint8_t> odd = Utf16Bytes(device, true);
  odd.push_back(0x41);
  // Bytes after the embedded NUL ("\Tail") must not reach either call.
  std::vector<std::uint8_t> embedded = Utf16Bytes(u"\\Device", true);
  const auto rest = Utf16Bytes(u"\\Tail", false);
  embedded.insert(embedded.end(), rest.begin(), rest.end());
  const struct {
    const char* what;
    std::vector<std::uint8_t> input;
    std::u16string start_name;
    std::u16string stop_name;
  } cases[] = {
      {"with NUL", Utf16Bytes(device, true), device, device},
      {"without NUL: stop loses the last character", Utf16Bytes(device, false), device,
       device.substr(0, device.size() - 1)},
      {"odd length", odd, device, device},
      {"one byte", {0x41}, u"", u""},
      {"one unit", Utf16Bytes(u"A", false), u"A", u""},
      {"embedded NUL", embedded, u"\\Device", u"\\Device"},
  };
  // The recordings are cleared so each case is checked against exactly one start and one stop.
  for (const auto& c : cases) {
    filters.started.clear();
    filters.stopped.clear();
    EXPECT_EQ(Call(IOCTL_QRV_START_FILTERING, c.input), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(Call(IOCTL_QRV_STOP_FILTERING, c.input), STATUS_SUCCESS) << c.what;
    ASSERT_EQ(filters.started.size(), 1u);
    ASSERT_EQ(filters.stopped.size(), 1u);
    EXPECT_EQ(filters.started[0], c.start_name) << c.what;
    EXPECT_EQ(filters.stopped[0], c.stop_name) << c.what;
  }
}

// With the standard transform, the key context's standard area must equal the record's whole key
// area byte for byte, even though KeyLength is given.
TEST_F(Dispatcher, AddCopiesTheWholeKeyAreaForTheStandardTransform) {
  ShareRecord r = Record(cipher::ALG_STANDARD, 128, 0x20);
  std::vector<std::uint8_t> input = EncodeShareRecord(r);
  ASSERT_EQ(Call(IOCTL_QRV_ADD_SHARE, input), STATUS_SUCCESS);
  const cipher::KeyContext* key = nullptr;
  ShareGeometry geometry;
  // A path below the share root matches by the prefix rule. Passing `key` takes a reference on the
  // entry.
  ASSERT_TRUE(table.ShareLookup(kShare + u"\\F", &key, nullptr, &geometry));
  EXPECT_EQ(
      0, std::memcmp(key->standard, input.data() + share_record::kKeyArea, cipher::kKeyAreaSize));
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.BytesPerCluster, 4096u);
  // Drops the reference the lookup took, so the entry can be freed when the table goes.
  table.Release(key);
}

// The record's own fields bound how far it is read. Trailing bytes are ignored, and a NameChars
// reaching past the input is refused.
TEST_F(Dispatcher, RecordIsReadWithinItsOwnSize) {
  const std::vector<std::uint8_t> exact = EncodeShareRecord(Record(cipher::ALG_AES, 32, 1));

  // Bytes beyond the record's size are never part of it.
  std::vector<std::uint8_t> longer = exact;
  // 64 bytes past the record's end are accepted and leave exactly one share.
  longer.insert(longer.end(), 64, 0x41);
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, longer), STATUS_SUCCESS);
  EXPECT_EQ(table.Count(), 1u);

  // A NameChars claiming more than was sent.
  std::vector<std::uint8_t> claims_more = exact;
  // One unit more than the input holds is already refused.
  WriteU32(claims_more.data() + share_record::kNameChars,
           ReadU32(exact.data() + share_record::kNameChars) + 1);
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, claims_more), STATUS_INVALID_PARAMETER);
  // A NameChars of 0xFFFFFFFF must be refused without its byte size wrapping around. SetState's
  // parser refuses it too.
  WriteU32(claims_more.data() + share_record::kNameChars, 0xFFFFFFFF);
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, claims_more), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(IOCTL_QRV_SET_SHARE_STATE, claims_more), STATUS_INVALID_PARAMETER);

  // A name that ends before NameChars: the rest of the units are not part of it.
  table.Reset();
  // The stored name ends at the first NUL within NameChars. The "\JUNK" after it never reaches the
  // table.
  ShareRecord padded = Record(cipher::ALG_AES, 32, 1);
  padded.Name = kShare + std::u16string(1, u'\0') + u"\\JUNK";
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, EncodeShareRecord(padded)), STATUS_SUCCESS);
  std::vector<ShareListRecord> listed;
  // 4096 bytes is ample room for the single listed name.
  ASSERT_EQ(Call(IOCTL_QRV_LIST_SHARES, {}, 4096), STATUS_SUCCESS);
  ASSERT_TRUE(DecodeShareList(output, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, kShare);

  // A name without any NUL within NameChars is taken as NameChars units.
  table.Reset();
  std::vector<std::uint8_t> unterminated = exact;
  // This is the low byte of the unit just after the name. The expected listing of kShare + "X"
  // shows that NameChars counts that unit as well.
  const std::size_t nul = share_record::kName + 2 * kShare.size();
  unterminated[nul] = 'X';
  EXPECT_EQ(Call(IOCTL_QRV_ADD_SHARE, unterminated), STATUS_SUCCESS);
  ASSERT_EQ(Call(IOCTL_QRV_LIST_SHARES, {}, 4096), STATUS_SUCCESS);
  ASSERT_TRUE(DecodeShareList(output, listed));
  EXPECT_EQ(listed.at(0).Name, kShare + u"X");
}

// Only Algorithm and Name matter here. A sector size of 1 and a tail index past the name's end,
// which Add would refuse, are ignored.
TEST_F(Dispatcher, SetStateUsesOnlyAlgorithmAndName) {
  ASSERT_EQ(Call(IOCTL_QRV_ADD_SHARE, EncodeShareRecord(Record(cipher::ALG_IDEA, 16, 1))),
            STATUS_SUCCESS);
  ShareRecord change = Record(cipher::SHARE_SUSPENDED, 0, 0);
  change.BytesPerSector = 1;
  change.TailIndex = 9999;
  ASSERT_EQ(Call(IOCTL_QRV_SET_SHARE_STATE, EncodeShareRecord(change)), STATUS_SUCCESS);
  std::int32_t algorithm = 0;
  // A suspended share fails the lookup but still reports its algorithm.
  EXPECT_FALSE(table.ShareLookup(kShare, nullptr, &algorithm, nullptr));
  EXPECT_EQ(algorithm, cipher::SHARE_SUSPENDED);
  // Returning to IDEA is allowed because the entry's key was built for IDEA. The geometry checked
  // below is still the added one.
  change.Algorithm = cipher::ALG_IDEA;
  ASSERT_EQ(Call(IOCTL_QRV_SET_SHARE_STATE, EncodeShareRecord(change)), STATUS_SUCCESS);
  ShareGeometry geometry;
  EXPECT_TRUE(table.ShareLookup(kShare, nullptr, nullptr, &geometry));
  EXPECT_EQ(geometry.BytesPerSector, 512u);
}

// An unforced deactivation reports busy through one output byte (1 busy, 0 done) and then leaves
// the share as it was. A forced one replaces the entry with a locked entry that has no key.
TEST_F(Dispatcher, DeactivateAnswersBusyWhileAFileIsOpen) {
  ASSERT_EQ(Call(IOCTL_QRV_ADD_SHARE, EncodeShareRecord(Record(cipher::ALG_AES, 32, 1))),
            STATUS_SUCCESS);
  ASSERT_EQ(open_files.Opened(kShare + u"\\REPORT.DOC"), STATUS_SUCCESS);
  const ShareRecord locked = Record(cipher::SHARE_LOCKED, 0, 0);

  // A capacity of 1 is enough for the single busy byte.
  ASSERT_EQ(Call(IOCTL_QRV_DEACTIVATE_SHARE, EncodeDeactivateRecord(false, locked), 1),
            STATUS_SUCCESS);
  EXPECT_EQ(output, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(table.ShareLookup(kShare, nullptr, nullptr, nullptr));

  // Only the first byte of Force is tested, and only 1 forces.
  std::vector<std::uint8_t> not_forced = EncodeDeactivateRecord(false, locked);
  // Byte 0 is set to 2 and byte 1 to 1. Neither counts as forcing, so the share still answers
  // busy.
  not_forced[0] = 2;
  not_forced[1] = 1;
  ASSERT_EQ(Call(IOCTL_QRV_DEACTIVATE_SHARE, not_forced, 1), STATUS_SUCCESS);
  EXPECT_EQ(output, std::vector<std::uint8_t>{1});

  // Even with a capacity of 8, the reply is a single byte.
  ASSERT_EQ(Call(IOCTL_QRV_DEACTIVATE_SHARE, EncodeDeactivateRecord(true, locked), 8),
            STATUS_SUCCESS);
  EXPECT_EQ(output, std::vector<std::uint8_t>{0});
  std::int32_t algorithm = 0;
  EXPECT_FALSE(table.ShareLookup(kShare, nullptr, &algorithm, nullptr));
  EXPECT_EQ(algorithm, cipher::SHARE_LOCKED);
  // The deactivated entry has no key: it cannot be given its algorithm back.
  ShareRecord revive = Record(cipher::ALG_AES, 0, 0);
  EXPECT_EQ(Call(IOCTL_QRV_SET_SHARE_STATE, EncodeShareRecord(revive)), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(table.ShareLookup(kShare, nullptr, &algorithm, nullptr));
  EXPECT_EQ(algorithm, cipher::SHARE_LOCKED);

  // Once the only open file is closed, a fresh add can be deactivated without force, and the reply
  // is 0.
  open_files.Closed(kShare + u"\\REPORT.DOC");
  ASSERT_EQ(Call(IOCTL_QRV_ADD_SHARE, EncodeShareRecord(Record(cipher::ALG_AES, 32, 1))),
            STATUS_SUCCESS);
  ASSERT_EQ(Call(IOCTL_QRV_DEACTIVATE_SHARE, EncodeDeactivateRecord(false, locked), 1),
            STATUS_SUCCESS);
  EXPECT_EQ(output, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(table.ShareLookup(kShare, nullptr, nullptr, nullptr));
}

TEST_F(Dispatcher, FailedDeactivationReportsNoOutput) {
  ShareRecord bad = Record(9, 0, 0);  // not an algorithm: the add refuses it
  // Forced, the request goes straight to the add, whose refusal becomes the status. The busy byte
  // is then not written.
  EXPECT_EQ(Call(IOCTL_QRV_DEACTIVATE_SHARE, EncodeDeactivateRecord(true, bad), 1),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace murk::sharetable
