// The bridge's HTTP server: cpp-httplib's routing over connections that are
// bounded. A connection is taken as it is accepted, with every other one
// already waiting, before it has a thread or a byte of it is read: one whose
// peer's socket belongs to another user than the server's (peer_owner.h) is
// closed at once; the rest are bounded in all and per peer address (past
// either bound a connection is answered 503 and closed). A request's header is read by the server itself
// (request_header.h), whole, within a byte and line budget and a deadline, and
// the library gets it rewritten from what was checked; the body, of the one
// length the header gave, must arrive within a deadline of its own, or the
// connection ends. Each connection is served by a thread of its own (up to a
// limit; past it, a bounded number wait), so connections that send slowly hold
// up no other, and no request is read on a connection older than its life.
// Stopping ends them all.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peer_owner.h"

namespace palvexbridge {

struct ConnectionLimits {
  size_t perPeer = 64;              // connections of one peer address at once
  size_t connections = 256;         // connections served at once (one thread each)
  size_t waiting = 64;              // connections accepted beyond those, waiting for a thread
  size_t headerBytes = 16 * 1024;   // request line and header fields together
  size_t headerLines = 100;         // request line and header fields
  std::chrono::milliseconds headerDeadline{10000};  // for the whole header of one request
  std::chrono::milliseconds bodyDeadline{10000};    // for its body, from the header's end
  std::chrono::milliseconds connectionLife{60000};  // no request is read on a connection older than this
  // Connections the kernel holds until they are accepted; the listening
  // thread takes all those waiting at once, and looks their owners up together.
  size_t pending = 1024;
  bool ownUserOnly = true;  // close connections of other users' sockets (false: for measurements only)
};

class ConnectionThreads;

class BoundedServer : public httplib::Server {
 public:
  // `log` takes a line for each user whose connections are closed (once).
  BoundedServer(ConnectionLimits limits, std::function<void(const std::string&)> log);
  ~BoundedServer() override;

  // Binds `host` at `port` (0: any free port) with room in the kernel for
  // `pending` connections (a page opens several at once, beside whatever
  // others open) while the listening thread takes them; the port, or -1.
  int Bind(const std::string& host, int port);
  // Ends the listening: at once when it runs, and as soon as it begins when
  // it has not begun yet (cpp-httplib's stop() does nothing before then, and
  // the listening that began afterwards would run on).
  void StopListening();
  // Ends the listening, then every connection: their reading at once (a
  // request still arriving is not served), and the rest of those still open
  // after `grace` (an answer the peer does not take); then their threads.
  void Stop(std::chrono::milliseconds grace);

 private:
  // Takes a connection as it is accepted, on the listening thread, with the
  // others already waiting: admits each to a thread of its own, or closes it.
  bool process_and_close_socket(socket_t sock) override;
  // Accepts the connections waiting beside `sock`, while files are left for
  // the lookup of their owners.
  std::vector<int> TakeWaiting(int sock);
  // Whether each peer's socket is the server's own user's; logs each other
  // user (and a peer whose owner cannot be found) once.
  std::vector<bool> OwnUsersPeers(const std::vector<SocketEnds>& ends);
  // Gives the connection a thread (or a place among those waiting for one);
  // false when the server stops, or holds all the connections it may, or the
  // peer its own share.
  bool Admit(const SocketEnds& ends, int sock);
  // Reads and answers the connection's requests, then closes it.
  void Serve(int sock, const SocketEnds& ends);
  void Leave(const std::string& peer, int sock);

  const ConnectionLimits limits_;
  const std::function<void(const std::string&)> log_;
  const uid_t user_;
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<std::string, size_t> peers_;
  std::set<int> open_;  // the sockets of connections admitted (being served or waiting)
  std::set<uid_t> usersRefused_;
  bool ownerUnknownLogged_ = false;
  bool stopping_ = false;
  std::unique_ptr<ConnectionThreads> threads_;  // last: its threads end before the rest goes
};

}  // namespace palvexbridge
