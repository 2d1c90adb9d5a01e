#include "driver/daemon/socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/secret_memory.h"
#include "platform/wipe.h"

namespace murk::frame {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether a process still serves the socket at `path`: 0 when one does,
// ECONNREFUSED when the socket was left behind, another errno otherwise.
int ProbeServed(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return ENAMETOOLONG;
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

// An eventfd that stays open as long as anything may still write to it.
class SocketWaker {
 public:
  SocketWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t r = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  const platform::UniqueFd fd_;
};

void DeferredReply::Complete(std::vector<std::uint8_t> output) {
  {
    std::lock_guard g(lock_);
    if (done_) return;
    output_ = std::move(output);
    done_ = true;
  }
  waker_->Wake();
}

bool DeferredReply::Take(std::vector<std::uint8_t>& output) {
  std::lock_guard g(lock_);
  if (!done_) return false;
  output.insert(output.end(), output_.begin(), output_.end());
  platform::Wipe(output_.data(), output_.size());
  output_.clear();
  return true;
}

std::shared_ptr<DeferredReply> Connection::Defer() {
  deferred_ = std::make_shared<DeferredReply>(waker_);
  return deferred_;
}

struct SocketServer::Peer {
  platform::UniqueFd fd;
  std::unique_ptr<Connection> connection;  // null for a refused peer
  // The input is wiped as it is consumed and when the peer goes: requests
  // carry share keys. It lives on pages that core files leave out.
  struct SecretDeleter {
    std::size_t size;
    void operator()(std::uint8_t* p) const { platform::FreeSecret(p, size); }
  };
  std::unique_ptr<std::uint8_t[], SecretDeleter> in{nullptr, SecretDeleter{0}};
  std::size_t in_size = 0;
  std::size_t in_capacity = 0;
  std::vector<std::uint8_t> out;
  std::size_t out_sent = 0;
  bool peer_done = false;  // the peer sends nothing more
  bool closing = false;    // send what is pending, then close
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();

  ~Peer() {
    // A reply still to come is no longer wanted.
    if (connection && connection->deferred_) connection->deferred_->Abandon();
    // The handler lets go of the connection before the peer can see it
    // closed, so that the peer's next connection finds it released.
    connection.reset();
    in.reset();  // wiped as it goes
    fd.reset();
  }

  void Consume(std::size_t n) {
    if (n == 0) return;
    std::memmove(in.get(), in.get() + n, in_size - n);
    platform::Wipe(in.get() + in_size - n, n);
    in_size -= n;
  }
  std::size_t Pending() const { return out.size() - out_sent; }
  bool Waiting() const { return connection && connection->deferred_; }
};

SocketServer::SocketServer(std::string path, ConnectionHandler& handler, Limits limits,
                           mode_t mode)
    : path_(std::move(path)), handler_(handler), limits_(limits), mode_(mode) {}

SocketServer::~SocketServer() {
  Close();
}

int SocketServer::Listen() {
  if (listen_fd_.valid()) return EALREADY;
  sockaddr_un addr;
  const std::string temp = path_ + ".~" + std::to_string(::getpid());
  if (!FillAddress(path_, addr) || !FillAddress(temp, addr)) return ENAMETOOLONG;
  if (!stop_fd_.valid()) {
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_.valid()) return errno;
  }
  if (!waker_) {
    auto waker = std::make_shared<SocketWaker>();
    if (waker->fd() < 0) return errno;
    waker_ = std::move(waker);
  }
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;

  // The socket is made under a private name and only then linked to its
  // real one: it never appears with looser permissions than its own, and a
  // socket already at the real name is never replaced unseen.
  ::unlink(temp.c_str());
  int err = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(temp.c_str(), mode_) != 0 || ::listen(fd.get(), 16) != 0) {
    err = errno;
  }
  for (int attempt = 0; err == 0; ++attempt) {
    if (::link(temp.c_str(), path_.c_str()) == 0) break;
    err = errno;
    if (err != EEXIST || attempt > 0) break;
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
      err = errno;
      break;
    }
    if (!S_ISSOCK(st.st_mode)) break;  // EEXIST: not ours to remove
    const int probe = ProbeServed(path_);
    if (probe == 0) {
      err = EADDRINUSE;
      break;
    }
    if (probe != ECONNREFUSED) {
      err = probe;
      break;
    }
    ::unlink(path_.c_str());  // left behind by a daemon that is gone
    err = 0;
  }
  ::unlink(temp.c_str());
  struct stat st;
  if (err == 0 && ::stat(path_.c_str(), &st) != 0) err = errno;
  if (err != 0) return err;
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  listen_fd_ = std::move(fd);
  return 0;
}

void SocketServer::Stop() {
  if (!stop_fd_.valid()) return;
  const std::uint64_t one = 1;
  // Nothing to do when the counter is full: a stop is pending already.
  [[maybe_unused]] const ssize_t w = ::write(stop_fd_.get(), &one, sizeof one);
}

void SocketServer::Close() {
  peers_.clear();
  if (!listen_fd_.valid()) return;
  listen_fd_.reset();
  // Only our own socket goes: another daemon may have taken the name since.
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(path_.c_str());
  }
}

void SocketServer::Accept() {
  while (peers_.size() < limits_.max_connections) {
    platform::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: no one else waiting; anything else: the peer went
    }
    std::unique_ptr<Peer> peer(new (std::nothrow) Peer);
    if (!peer) continue;
    peer->fd = std::move(fd);
    PeerCredentials credentials;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(peer->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) continue;
    credentials.pid = cred.pid;
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    try {
      peer->connection = handler_.Accept(credentials, peer->out);
      if (!peer->connection) peer->closing = true;
      else peer->connection->waker_ = waker_;
      if (Service(*peer)) peers_.push_back(std::move(peer));
    } catch (const std::bad_alloc&) {
      // The peer goes unanswered; the daemon stays.
    }
  }
}

bool SocketServer::Service(Peer& peer) {
  // A reply being made elsewhere holds back the requests after it, never
  // what is already there to be sent.
  if (peer.Waiting() && peer.connection->deferred_->Take(peer.out)) {
    peer.connection->deferred_.reset();
  }
  if (peer.connection && !peer.closing && !peer.Waiting()) {
    bool starved = false;
    while (peer.Pending() < limits_.max_pending_output && !peer.Waiting()) {
      std::size_t consumed = 0;
      const InputResult result =
          peer.connection->OnInput({peer.in.get(), peer.in_size}, peer.out, consumed);
      if (result == InputResult::kMalformed) {
        // Replies to the requests before the break still go out; nothing
        // after it is read.
        peer.Consume(peer.in_size);
        peer.closing = true;
        break;
      }
      if (result == InputResult::kNeedMore) {
        starved = true;
        break;
      }
      peer.Consume(consumed);
      // A deferred request without its reply object cannot be answered:
      // the stream is out of step.
      if (result == InputResult::kDeferred && !peer.Waiting()) {
        peer.Consume(peer.in_size);
        peer.closing = true;
        break;
      }
    }
    // A request that cannot fit the buffer would never complete.
    if (starved && peer.in_size == peer.in_capacity && peer.in_capacity > 0) return false;
    if (peer.peer_done && starved) {
      // Whatever part of a request is left will never be completed.
      peer.Consume(peer.in_size);
      peer.closing = true;
    }
  }
  while (peer.Pending() > 0) {
    const ssize_t w = ::send(peer.fd.get(), peer.out.data() + peer.out_sent, peer.Pending(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    peer.out_sent += static_cast<std::size_t>(w);
  }
  if (peer.Pending() == 0) {
    peer.out.clear();
    peer.out_sent = 0;
    if (peer.closing && !peer.Waiting()) return false;
  }
  return true;
}

int SocketServer::Run() {
  if (!listen_fd_.valid()) return EBADF;
  constexpr std::size_t kFixedFds = 3;  // stop, listening socket, waker
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stop_fd_.get(), POLLIN, 0});
    fds.push_back({peers_.size() < limits_.max_connections ? listen_fd_.get() : -1, POLLIN, 0});
    fds.push_back({waker_->fd(), POLLIN, 0});
    for (const auto& peer : peers_) {
      short events = 0;
      // While a reply is being made, nothing more is read from the peer; a
      // hang-up (always reported) still shows that it has gone.
      const bool reading = peer->connection && !peer->closing && !peer->peer_done &&
                           !peer->Waiting() && peer->in_size < limits_.max_buffered_input &&
                           peer->Pending() < limits_.max_pending_output;
      if (reading) events |= POLLIN;
      if (peer->Pending() > 0) events |= POLLOUT;
      fds.push_back({peer->fd.get(), events, 0});
    }
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    if (limits_.idle_limit.count() > 0) {
      for (const auto& peer : peers_) {
        if (peer->Waiting()) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            peer->active + limits_.idle_limit - now);
        const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Close();
      return err;
    }
    if (fds[0].revents != 0) break;
    const bool woken = fds[2].revents != 0;
    if (woken) waker_->Drain();

    const std::size_t polled = peers_.size();
    std::vector<bool> keep(polled, true);
    const auto after = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < polled; ++i) {
      Peer& peer = *peers_[i];
      const short revents = fds[kFixedFds + i].revents;
      if (revents != 0 || peer.Waiting()) {
        peer.active = after;
      } else if (limits_.idle_limit.count() > 0 && after - peer.active >= limits_.idle_limit) {
        keep[i] = false;  // idle too long
        continue;
      }
      if (revents == 0 && !(woken && peer.Waiting())) continue;
      try {
        if (peer.Waiting() && (revents & (POLLHUP | POLLERR))) {
          keep[i] = false;  // gone before its reply: the reply is abandoned
          continue;
        }
        if ((fds[kFixedFds + i].events & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR))) {
          if (!peer.in) {
            auto* memory =
                static_cast<std::uint8_t*>(platform::AllocateSecret(limits_.max_buffered_input));
            if (memory == nullptr) throw std::bad_alloc();
            peer.in = {memory, Peer::SecretDeleter{limits_.max_buffered_input}};
            peer.in_capacity = limits_.max_buffered_input;
          }
          const ssize_t r = ::recv(peer.fd.get(), peer.in.get() + peer.in_size,
                                   peer.in_capacity - peer.in_size, MSG_DONTWAIT);
          if (r > 0) {
            peer.in_size += static_cast<std::size_t>(r);
          } else if (r == 0) {
            peer.peer_done = true;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            keep[i] = false;
            continue;
          }
        } else if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLOUT) && !peer.Waiting()) {
          keep[i] = false;  // nobody left to take what is pending
          continue;
        }
        keep[i] = Service(peer);
      } catch (const std::bad_alloc&) {
        keep[i] = false;
      }
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (i < polled && !keep[i]) continue;
      if (w != i) peers_[w] = std::move(peers_[i]);
      ++w;
    }
    peers_.resize(w);

    if (fds[1].revents & POLLIN) Accept();
  }
  Close();
  return 0;
}

}  // namespace murk::frame
