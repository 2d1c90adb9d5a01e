/*
 * Encodes and decodes the redirector's socket frames: requests carrying a session, a drive letter,
 * flags and a remote name, and replies carrying a drive list, one drive's details or disk space,
 * all as little-endian integers and u16-counted strings. Writers append with Put16, Put32, Put64
 * and PutString; readers go through Get or through Reader, which refuses any read past the end, so
 * a truncated input fails instead of being overrun. Decoders also refuse trailing bytes and enum
 * bytes out of range. The name checks at the end validate drive text and "\\SERVER\SHARE" names.
 */
#include "platform/redirector_protocol.h"

#include <cstdio>

namespace murk::platform::redirector {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Strings in replies are the daemon's own and short; one longer than a u16
// can count is cut rather than sent with a wrong length.
void PutString(std::vector<std::uint8_t>& out, std::string_view s) {
  const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  Put16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Little-endian: the highest-addressed byte is shifted in first, so the bytes E8 03 give 0x03E8.
std::uint64_t Get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads fields front to back; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool U8(std::uint8_t& v) { return Take(1, v); }
  bool U16(std::uint16_t& v) { return Take(2, v); }
  bool U32(std::uint32_t& v) { return Take(4, v); }
  bool U64(std::uint64_t& v) { return Take(8, v); }
  bool String(std::string& s) {
    std::uint16_t n;
    // A string is a u16 byte count followed by that many bytes, with no terminator; a count larger
    // than what is left fails.
    if (!U16(n) || in_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == in_.size(); }
  std::size_t Left() const { return in_.size() - pos_; }

 private:
  template <typename T>
  bool Take(int bytes, T& v) {
    // The subtraction cannot wrap, because pos_ only advances after this check and so never passes
    // the end of the span.
    if (in_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    v = static_cast<T>(Get(in_.data() + pos_, bytes));
    pos_ += static_cast<std::size_t>(bytes);
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

Decoded DecodeRequest(std::span<const std::uint8_t> input, Request& out, std::size_t& consumed) {
  // consumed stays 0 on kNeedMore and kMalformed, so only a whole request advances the caller's
  // buffer.
  consumed = 0;
  if (input.size() < kHeaderSize) return Decoded::kNeedMore;
  const std::uint64_t length = Get(input.data() + 4, 4);
  // The length is bounded from the header alone, so a frame that claims 0x7FFFFFFF bytes is
  // refused at once instead of being waited for.
  if (length < kRequestFixedSize || length > kRequestFixedSize + kMaxRemoteBytes) {
    return Decoded::kMalformed;
  }
  // The check above guarantees at least 8 bytes, so the subtraction is exact; a 28-byte payload
  // needs 36 bytes in all.
  if (input.size() - kHeaderSize < length) return Decoded::kNeedMore;
  const std::uint8_t* p = input.data() + kHeaderSize;
  const std::size_t remote_length = static_cast<std::size_t>(Get(p + 10, 2));
  // The name length at payload offset 10 must account for the rest of the payload exactly: with a
  // length of 28, the name must be 16 bytes.
  if (kRequestFixedSize + remote_length != length) return Decoded::kMalformed;
  out.code = static_cast<std::uint32_t>(Get(input.data(), 4));
  out.session = Get(p, 8);
  out.letter = static_cast<char>(p[8]);
  out.flags = p[9];
  out.remote.assign(reinterpret_cast<const char*>(p + kRequestFixedSize), remote_length);
  // consumed covers only this frame, so the bytes of a following request stay in the input for the
  // next call.
  consumed = kHeaderSize + static_cast<std::size_t>(length);
  return Decoded::kRequest;
}

bool EncodeRequest(const Request& request, std::vector<std::uint8_t>& out) {
  // Checked before anything is appended, so on false `out` is left as it was.
  if (request.remote.size() > kMaxRemoteBytes) return false;
  Put32(out, request.code);
  // 12 fixed bytes plus the name, e.g. 28 for a 16-byte name.
  Put32(out, static_cast<std::uint32_t>(kRequestFixedSize + request.remote.size()));
  Put64(out, request.session);
  out.push_back(static_cast<std::uint8_t>(request.letter));
  out.push_back(request.flags);
  Put16(out, static_cast<std::uint16_t>(request.remote.size()));
  out.insert(out.end(), request.remote.begin(), request.remote.end());
  return true;
}

void AppendReply(std::uint32_t error, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t>& out) {
  Put32(out, error);
  Put32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

void EncodeDriveList(const DriveList& list, std::vector<std::uint8_t>& out) {
  Put64(out, list.session);
  Put32(out, static_cast<std::uint32_t>(list.drives.size()));
  for (const DriveEntry& d : list.drives) {
    out.push_back(static_cast<std::uint8_t>(d.letter));
    out.push_back(static_cast<std::uint8_t>(d.status));
    out.push_back(d.remembered ? 1 : 0);
    // A reserved byte, always zero here; DecodeDriveList refuses any other value.
    out.push_back(0);
    PutString(out, d.remote);
  }
}

bool DecodeDriveList(std::span<const std::uint8_t> in, DriveList& out) {
  Reader r(in);
  std::uint32_t count;
  if (!r.U64(out.session) || !r.U32(count)) return false;
  // Each entry takes at least 6 bytes: a count beyond that is a lie.
  if (count > r.Left() / 6) return false;
  out.drives.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    DriveEntry d;
    std::uint8_t letter, status, remembered, reserved;
    if (!r.U8(letter) || !r.U8(status) || !r.U8(remembered) || !r.U8(reserved) ||
        !r.String(d.remote)) {
      return false;
    }
    // Status bytes above 2 (kUnavailable) and remembered bytes other than 0 or 1 are refused
    // rather than cast into enum values out of range.
    if (status > static_cast<std::uint8_t>(DriveStatus::kUnavailable) || remembered > 1 ||
        reserved != 0) {
      return false;
    }
    d.letter = static_cast<char>(letter);
    d.status = static_cast<DriveStatus>(status);
    d.remembered = remembered != 0;
    out.drives.push_back(std::move(d));
  }
  // Bytes after the last entry make the whole reply invalid.
  return r.AtEnd();
}

void EncodeDriveInfo(const DriveInfo& info, std::vector<std::uint8_t>& out) {
  Put64(out, info.session);
  out.push_back(static_cast<std::uint8_t>(info.letter));
  out.push_back(static_cast<std::uint8_t>(info.state));
  PutString(out, info.remote);
  PutString(out, info.mount_point);
}

bool DecodeDriveInfo(std::span<const std::uint8_t> in, DriveInfo& out) {
  Reader r(in);
  std::uint8_t letter, state;
  // AtEnd is part of the chain, so the mount point must end exactly where the payload does.
  if (!r.U64(out.session) || !r.U8(letter) || !r.U8(state) || !r.String(out.remote) ||
      !r.String(out.mount_point) || !r.AtEnd()) {
    return false;
  }
  if (state > static_cast<std::uint8_t>(DriveState::kRemembered)) return false;
  out.letter = static_cast<char>(letter);
  out.state = static_cast<DriveState>(state);
  return true;
}

void EncodeDiskSpace(const DiskSpace& space, std::vector<std::uint8_t>& out) {
  Put64(out, space.free_bytes);
  Put64(out, space.total_bytes);
}

bool DecodeDiskSpace(std::span<const std::uint8_t> in, DiskSpace& out) {
  Reader r(in);
  return r.U64(out.free_bytes) && r.U64(out.total_bytes) && r.AtEnd();
}

std::string LogonIdText(LogonId id) {
  // 16 hex digits and the terminator; each half is printed separately so that it fits an unsigned,
  // e.g. 1000 gives "00000000" then "000003E8".
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(id >> 32),
                static_cast<unsigned>(id & 0xFFFFFFFFu));
  return text;
}

bool ParseDriveText(std::string_view text, char& letter) {
  if (text.size() != 2 || text[1] != ':') return false;
  char c = text[0];
  // Only ASCII letters are folded; any other byte, a UTF-8 lead byte included, falls outside
  // 'A'..'Z' below.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return false;
  letter = c;
  return true;
}


namespace {

// One server or share name: non-empty, with no control byte (below 0x20, or 0x7F) and none of the
// listed separators and wildcards. Bytes of 0x80 and above pass here; IsRemoteName checks UTF-8
// separately.
bool IsNamePart(std::string_view part) {
  if (part.empty()) return false;
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool IsRemoteName(std::string_view remote) {
  // Five bytes is the shortest possible name, "\\a\b".
  if (remote.size() > 255 || remote.size() < 5 || remote.substr(0, 2) != "\\\\") return false;
  if (!IsUtf8(remote)) return false;
  const std::string_view rest = remote.substr(2);
  const std::size_t slash = rest.find('\\');
  // The server ends at the first backslash after the prefix and everything after it is the share,
  // so "\\S\T\DIR" fails on the backslash left in its share part, and "\\\SHARE" fails on an empty
  // server part.
  if (slash == std::string_view::npos) return false;
  return IsNamePart(rest.substr(0, slash)) && IsNamePart(rest.substr(slash + 1));
}

}  // namespace murk::platform::redirector
