/*
 * Admits redirector connections per user id and answers each decoded request. RedirectorService
 * keeps a count per uid in open_. Accept refuses a nonzero uid already at per_user_ with an
 * ERROR_BUSY reply, while uid 0 is never refused. A connection's destructor decrements its uid's
 * count and erases it at zero. OnInput decodes one request, hands it to sessions_ with the peer's
 * uid, and appends the reply.
 */
#include "driver/frame/redirector_socket.h"

#include "platform/ntstatus.h"

namespace murk::frame {

std::unique_ptr<Connection> RedirectorService::Accept(const PeerCredentials& peer,
                                                      std::vector<std::uint8_t>& refusal) {
  const auto it = open_.find(peer.uid);
  if (peer.uid != 0 && it != open_.end() && it->second >= per_user_) {
    rd::AppendReply(ERROR_BUSY, {}, refusal);
    return nullptr;
  }
  return std::make_unique<RedirectorConnection>(*this, peer.uid);
}

RedirectorConnection::~RedirectorConnection() {
  const auto it = service_.open_.find(peer_);
  if (it != service_.open_.end() && --it->second == 0) service_.open_.erase(it);
}

InputResult RedirectorConnection::OnInput(std::span<const std::uint8_t> input,
                                          std::vector<std::uint8_t>& output,
                                          std::size_t& consumed) {
  rd::Request request;
  // On kNeedMore and kMalformed nothing is written to output.
  switch (rd::DecodeRequest(input, request, consumed)) {
    case rd::Decoded::kNeedMore:
      return InputResult::kNeedMore;
    case rd::Decoded::kMalformed:
      return InputResult::kMalformed;
    case rd::Decoded::kRequest:
      break;
  }
  std::vector<std::uint8_t> payload;
  const std::uint32_t error = service_.sessions_.Serve(peer_, request, payload);
  rd::AppendReply(error, payload, output);
  return InputResult::kConsumed;
}

}  // namespace murk::frame
