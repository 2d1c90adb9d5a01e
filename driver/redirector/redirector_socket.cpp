/*
 * Admits socket peers and turns each decoded request into a reply frame, either at once on the
 * socket's thread or later through UserWork. Accept refuses a user other than root who already
 * holds per_user_ connections. The connection's constructor and destructor keep open_ counting
 * each uid's live connections. OnInput decodes one request at a time. When work_ is set, it queues
 * the request by session and answers through a DeferredReply that the job completes.
 */
#include "driver/redirector/redirector_socket.h"

#include <new>

#include "platform/ntstatus.h"

namespace murk::frame {

std::unique_ptr<Connection> RedirectorService::Accept(const PeerCredentials& peer,
                                                      std::vector<std::uint8_t>& refusal) {
  // Root (uid 0) is never limited, and a uid with no entry has no connection yet. With per_user_
  // 8, uid 1000's ninth connection gets only the refusal frame.
  const auto it = open_.find(peer.uid);
  if (peer.uid != 0 && it != open_.end() && it->second >= per_user_) {
    rd::AppendReply(ERROR_BUSY, {}, refusal);
    return nullptr;
  }
  return std::make_unique<RedirectorConnection>(*this, peer.uid);
}

RedirectorConnection::~RedirectorConnection() {
  // Erasing at zero keeps open_ from holding every uid that ever connected; Accept reads a missing
  // entry as zero connections.
  const auto it = service_.open_.find(peer_);
  if (it != service_.open_.end() && --it->second == 0) service_.open_.erase(it);
}

InputResult RedirectorConnection::OnInput(std::span<const std::uint8_t> input,
                                          std::vector<std::uint8_t>& output,
                                          std::size_t& consumed) {
  rd::Request request;
  switch (rd::DecodeRequest(input, request, consumed)) {
    case rd::Decoded::kNeedMore:
      return InputResult::kNeedMore;
    case rd::Decoded::kMalformed:
      return InputResult::kMalformed;
    case rd::Decoded::kRequest:
      break;
  }
  // Without a worker the reply goes straight into `output`, so the request is complete when
  // OnInput returns.
  if (service_.work_ == nullptr) {
    std::vector<std::uint8_t> payload;
    const std::uint32_t error = service_.sessions_.Serve(peer_, request, payload);
    rd::AppendReply(error, payload, output);
    return InputResult::kConsumed;
  }
  // The job may run after this connection is gone, so it copies the uid, moves the request and
  // shares the reply, rather than capturing this.
  std::shared_ptr<DeferredReply> reply = Defer();
  RedirectorSessions& sessions = service_.sessions_;
  const uid_t caller = peer_;
  const bool posted = service_.work_->Post(
      RedirectorSessions::SessionOf(caller, request.session),
      [&sessions, caller, request = std::move(request), reply] {
        // A caller that gave up waiting (and went) does not get its request
        // carried out later behind its back.
        if (reply->Abandoned()) return;
        std::vector<std::uint8_t> payload, out;
        std::uint32_t error;
        // Every outcome of Serve ends in Complete; an exception left to UserWork would be
        // swallowed there and the deferred reply never completed.
        try {
          error = sessions.Serve(caller, request, payload);
        } catch (const std::bad_alloc&) {
          error = ERROR_NOT_ENOUGH_MEMORY;
          payload.clear();
        } catch (...) {
          error = ERROR_GEN_FAILURE;  // a thread or a mount that could not be had
          payload.clear();
        }
        rd::AppendReply(error, payload, out);
        reply->Complete(std::move(out));
      });
  // The daemon is stopping, or this session has as many requests waiting
  // as it may.
  if (!posted) {
    // The job was dropped without running, so the reply is completed here with ERROR_BUSY.
    std::vector<std::uint8_t> out;
    rd::AppendReply(ERROR_BUSY, {}, out);
    reply->Complete(std::move(out));
  }
  // Deferred in both branches: the reply frame goes out through the DeferredReply, not through
  // `output`.
  return InputResult::kDeferred;
}

}  // namespace murk::frame
