// The bridge's HTTP server: cpp-httplib's routing over connections that are
// bounded. It listens on 127.0.0.1 and ::1 at one port (loopback_listeners.h).
// Its taking threads take the connections as the kernel hands them over, a
// batch at a time, and ask the kernel whose peers' sockets they are, the
// batch in one message (peer_owner.h): a connection of another user than the server's is
// closed at once, unread, so that another user's flood of connections never
// fills the kernel's queue in front of the server's own user's. The rest are
// bounded in all and per peer address (past either bound a connection is
// answered 503 and closed). A request's header is read by the server itself
// (request_header.h), whole, within a byte and line budget and a deadline, and
// the library gets it rewritten from what was checked; the body, of the one
// length the header gave, must arrive within a deadline of its own, or the
// connection ends. The memory that request bodies in flight take, with what is
// parsed of them, is counted against one total for all requests, and what
// they freed is given back to the system as they are answered. Each
// connection is served by a thread of its own (up to a limit; past it, a
// bounded number wait), so connections that send slowly hold up no other, and
// no request is read on a connection older than its life. Stopping ends them all.
#pragma once

#include <httplib.h>

#include <atomic>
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

#include "loopback_listeners.h"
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
  // Connections the kernel holds on each address until they are taken (at
  // most the system's own bound, net.core.somaxconn).
  size_t pending = 4096;
  // Threads that take connections from the kernel (each a batch at a time),
  // so that one of them held up (the machine busy) does not leave the
  // kernel's queue to fill.
  size_t takers = 2;
  // What request bodies in flight, and what is parsed of them, may take in all.
  size_t bodyMemory = 64 << 20;
  bool ownUserOnly = true;  // close connections of other users' sockets (false: for measurements only)
};

class ConnectionThreads;

class BoundedServer : public httplib::Server {
 public:
  // `log` takes a line for each user whose connections are closed (once).
  BoundedServer(ConnectionLimits limits, std::function<void(const std::string&)> log);
  ~BoundedServer() override;

  // Binds 127.0.0.1 and ::1 at `port` (0: any port free on both) with room
  // in the kernel for `pending` connections on each; false, with the reason
  // in `error`, when either is taken.
  bool Bind(uint16_t port, std::string* error);
  uint16_t Port() const { return listeners_.Port(); }
  // Takes and serves connections until the listening is stopped; false when
  // it was stopped (or nothing bound) before it began.
  bool Listen();
  // Ends the listening: at once when it runs, and as soon as it begins when
  // it has not begun yet.
  void StopListening();
  // Ends the listening, then every connection: their reading at once (a
  // request still arriving is not served), and the rest of those still open
  // after `grace` (an answer the peer does not take); then their threads.
  void Stop(std::chrono::milliseconds grace);

  // Counts `bytes` more of the memory request bodies take (the body itself,
  // or what is parsed of it) for the request `req` until it has been
  // answered, against the total of all requests in flight; false, with
  // nothing counted, when that total would be passed.
  bool TakeBodyMemory(const httplib::Request& req, size_t bytes);

  // How much body memory given back, in all, makes the server give the
  // memory freed meanwhile back to the system; and how much taken since no
  // body was last in flight does, once none is again (a burst of calls ends).
  static constexpr size_t kGiveBackEvery = 32 << 20;
  static constexpr size_t kGiveBackWhenIdle = 4 << 20;

 private:
  struct Taken {
    int sock;
    SocketEnds ends;
  };
  // One taking thread: waits for connections and takes them until the
  // listening stops.
  void Take();
  // Takes the connections the kernel holds, a batch at a time, until none is left.
  void TakeWaiting(PeerOwnerLookup* owners);
  // Closes the batch's connections of other users, unread, and admits the rest.
  void Sort(const std::vector<Taken>& batch, PeerOwnerLookup* owners);
  // Whether each peer's socket is the server's own user's; logs each other
  // user (and a peer whose owner cannot be found) once.
  std::vector<bool> OwnUsersPeers(const std::vector<SocketEnds>& ends, PeerOwnerLookup* lookup);
  // Gives the connection a thread (or a place among those waiting for one);
  // false when the server stops, or holds all the connections it may, or the
  // peer its own share.
  bool Admit(const SocketEnds& ends, int sock);
  // Reads and answers the connection's requests, then closes it.
  void Serve(int sock, const SocketEnds& ends);
  void Leave(const std::string& peer, int sock);
  // Gives back what the request counted of the body memory; once enough was
  // given back, the memory freed is given back to the system.
  void GiveBodyMemory(const httplib::Request* req);

  const ConnectionLimits limits_;
  const std::function<void(const std::string&)> log_;
  const uid_t user_;
  LoopbackListeners listeners_;
  int wake_ = -1;           // an eventfd that ends the listening's wait
  int spare_ = -1;          // a file given up when files run out, to take a connection and close it
  std::mutex spareMutex_;
  std::mutex listenMutex_;
  bool listening_ = false;  // Listen() runs
  std::atomic<bool> stopListening_{false};
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<std::string, size_t> peers_;
  std::set<int> open_;  // the sockets of connections admitted (being served or waiting)
  std::set<uid_t> usersRefused_;
  bool ownerUnknownLogged_ = false;
  bool stopping_ = false;
  std::mutex bodyMutex_;
  std::map<const httplib::Request*, size_t> bodyTaken_;  // by the requests being served
  size_t bodyUsed_ = 0;
  size_t givenSinceTrim_ = 0;  // body memory given back since freed memory last went back to the system
  size_t takenSinceIdle_ = 0;  // body memory taken since none was last in flight
  bool trimming_ = false;      // a thread gives freed memory back to the system
  bool trimAgain_ = false;     // and is to do so once more when it is done
  std::unique_ptr<ConnectionThreads> threads_;  // last: its threads end before the rest goes
};

}  // namespace palvexbridge
