// A listening Unix stream socket served by one thread: the daemon's adapter
// between its sockets and the request handling behind them. What a
// connection means (an open handle, a session) and how its bytes are framed
// is the handler's; this only moves bytes, never blocks on one peer, and
// bounds what a peer can make it buffer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace murk::frame {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class InputResult {
  kNeedMore,   // no complete request at the front of the input
  kConsumed,   // one request handled; `consumed` bytes are done with
  kMalformed,  // the stream cannot go on: the connection ends after the replies so far
  kDeferred,   // one request taken (`consumed` bytes); its reply comes through Defer()'s object
};

class SocketWaker;

// The reply to a request that is answered on another thread. The server
// reads no further request of the peer until it is complete; if the peer
// goes meanwhile, the reply is abandoned, and work not yet begun for it need
// not be done at all.
class DeferredReply {
 public:
  explicit DeferredReply(std::shared_ptr<SocketWaker> waker) : waker_(std::move(waker)) {}
  // From any thread, once: what is to be sent; wakes the server.
  void Complete(std::vector<std::uint8_t> output);
  // Whether the peer has gone (or the server stopped) before the reply.
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  friend class SocketServer;
  void Abandon() { abandoned_.store(true, std::memory_order_release); }
  // The reply once complete; false until then.
  bool Take(std::vector<std::uint8_t>& output);

  const std::shared_ptr<SocketWaker> waker_;
  std::mutex lock_;
  bool done_ = false;
  std::vector<std::uint8_t> output_;
  std::atomic<bool> abandoned_{false};
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Handles at most one request from the front of `input`, appending what is
  // to be sent to `output`.
  virtual InputResult OnInput(std::span<const std::uint8_t> input,
                              std::vector<std::uint8_t>& output, std::size_t& consumed) = 0;

 protected:
  // For OnInput of a request to be answered on another thread: the object
  // to complete; OnInput then returns kDeferred.
  std::shared_ptr<DeferredReply> Defer();

 private:
  friend class SocketServer;
  std::shared_ptr<SocketWaker> waker_;
  std::shared_ptr<DeferredReply> deferred_;
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // A new peer. nullptr refuses it: `refusal` is sent and the connection
  // closed without reading from it.
  virtual std::unique_ptr<Connection> Accept(const PeerCredentials& peer,
                                             std::vector<std::uint8_t>& refusal) = 0;
};

class SocketServer {
 public:
  struct Limits {
    std::size_t max_buffered_input;  // must hold the largest request
    std::size_t max_pending_output = 4u << 20;
    std::size_t max_connections = 32;
    // A connection that neither sends nor takes anything for this long,
    // while no reply of its is being made, is closed: peers cannot hold
    // the connection slots for ever. Zero: no limit.
    std::chrono::milliseconds idle_limit{0};
  };

  // `mode` is the socket's permission: 0600 for a device only its owner
  // opens, 0666 for one every user may reach.
  SocketServer(std::string path, ConnectionHandler& handler, Limits limits, mode_t mode = 0600);
  // Closes every connection and removes the socket if it is still ours.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Creates the socket with its mode at the path, replacing a socket that
  // nobody serves any more. 0, or an errno value: EADDRINUSE when another
  // process serves the path, EEXIST when something else is there.
  int Listen();

  // Serves until Stop. Returns 0, or an errno value when the socket failed.
  int Run();

  // Makes Run return; safe from any thread and from a signal handler.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  struct Peer;

  void Accept();
  // Runs requests and writes replies as far as the peer lets; false when the
  // connection is to end now.
  bool Service(Peer& peer);
  void Close();

  const std::string path_;
  ConnectionHandler& handler_;
  const Limits limits_;
  const mode_t mode_;
  platform::UniqueFd listen_fd_;
  platform::UniqueFd stop_fd_;
  // Wakes Run when a deferred reply is complete; shared with the replies,
  // which may outlive the server.
  std::shared_ptr<SocketWaker> waker_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace murk::frame
