// The socket adapter on real Unix sockets in a private directory, with a
// small framed echo behind it.
#include "driver/daemon/socket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murk::frame {
namespace {

// Request: one length byte, then that many bytes; the reply echoes them.
// A length byte of 0xFF breaks the stream.
class Echo final : public Connection {
 public:
  explicit Echo(std::atomic<int>& open) : open_(open) { ++open_; }
  ~Echo() override { --open_; }
  InputResult OnInput(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                      std::size_t& consumed) override {
    if (input.empty()) return InputResult::kNeedMore;
    if (input[0] == 0xFF) return InputResult::kMalformed;
    if (input.size() < 1u + input[0]) return InputResult::kNeedMore;
    output.insert(output.end(), input.begin() + 1, input.begin() + 1 + input[0]);
    consumed = 1u + input[0];
    return InputResult::kConsumed;
  }

 private:
  std::atomic<int>& open_;
};

// A stream whose requests never end.
class Bottomless final : public Connection {
 public:
  InputResult OnInput(std::span<const std::uint8_t>, std::vector<std::uint8_t>&,
                      std::size_t&) override {
    return InputResult::kNeedMore;
  }
};

// Echo whose replies are made later, on a thread of the test's: each
// request's reply object is handed to `replies`, in order.
class LaterEcho final : public Connection {
 public:
  struct Taken {
    std::string payload;
    std::shared_ptr<DeferredReply> reply;
  };
  // `marked_only`: only payloads that start with '!' are deferred; the rest
  // are echoed at once.
  LaterEcho(std::vector<Taken>& taken, std::mutex& lock, bool marked_only = false)
      : taken_(taken), lock_(lock), marked_only_(marked_only) {}
  InputResult OnInput(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                      std::size_t& consumed) override {
    if (input.empty() || input.size() < 1u + input[0]) return InputResult::kNeedMore;
    consumed = 1u + input[0];
    if (marked_only_ && (input[0] == 0 || input[1] != '!')) {
      output.insert(output.end(), input.begin() + 1, input.begin() + 1 + input[0]);
      return InputResult::kConsumed;
    }
    std::lock_guard g(lock_);
    taken_.push_back({std::string(input.begin() + 1, input.begin() + 1 + input[0]), Defer()});
    return InputResult::kDeferred;
  }

 private:
  std::vector<Taken>& taken_;
  std::mutex& lock_;
  const bool marked_only_;
};

class EchoHandler final : public ConnectionHandler {
 public:
  std::unique_ptr<Connection> Accept(const PeerCredentials& peer,
                                     std::vector<std::uint8_t>& refusal) override {
    last_uid = peer.uid;
    if (refuse) {
      refusal = {'N', 'O'};
      return nullptr;
    }
    if (bottomless) return std::make_unique<Bottomless>();
    if (later || marked) return std::make_unique<LaterEcho>(taken, taken_lock, marked);
    return std::make_unique<Echo>(open);
  }
  // The requests LaterEcho took so far.
  std::size_t Taken() {
    std::lock_guard g(taken_lock);
    return taken.size();
  }
  LaterEcho::Taken At(std::size_t i) {
    std::lock_guard g(taken_lock);
    return taken.at(i);
  }
  std::atomic<bool> refuse{false};
  std::atomic<bool> bottomless{false};
  std::atomic<bool> later{false};
  std::atomic<bool> marked{false};
  std::mutex taken_lock;
  std::vector<LaterEcho::Taken> taken;
  std::atomic<int> open{0};
  std::atomic<uid_t> last_uid{12345};
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/murk-socket-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a broken server fails the test rather than hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// One echo request.
std::string Req(const std::string& payload) {
  return std::string(1, static_cast<char>(payload.size())) + payload;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

class Serving {
 public:
  Serving(const std::string& path, ConnectionHandler& handler,
          std::chrono::milliseconds idle_limit = std::chrono::milliseconds(0))
      : server(path, handler, {.max_buffered_input = 300, .idle_limit = idle_limit}) {
    listen_error = server.Listen();
    if (listen_error == 0) thread = std::thread([this] { run_error = server.Run(); });
  }
  ~Serving() {
    server.Stop();
    if (thread.joinable()) thread.join();
  }
  SocketServer server;
  int listen_error = -1;
  int run_error = 0;
  std::thread thread;
};

TEST(SocketServer, CreatesAPrivateSocketAndRemovesItWhenDone) {
  TempDir dir;
  const std::string path = dir.path() + "/sock";
  EchoHandler handler;
  {
    Serving s(path, handler);
    ASSERT_EQ(s.listen_error, 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing else is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SocketServer, WhatIsAlreadyAtThePath) {
  TempDir dir;
  EchoHandler handler;
  const std::string path = dir.path() + "/sock";

  {  // a socket whose daemon is gone is replaced
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    Serving s(path, handler);
    EXPECT_EQ(s.listen_error, 0);
    const int c = Connect(path);
    ASSERT_GE(c, 0);
    Send(c, Req("hi"));
    EXPECT_EQ(ReadN(c, 2), "hi");
    ::close(c);

    // ... and one that is served is not taken over.
    SocketServer second(path, handler, {.max_buffered_input = 300});
    EXPECT_EQ(second.Listen(), EADDRINUSE);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  {  // anything but a socket is left alone
    std::ofstream(path) << "keep me";
    SocketServer server(path, handler, {.max_buffered_input = 300});
    EXPECT_EQ(server.Listen(), EEXIST);
  }
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");

  SocketServer too_long(dir.path() + "/" + std::string(200, 'x'), handler,
                        {.max_buffered_input = 300});
  EXPECT_EQ(too_long.Listen(), ENAMETOOLONG);
}

TEST(SocketServer, ASocketThatIsNoLongerOursStays) {
  TempDir dir;
  EchoHandler handler;
  const std::string path = dir.path() + "/sock";
  {
    Serving s(path, handler);
    ASSERT_EQ(s.listen_error, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "someone else's";
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(SocketServer, ServesPipelinedRequestsAndEndsBrokenStreams) {
  TempDir dir;
  EchoHandler handler;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler);
  ASSERT_EQ(s.listen_error, 0);

  const int a = Connect(path);
  ASSERT_GE(a, 0);
  Send(a, Req("one") + Req("two") + Req("three").substr(0, 3));
  EXPECT_EQ(ReadN(a, 6), "onetwo");
  Send(a, "ree");
  EXPECT_EQ(ReadN(a, 5), "three");
  EXPECT_EQ(handler.last_uid.load(), ::geteuid());

  // A broken stream ends that connection, unanswered; others go on.
  const int b = Connect(path);
  ASSERT_GE(b, 0);
  Send(b, Req("x") + "\xFF");
  EXPECT_EQ(ReadAll(b), "x");
  ::close(b);
  Send(a, Req("ok"));
  EXPECT_EQ(ReadN(a, 2), "ok");

  // A peer that goes in the middle of a request is dropped.
  const int c = Connect(path);
  ASSERT_GE(c, 0);
  Send(c, Req("partial").substr(0, 4));
  ::close(c);

  // The largest request, arriving in pieces.
  const int d = Connect(path);
  ASSERT_GE(d, 0);
  const std::string largest = Req(std::string(254, 'z'));
  Send(d, largest.substr(0, 100));
  Send(d, largest.substr(100) + Req("q"));
  EXPECT_EQ(ReadN(d, 255), std::string(254, 'z') + "q");
  ::close(d);

  // A peer that half-closes after its requests still gets its replies.
  const int e = Connect(path);
  ASSERT_GE(e, 0);
  Send(e, Req("last"));
  ::shutdown(e, SHUT_WR);
  EXPECT_EQ(ReadAll(e), "last");
  ::close(e);

  ::close(a);
  for (int i = 0; i < 200 && handler.open.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(handler.open.load(), 0);
}

TEST(SocketServer, ARequestLargerThanTheBufferEndsTheConnection) {
  TempDir dir;
  EchoHandler handler;
  handler.bottomless = true;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler);
  ASSERT_EQ(s.listen_error, 0);
  const int fd = Connect(path);
  ASSERT_GE(fd, 0);
  Send(fd, std::string(400, 'x'));
  EXPECT_EQ(ReadAll(fd), "");  // end of stream, not the time-out
  EXPECT_NE(errno, EAGAIN);
  ::close(fd);
}

TEST(SocketServer, RefusedPeersGetTheRefusalAndAreClosed) {
  TempDir dir;
  EchoHandler handler;
  handler.refuse = true;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler);
  ASSERT_EQ(s.listen_error, 0);
  for (int i = 0; i < 3; ++i) {
    const int fd = Connect(path);
    ASSERT_GE(fd, 0);
    ::send(fd, Req("x").data(), 2, MSG_NOSIGNAL);
    EXPECT_EQ(ReadAll(fd), "NO");
    ::close(fd);
  }
  EXPECT_EQ(handler.open.load(), 0);
}

// Waits (bounded) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Replies made on other threads: one peer's requests are answered in order,
// one at a time, while other peers are served meanwhile; a peer that goes
// before its reply leaves the reply abandoned.
TEST(SocketServer, DeferredRepliesKeepOrderAndNoticeWhenThePeerHasGone) {
  TempDir dir;
  EchoHandler handler;
  handler.later = true;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler);
  ASSERT_EQ(s.listen_error, 0);

  const int a = Connect(path);
  ASSERT_GE(a, 0);
  Send(a, Req("first") + Req("second"));
  ASSERT_TRUE(Eventually([&] { return handler.Taken() == 1; }));
  // The second request is not taken while the first is unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handler.Taken(), 1u);

  // Another peer is served meanwhile.
  const int b = Connect(path);
  ASSERT_GE(b, 0);
  Send(b, Req("other"));
  ASSERT_TRUE(Eventually([&] { return handler.Taken() == 2; }));
  LaterEcho::Taken other = handler.At(1);
  EXPECT_EQ(other.payload, "other");
  std::thread([r = other.reply] { r->Complete({'B'}); }).join();
  EXPECT_EQ(ReadN(b, 1), "B");

  // The first reply lets the second request in.
  LaterEcho::Taken first = handler.At(0);
  EXPECT_EQ(first.payload, "first");
  EXPECT_FALSE(first.reply->Abandoned());
  std::thread([r = first.reply] { r->Complete({'1'}); }).join();
  EXPECT_EQ(ReadN(a, 1), "1");
  ASSERT_TRUE(Eventually([&] { return handler.Taken() == 3; }));
  EXPECT_EQ(handler.At(2).payload, "second");

  // The peer goes while its second request waits for its reply.
  LaterEcho::Taken second = handler.At(2);
  ::close(a);
  EXPECT_TRUE(Eventually([&] { return second.reply->Abandoned(); }));
  second.reply->Complete({'2'});  // too late, and harmless
  EXPECT_FALSE(other.reply->Abandoned());
  ::close(b);
}

// Replies already made go out while a later request's reply is still being
// made, even when the peer took its time reading them.
TEST(SocketServer, RepliesBeforeADeferredOneAreNotHeldBack) {
  TempDir dir;
  EchoHandler handler;
  handler.marked = true;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler);
  ASSERT_EQ(s.listen_error, 0);
  const int fd = Connect(path);
  ASSERT_GE(fd, 0);
  // More replies than the socket holds, then a request answered later.
  std::string echoed;
  const std::string piece(200, 'e');
  for (int i = 0; i < 2000; ++i) {
    Send(fd, Req(piece));
    echoed += piece;
  }
  Send(fd, Req("!later"));
  ASSERT_TRUE(Eventually([&] { return handler.Taken() == 1; }));
  EXPECT_EQ(ReadN(fd, echoed.size()).size(), echoed.size());  // not the time-out
  handler.At(0).reply->Complete({'L'});
  EXPECT_EQ(ReadN(fd, 1), "L");
  ::close(fd);
}

// Peers cannot hold connection slots for ever: one that sends nothing is
// closed after the idle limit, one that keeps talking is not, and one whose
// reply is still being made is never idle.
TEST(SocketServer, IdleConnectionsAreClosed) {
  TempDir dir;
  EchoHandler handler;
  const std::string path = dir.path() + "/sock";
  Serving s(path, handler, std::chrono::milliseconds(300));
  ASSERT_EQ(s.listen_error, 0);
  const int idle = Connect(path);
  const int busy = Connect(path);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send(busy, Req("x"));
    EXPECT_EQ(ReadN(busy, 1), "x");
  }
  EXPECT_EQ(ReadAll(idle), "");  // closed, not the receive time-out
  EXPECT_NE(errno, EAGAIN);
  Send(busy, Req("still"));
  EXPECT_EQ(ReadN(busy, 5), "still");
  ::close(idle);
  ::close(busy);

  EchoHandler later;
  later.later = true;
  Serving t(dir.path() + "/sock2", later, std::chrono::milliseconds(100));
  ASSERT_EQ(t.listen_error, 0);
  const int waiting = Connect(dir.path() + "/sock2");
  Send(waiting, Req("slow"));
  ASSERT_TRUE(Eventually([&] { return later.Taken() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  later.At(0).reply->Complete({'s'});
  EXPECT_EQ(ReadN(waiting, 1), "s");
  ::close(waiting);
}

}  // namespace
}  // namespace murk::frame
