// The control device ("\\.\TavQrv") on its socket: each connection is one
// open handle, each frame one device-control request.
#pragma once

#include <sys/types.h>

#include <memory>

#include "driver/daemon/socket_server.h"
#include "driver/sharetable/control.h"
#include "platform/control_frame.h"

namespace murk::frame {

class ControlDeviceService final : public ConnectionHandler {
 public:
  // Peers other than root and the daemon's own user are refused with
  // STATUS_ACCESS_DENIED, as the device's security would refuse their open.
  ControlDeviceService(sharetable::ControlDevice& device, sharetable::ControlDispatcher& dispatcher,
                       uid_t owner);

  // Opens the device for the peer; a peer that finds it open receives
  // STATUS_DEVICE_ALREADY_ATTACHED and is closed.
  std::unique_ptr<Connection> Accept(const PeerCredentials& peer,
                                     std::vector<std::uint8_t>& refusal) override;

  // Room a connection needs for the largest request frame.
  static constexpr std::size_t kMaxBufferedInput =
      control::kRequestHeaderSize + control::kMaxRequestInput;

 private:
  sharetable::ControlDevice& device_;
  sharetable::ControlDispatcher& dispatcher_;
  const uid_t owner_;
};

// One open handle: decodes request frames, serves them, closes the device
// when it goes.
class ControlConnection final : public Connection {
 public:
  ControlConnection(sharetable::ControlDevice& device, sharetable::ControlDispatcher& dispatcher)
      : device_(device), dispatcher_(dispatcher) {}
  ~ControlConnection() override { device_.Close(); }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  InputResult OnInput(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                      std::size_t& consumed) override;

 private:
  sharetable::ControlDevice& device_;
  sharetable::ControlDispatcher& dispatcher_;
  std::vector<std::uint8_t> reply_;
};

}  // namespace murk::frame
