// The redirector on its socket ($MURK_RUNDIR/redirector, mode 0666): any
// local user may connect; each request acts for the peer that SO_PEERCRED
// names, or for the session root names.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>

#include "driver/daemon/socket_server.h"
#include "driver/redirector/redirector_sessions.h"
#include "driver/redirector/user_work.h"

namespace murk::frame {

class RedirectorService final : public ConnectionHandler {
 public:
  // `per_user` bounds the connections one user other than root may hold
  // open at once, so that nobody can keep everyone else out of the socket.
  // With `work`, requests run there, queued by the session they act for, so
  // that one session's request never holds up another's; a request whose
  // peer has gone before it began is not carried out. Without it, each runs
  // on the socket's thread.
  explicit RedirectorService(RedirectorSessions& sessions, std::size_t per_user = 8,
                             UserWork* work = nullptr)
      : sessions_(sessions), per_user_(per_user), work_(work) {}

  // A user over the bound receives a reply frame with ERROR_BUSY.
  std::unique_ptr<Connection> Accept(const PeerCredentials& peer,
                                     std::vector<std::uint8_t>& refusal) override;

  static constexpr std::size_t kMaxBufferedInput = rd::kMaxRequestSize;

 private:
  friend class RedirectorConnection;
  RedirectorSessions& sessions_;
  const std::size_t per_user_;
  UserWork* const work_;
  std::map<uid_t, std::size_t> open_;
};

class RedirectorConnection final : public Connection {
 public:
  RedirectorConnection(RedirectorService& service, uid_t peer) : service_(service), peer_(peer) {
    ++service_.open_[peer_];
  }
  ~RedirectorConnection() override;
  RedirectorConnection(const RedirectorConnection&) = delete;
  RedirectorConnection& operator=(const RedirectorConnection&) = delete;

  InputResult OnInput(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                      std::size_t& consumed) override;

 private:
  RedirectorService& service_;
  const uid_t peer_;
};

}  // namespace murk::frame
