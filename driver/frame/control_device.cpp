/*
 * Serves the control device over a socket: Accept admits a peer as one open handle of the device.
 * Each ControlConnection then turns every complete request frame in its input into one
 * device-control call and one reply frame. A refused peer gets its reply frame in `refusal` and no
 * connection.
 */
#include "driver/frame/control_device.h"

#include <new>

#include "driver/daemon/debug_print.h"

namespace murk::frame {

ControlDeviceService::ControlDeviceService(sharetable::ControlDevice& device,
                                           sharetable::ControlDispatcher& dispatcher, uid_t owner)
    : device_(device), dispatcher_(dispatcher), owner_(owner) {}

std::unique_ptr<Connection> ControlDeviceService::Accept(const PeerCredentials& peer,
                                                         std::vector<std::uint8_t>& refusal) {
  // Root and the owner alone get past here; anyone else is refused before the device is touched,
  // so a refusal leaves the device's open state as it was.
  if (peer.uid != 0 && peer.uid != owner_) {
    control::AppendReplyFrame(STATUS_ACCESS_DENIED, {}, refusal);
    return nullptr;
  }
  const NTSTATUS status = device_.Open();
  if (!NT_SUCCESS(status)) {
    control::AppendReplyFrame(status, {}, refusal);
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new (std::nothrow)
                                             ControlConnection(device_, dispatcher_));
  // The device opened just above is closed again, so it is not left open with no connection to
  // close it; the null pointer goes back with the refusal frame.
  if (!connection) {
    device_.Close();
    control::AppendReplyFrame(STATUS_INSUFFICIENT_RESOURCES, {}, refusal);
  }
  return connection;
}

InputResult ControlConnection::OnInput(std::span<const std::uint8_t> input,
                                       std::vector<std::uint8_t>& output, std::size_t& consumed) {
  control::RequestFrame frame;
  // On kNeedMore `consumed` is left as it was, so the caller keeps the bytes and calls again once
  // more have come.
  switch (control::DecodeRequestFrame(input, frame)) {
    case control::FrameStatus::kIncomplete:
      return InputResult::kNeedMore;
    case control::FrameStatus::kMalformed:
      DebugPrint(kDebugErrors, "TavQrv: request frame too long, connection closed\n");
      return InputResult::kMalformed;
    case control::FrameStatus::kComplete:
      break;
  }
  const NTSTATUS status =
      dispatcher_.DeviceControl(frame.code, frame.input, frame.output_capacity, reply_);
  control::AppendReplyFrame(status, reply_, output);
  // Only this frame's bytes count as consumed; anything after it stays for the next call.
  consumed = frame.size;
  return InputResult::kConsumed;
}

}  // namespace murk::frame
