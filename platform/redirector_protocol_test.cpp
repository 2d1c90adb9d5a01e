/*
 * Checks the redirector protocol's framing and names: requests round-trip and are held back until
 * the whole frame has arrived, malformed headers are refused, reply payloads round-trip and refuse
 * truncation, trailing bytes and bad fields, and the drive, remote-name and UTF-8 checks accept
 * and refuse at their boundaries.
 */
#include "platform/redirector_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murk::platform::redirector {
namespace {

// Fails the current test, without stopping it, if encoding refuses the request.
std::vector<std::uint8_t> Encoded(const Request& r) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(EncodeRequest(r, out));
  return out;
}

TEST(RedirectorProtocol, RequestRoundTripsAndWaitsForTheWholeFrame) {
  Request r;
  r.code = kConnect;
  r.session = 0x3E8;
  r.letter = 'X';
  r.flags = kConnectPersistent;
  r.remote = "\\\\FILES\\PROJECTS";
  const auto bytes = Encoded(r);
  // 8 header bytes, 12 fixed bytes and a 16-byte name: 36.
  ASSERT_EQ(bytes.size(), kHeaderSize + kRequestFixedSize + r.remote.size());
  // Little-endian code and length, then the session.
  EXPECT_EQ(bytes[0], 1);
  // 12 + 16 = 28, which fits in the low byte.
  EXPECT_EQ(bytes[4], kRequestFixedSize + r.remote.size());
  EXPECT_EQ(bytes[8], 0xE8);
  EXPECT_EQ(bytes[9], 0x03);

  // Every prefix short of the whole frame, from empty to 35 bytes, must ask for more and leave
  // consumed at 0 rather than the 99 it starts at.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    Request out;
    std::size_t consumed = 99;
    EXPECT_EQ(DecodeRequest({bytes.data(), cut}, out, consumed), Decoded::kNeedMore) << cut;
    EXPECT_EQ(consumed, 0u);
  }
  // Two requests back to back: the first alone is taken.
  auto two = bytes;
  two.insert(two.end(), bytes.begin(), bytes.end());
  Request out;
  std::size_t consumed = 0;
  ASSERT_EQ(DecodeRequest(two, out, consumed), Decoded::kRequest);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(out.code, r.code);
  EXPECT_EQ(out.session, r.session);
  EXPECT_EQ(out.letter, 'X');
  EXPECT_EQ(out.flags, kConnectPersistent);
  EXPECT_EQ(out.remote, r.remote);
}

TEST(RedirectorProtocol, MalformedFramesAreRecognisedFromTheHeader) {
  Request r;
  r.code = kList;
  auto bytes = Encoded(r);
  Request out;
  std::size_t consumed = 0;
  ASSERT_EQ(DecodeRequest(bytes, out, consumed), Decoded::kRequest);
  // An unset session is sent as all ones and comes back as kCallerSession.
  EXPECT_EQ(out.session, kCallerSession);

  auto shorter = bytes;
  shorter[4] = kRequestFixedSize - 1;  // cannot hold the fixed fields
  EXPECT_EQ(DecodeRequest(shorter, out, consumed), Decoded::kMalformed);

  auto huge = bytes;
  // A length of 0x7FFFFFFF, offered with only the 8 header bytes.
  huge[4] = 0xFF;
  huge[5] = 0xFF;
  huge[6] = 0xFF;
  huge[7] = 0x7F;  // never waited for: the buffer could never hold it
  EXPECT_EQ(DecodeRequest({huge.data(), kHeaderSize}, out, consumed), Decoded::kMalformed);

  auto disagreeing = bytes;
  disagreeing[kHeaderSize + 10] = 3;  // a remote name the length does not cover
  EXPECT_EQ(DecodeRequest(disagreeing, out, consumed), Decoded::kMalformed);

  Request too_long;
  // One byte over kMaxRemoteBytes is refused; one fewer is accepted and makes the largest frame, 8
  // + 12 + 1024 = 1044 bytes.
  too_long.remote.assign(kMaxRemoteBytes + 1, 'a');
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(EncodeRequest(too_long, none));
  too_long.remote.pop_back();
  EXPECT_TRUE(EncodeRequest(too_long, none));
  EXPECT_EQ(none.size(), kMaxRequestSize);
  EXPECT_EQ(DecodeRequest(none, out, consumed), Decoded::kRequest);
}

TEST(RedirectorProtocol, RepliesRoundTrip) {
  DriveList list;
  list.session = 0x123456789ull;
  list.drives.push_back({'F', DriveStatus::kOk, false, "\\\\A\\B"});
  list.drives.push_back({'X', DriveStatus::kUnavailable, true, "\\\\SERVER\\SHARE"});
  std::vector<std::uint8_t> bytes;
  EncodeDriveList(list, bytes);
  DriveList back;
  ASSERT_TRUE(DecodeDriveList(bytes, back));
  EXPECT_EQ(back.session, list.session);
  ASSERT_EQ(back.drives.size(), 2u);
  EXPECT_EQ(back.drives[1].letter, 'X');
  EXPECT_EQ(back.drives[1].status, DriveStatus::kUnavailable);
  EXPECT_TRUE(back.drives[1].remembered);
  EXPECT_EQ(back.drives[1].remote, "\\\\SERVER\\SHARE");
  // Every shorter prefix fails, including the 12-byte one, whose count of 2 has nothing after it.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(DecodeDriveList({bytes.data(), cut}, back)) << cut;
  }
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(DecodeDriveList(trailing, back));
  auto bad_status = bytes;
  // Offset 13 is the first entry's status byte, after 8 bytes of session and 4 of count; 3 is
  // above kUnavailable.
  bad_status[12 + 1] = 3;
  EXPECT_FALSE(DecodeDriveList(bad_status, back));
  auto lying_count = bytes;
  // The count bytes 8..11 go from 02 00 00 00 to FF 00 00 FF, i.e. 0xFF0000FF entries, while only
  // 31 bytes of entries follow, room for at most 5.
  lying_count[8] = 0xFF;
  lying_count[11] = 0xFF;
  EXPECT_FALSE(DecodeDriveList(lying_count, back));

  DriveInfo info{0x3E8, 'X', DriveState::kConnected, "\\\\S\\T", "/media/murkvale/alice/X"};
  bytes.clear();
  EncodeDriveInfo(info, bytes);
  DriveInfo info_back;
  ASSERT_TRUE(DecodeDriveInfo(bytes, info_back));
  EXPECT_EQ(info_back.session, 0x3E8u);
  EXPECT_EQ(info_back.state, DriveState::kConnected);
  EXPECT_EQ(info_back.remote, info.remote);
  EXPECT_EQ(info_back.mount_point, info.mount_point);
  // Dropping the last byte leaves the mount point one byte short of its count.
  bytes.pop_back();
  EXPECT_FALSE(DecodeDriveInfo(bytes, info_back));

  bytes.clear();
  // Values past 32 bits show that both halves of each u64 survive.
  EncodeDiskSpace({1ull << 40, 3ull << 40}, bytes);
  DiskSpace space;
  ASSERT_TRUE(DecodeDiskSpace(bytes, space));
  EXPECT_EQ(space.free_bytes, 1ull << 40);
  EXPECT_EQ(space.total_bytes, 3ull << 40);
}

TEST(RedirectorNames, LogonIdText) {
  // 1000 is 0x3E8, padded to 16 digits.
  EXPECT_EQ(LogonIdText(1000), "00000000000003E8");
  EXPECT_EQ(LogonIdText(0), "0000000000000000");
  EXPECT_EQ(LogonIdText(0xABCDEF0112345678ull), "ABCDEF0112345678");
}

TEST(RedirectorNames, DriveText) {
  char letter = 0;
  EXPECT_TRUE(ParseDriveText("X:", letter));
  EXPECT_EQ(letter, 'X');
  EXPECT_TRUE(ParseDriveText("f:", letter));
  EXPECT_EQ(letter, 'F');
  // "\xC3\x84:" is three bytes, so the size check refuses it before any letter test.
  for (const char* bad : {"", "X", "X:\\", "XY", "1:", ":X", "X::", "\xC3\x84:"}) {
    EXPECT_FALSE(ParseDriveText(bad, letter)) << bad;
  }
}

TEST(RedirectorNames, RemoteNames) {
  for (const char* good : {"\\\\SERVER\\SHARE", "\\\\s\\t", "\\\\files.example\\Team Data$",
                           "\\\\\xC3\xA9t\xC3\xA9\\donn\xC3\xA9" "es"}) {
    EXPECT_TRUE(IsRemoteName(good)) << good;
  }
  // 4 + 252 = 256 bytes, one over the limit; its first 255 bytes are accepted at the end.
  const std::string long_name = "\\\\S\\" + std::string(252, 'a');
  EXPECT_EQ(long_name.size(), 256u);
  // The 14-byte name keeps its embedded NUL, which IsNamePart refuses as a control byte; the share
  // of one 0xFF byte fails the UTF-8 check.
  for (const std::string& bad :
       {std::string(""), std::string("\\\\SERVER"), std::string("\\\\SERVER\\"),
        std::string("\\\\\\SHARE"), std::string("\\SERVER\\SHARE"),
        std::string("\\\\SERVER\\SHARE\\DIR"), std::string("\\\\SERVER\\SHARE\\"),
        std::string("//SERVER/SHARE"), std::string("\\\\SER/VER\\SHARE"),
        std::string("\\\\SERVER\\SH:ARE"), std::string("\\\\SERVER\\SH\nARE"),
        std::string("\\\\SERVER\\SH\0RE", 14), std::string("\\\\SERVER\\\xFF"), long_name}) {
    EXPECT_FALSE(IsRemoteName(bad)) << bad;
  }
  EXPECT_TRUE(IsRemoteName(long_name.substr(0, 255)));
}

TEST(RedirectorNames, Utf8AndUtf16) {
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16("\\;X:\xC3\xA9\xF0\x9F\x98\x80", wide));
  EXPECT_EQ(wide, u"\\;X:\u00E9\U0001F600");
  std::string narrow;
  ASSERT_TRUE(Utf16ToUtf8(wide, narrow));
  EXPECT_EQ(narrow, "\\;X:\xC3\xA9\xF0\x9F\x98\x80");
  // A lone surrogate of either kind is not valid UTF-16 and is refused.
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t{0xD800}), narrow));
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t{0xDC00}), narrow));
  // Each is invalid UTF-8, and the converter must refuse whatever IsUtf8 refuses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << bad;
    EXPECT_FALSE(Utf8ToUtf16(bad, wide));
  }
}

}  // namespace
}  // namespace murk::platform::redirector
