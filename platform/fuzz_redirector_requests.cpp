// The redirector's request decoder on whatever a local user may send: any
// bytes, cut anywhere. A request that decodes must encode back to the same
// bytes, and decoding never reads past what it was given (ASan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/redirector_protocol.h"

using namespace murk::platform::redirector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that any read past the end is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::span<const std::uint8_t> input(copy.get(), size);
  while (!input.empty()) {
    Request request;
    std::size_t consumed = 0;
    const Decoded d = DecodeRequest(input, request, consumed);
    if (d != Decoded::kRequest) break;
    if (consumed == 0 || consumed > input.size() || consumed > kMaxRequestSize) std::abort();
    std::vector<std::uint8_t> again;
    if (!EncodeRequest(request, again)) std::abort();
    if (again.size() != consumed || std::memcmp(again.data(), input.data(), consumed) != 0) {
      std::abort();
    }
    // The name checks run on what the decoder hands the daemon.
    IsRemoteName(request.remote);
    std::u16string wide;
    Utf8ToUtf16(request.remote, wide);
    input = input.subspan(consumed);
  }
  // The reply decoders face the daemon's bytes only, but never trust them.
  std::span<const std::uint8_t> whole(copy.get(), size);
  DriveList list;
  DriveInfo info;
  DiskSpace space;
  // A reply that decodes is exactly what the daemon's encoder makes of it.
  std::vector<std::uint8_t> again;
  if (DecodeDriveList(whole, list)) {
    EncodeDriveList(list, again);
    if (again.size() != size || std::memcmp(again.data(), copy.get(), size) != 0) std::abort();
  }
  again.clear();
  if (DecodeDriveInfo(whole, info)) {
    EncodeDriveInfo(info, again);
    if (again.size() != size || std::memcmp(again.data(), copy.get(), size) != 0) std::abort();
  }
  DecodeDiskSpace(whole, space);
  return 0;
}
