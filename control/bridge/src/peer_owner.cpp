#include "peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace palvexbridge {
namespace {

// One end of a TCP connection: its family, its address as in the socket
// address (an IPv4 address in the first word, the rest 0) and its port (both
// in network order). An IPv4 address mapped into IPv6 is taken as IPv4.
struct End {
  int family = 0;
  uint32_t address[4]{};
  uint16_t port = 0;

  bool operator==(const End& o) const {
    return family == o.family && port == o.port && std::memcmp(address, o.address, sizeof address) == 0;
  }
};

End FromWords(int family, const uint32_t words[4], uint16_t port) {
  End e;
  e.port = port;
  const auto* v6 = reinterpret_cast<const in6_addr*>(words);
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(v6)) {
    e.family = AF_INET;
    e.address[0] = words[3];
  } else {
    e.family = family;
    std::memcpy(e.address, words, family == AF_INET ? 4 : 16);
  }
  return e;
}

std::optional<End> EndOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    const uint32_t words[4] = {in.sin_addr.s_addr, 0, 0, 0};
    return FromWords(AF_INET, words, in.sin_port);
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t words[4];
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    return FromWords(AF_INET6, words, in6.sin6_port);
  }
  return std::nullopt;
}

using Lookup = PeerSocket;
constexpr Lookup kNobody{Lookup::Found::Nobody};
constexpr Lookup kUnknown{Lookup::Found::Unknown};

// What the kernel's socket diagnostics answer when asked for the one socket
// whose local end is `local` and remote end `remote` (an exact lookup, not a
// listing): a socket (that one, or where none has those ends, the one
// listening on `local`); that there is none; or nothing (not to be had here).
struct DiagnosticsAnswer {
  enum class Kind { Socket, NoSocket, None } kind = Kind::None;
  inet_diag_msg socket{};
};

// One exact lookup, as the kernel takes it.
struct DiagnosticsRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagnosticsRequest RequestFor(const End& local, const End& remote, uint32_t seq) {
  DiagnosticsRequest m{};
  m.header.nlmsg_len = sizeof m;
  m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.header.nlmsg_flags = NLM_F_REQUEST;
  m.header.nlmsg_seq = seq;
  m.request.sdiag_family = static_cast<uint8_t>(local.family);
  m.request.sdiag_protocol = IPPROTO_TCP;
  m.request.idiag_states = ~0u;
  m.request.id.idiag_sport = local.port;
  m.request.id.idiag_dport = remote.port;
  std::memcpy(m.request.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(m.request.id.idiag_dst, remote.address, sizeof remote.address);
  m.request.id.idiag_cookie[0] = m.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return m;
}

// The answer in one datagram of the kernel's (one message: each exact lookup
// is answered by one), and the request it answers (its sequence number).
std::optional<std::pair<uint32_t, DiagnosticsAnswer>> AnswerIn(const char* data, size_t size) {
  nlmsghdr h;
  if (size < sizeof h) return std::nullopt;
  std::memcpy(&h, data, sizeof h);
  const char* body = data + NLMSG_HDRLEN;
  if (h.nlmsg_type == NLMSG_ERROR && size >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr e;
    std::memcpy(&e, body, sizeof e);
    return std::pair{h.nlmsg_seq, e.error == -ENOENT ? DiagnosticsAnswer{DiagnosticsAnswer::Kind::NoSocket}
                                                     : DiagnosticsAnswer{}};
  }
  // The attributes after the socket's record are not needed: a datagram cut
  // short after the record still answers.
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || size < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  DiagnosticsAnswer a{DiagnosticsAnswer::Kind::Socket};
  std::memcpy(&a.socket, body, sizeof a.socket);
  return std::pair{h.nlmsg_seq, a};
}

// The peer's socket (local end `peer`, remote end `self`) as the socket
// diagnostics show it, when they answered with a socket.
Lookup OwnerFrom(const DiagnosticsAnswer& answer, const End& peer, const End& self) {
  const inet_diag_msg& m = answer.socket;
  const End local = FromWords(m.idiag_family, m.id.idiag_src, m.id.idiag_sport);
  const End remote = FromWords(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport);
  // A socket no process holds (closed, or waiting out its time) has no inode,
  // and the owner it shows tells nothing.
  if (!(local == peer) || !(remote == self) || m.idiag_inode == 0) return kNobody;
  return {Lookup::Found::Owner, m.idiag_uid};
}

// An end as /proc/net/tcp and tcp6 show it: each 32-bit word of the address
// as the kernel holds it, in hex, then the port.
std::string ProcText(const End& e, bool asIPv6) {
  char text[48];
  if (!asIPv6) {
    std::snprintf(text, sizeof text, "%08X:%04X", e.address[0], ntohs(e.port));
  } else {
    uint32_t w[4] = {e.address[0], e.address[1], e.address[2], e.address[3]};
    if (e.family == AF_INET) {  // as mapped into IPv6
      w[0] = w[1] = 0;
      w[2] = htonl(0xFFFF);
      w[3] = e.address[0];
    }
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(e.port));
  }
  return text;
}

// A peer's socket looked for in the tables of /proc/net, by the text of its
// two ends there, and what was found of it.
struct Wanted {
  std::string ends;  // its local end (the peer's), a space, its remote end (ours)
  Lookup* found;
};

// The words of `line` apart, as many as `words` holds; how many it had.
size_t Split(std::string_view line, std::string_view* words, size_t count) {
  size_t n = 0;
  while (n < count) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find(' '), line.size());
    words[n++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  return n;
}

// Reads one of the tables of /proc/net once for all the sockets wanted (a
// line: number, local end, remote end, state, queues, timer, retransmits,
// owner, time-out, inode, ...): each found there gets its owner, each not
// found that no process holds it. False when the table cannot be read.
bool ReadProcTable(const char* path, const std::vector<Wanted>& wanted) {
  std::ifstream table(path);
  if (!table) return false;
  std::unordered_map<std::string_view, std::vector<Lookup*>> byEnds;
  for (const Wanted& w : wanted) {
    *w.found = kNobody;
    byEnds[w.ends].push_back(w.found);
  }
  std::string line, ends;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::string_view words[10];
    if (Split(line, words, 10) < 10) continue;
    ends.assign(words[1]).append(" ").append(words[2]);
    const auto it = byEnds.find(ends);
    if (it == byEnds.end()) continue;
    unsigned long uid = 0, inode = 0;
    std::from_chars(words[7].data(), words[7].data() + words[7].size(), uid);
    std::from_chars(words[9].data(), words[9].data() + words[9].size(), inode);
    for (Lookup* found : it->second) *found = inode == 0 ? kNobody : Lookup{Lookup::Found::Owner, static_cast<uid_t>(uid)};
  }
  return true;
}

// Looks the peers' sockets up in /proc/net/tcp and tcp6, each table read once.
void ReadProcNet(const std::vector<std::pair<End, End>>& peerAndSelf, std::vector<Lookup>* found) {
  const auto text = [](const std::pair<End, End>& ends, bool asIPv6) {
    return ProcText(ends.first, asIPv6) + " " + ProcText(ends.second, asIPv6);
  };
  std::vector<Wanted> v4, v6;
  for (size_t i = 0; i < peerAndSelf.size(); ++i) {
    (*found)[i] = kUnknown;
    if (peerAndSelf[i].first.family == AF_INET) v4.push_back({text(peerAndSelf[i], false), &(*found)[i]});
  }
  // An IPv4 connection belongs to an IPv4 socket, or to an IPv6 one by a
  // mapped address: those not among the first are looked for in the second.
  ReadProcTable("/proc/net/tcp", v4);
  for (size_t i = 0; i < peerAndSelf.size(); ++i) {
    const bool mapped = peerAndSelf[i].first.family == AF_INET && (*found)[i].found == Lookup::Found::Nobody;
    if (peerAndSelf[i].first.family == AF_INET6 || mapped) v6.push_back({text(peerAndSelf[i], true), &(*found)[i]});
  }
  ReadProcTable("/proc/net/tcp6", v6);
}

// Asks the socket diagnostics on `fd` for each of the sockets (local end,
// remote end) asked for, up to kBatch in one message, and reads the answers
// together; `sequence` numbers the requests (the next free number).
void AskDiagnostics(int fd, uint32_t* sequence, const std::vector<std::pair<End, End>>& asked,
                    std::vector<DiagnosticsAnswer>* answers) {
  constexpr size_t kBatch = PeerOwnerLookup::kBatch;
  answers->assign(asked.size(), DiagnosticsAnswer{});
  if (fd < 0) return;
  constexpr size_t kAnswerBytes = 512;
  std::vector<DiagnosticsRequest> requests;
  std::vector<char> received(kBatch * kAnswerBytes);
  mmsghdr messages[kBatch];
  iovec parts[kBatch];
  for (size_t first = 0; first < asked.size(); first += kBatch) {
    const size_t count = std::min(kBatch, asked.size() - first);
    const uint32_t base = *sequence;
    *sequence += static_cast<uint32_t>(count);
    requests.clear();
    for (size_t i = 0; i < count; ++i)
      requests.push_back(RequestFor(asked[first + i].first, asked[first + i].second, base + static_cast<uint32_t>(i)));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
      n = ::sendto(fd, requests.data(), count * sizeof(DiagnosticsRequest), 0,
                   reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(count * sizeof(DiagnosticsRequest))) continue;
    // Each request is answered by one datagram, queued before sendto returns;
    // an answer the kernel could not queue is not waited for past a second.
    for (size_t answered = 0; answered < count;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      for (size_t i = 0; i < kBatch; ++i) {
        parts[i] = {received.data() + i * kAnswerBytes, kAnswerBytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, messages, static_cast<unsigned>(count - answered), MSG_DONTWAIT, nullptr);
      if (got < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) break;
      for (int i = 0; i < got; ++i) {
        const auto answer = AnswerIn(received.data() + static_cast<size_t>(i) * kAnswerBytes,
                                     std::min<size_t>(messages[i].msg_len, kAnswerBytes));
        if (!answer || answer->first - base >= count) continue;  // an answer of an earlier batch given up
        (*answers)[first + (answer->first - base)] = answer->second;
        ++answered;
      }
    }
  }
}

}  // namespace

PeerOwnerLookup::PeerOwnerLookup() : diagnostics_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  // Room for the answers to one batch of requests, which the kernel queues
  // before the first is read.
  const int room = 1 << 20;
  if (diagnostics_ >= 0) ::setsockopt(diagnostics_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

PeerOwnerLookup::~PeerOwnerLookup() {
  if (diagnostics_ >= 0) ::close(diagnostics_);
}

std::vector<PeerSocket> PeerOwnerLookup::LookUp(const std::vector<SocketEnds>& ends, bool diagnostics, bool procNet) {
  std::vector<Lookup> found(ends.size(), kUnknown);
  std::vector<std::pair<End, End>> peerAndSelf;
  std::vector<size_t> at;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::optional<End> peer = EndOf(ends[i].remote), self = EndOf(ends[i].local);
    if (!peer || !self || peer->family != self->family) continue;
    peerAndSelf.emplace_back(*peer, *self);
    at.push_back(i);
  }
  if (diagnostics) {
    std::vector<DiagnosticsAnswer> answers;
    AskDiagnostics(diagnostics_, &sequence_, peerAndSelf, &answers);
    // No socket has the peer's ends, or the diagnostics cannot tell TCP
    // sockets here at all (they say the same then). Until they have shown a
    // TCP socket once, this end tells which: its own socket, or the one
    // listening on its address, is there.
    std::vector<std::pair<End, End>> selves;
    std::vector<size_t> unsure;
    for (size_t j = 0; j < answers.size(); ++j) {
      if (answers[j].kind == DiagnosticsAnswer::Kind::Socket) {
        tellTcp_ = true;
        found[at[j]] = OwnerFrom(answers[j], peerAndSelf[j].first, peerAndSelf[j].second);
      } else if (answers[j].kind == DiagnosticsAnswer::Kind::NoSocket) {
        selves.emplace_back(peerAndSelf[j].second, peerAndSelf[j].first);
        unsure.push_back(j);
      }
    }
    if (!tellTcp_ && !selves.empty()) {
      std::vector<DiagnosticsAnswer> own;
      AskDiagnostics(diagnostics_, &sequence_, selves, &own);
      for (const DiagnosticsAnswer& a : own) tellTcp_ = tellTcp_ || a.kind == DiagnosticsAnswer::Kind::Socket;
    }
    if (tellTcp_)
      for (const size_t j : unsure) found[at[j]] = kNobody;
  }
  std::vector<std::pair<End, End>> left;
  std::vector<size_t> leftAt;
  for (size_t j = 0; j < peerAndSelf.size(); ++j) {
    if (found[at[j]].found != Lookup::Found::Unknown) continue;
    left.push_back(peerAndSelf[j]);
    leftAt.push_back(at[j]);
  }
  if (procNet && !left.empty()) {
    std::vector<Lookup> fromProc(left.size());
    ReadProcNet(left, &fromProc);
    for (size_t j = 0; j < left.size(); ++j) found[leftAt[j]] = fromProc[j];
  }
  return found;
}

std::vector<std::optional<uid_t>> PeerOwnerLookup::Owners(const std::vector<SocketEnds>& ends) {
  std::vector<std::optional<uid_t>> owners;
  for (const Lookup& found : LookUp(ends, true, true))
    owners.push_back(found.found == Lookup::Found::Owner ? std::optional<uid_t>(found.owner) : std::nullopt);
  return owners;
}

std::vector<PeerSocket> PeerOwnerLookup::Sources(const std::vector<SocketEnds>& ends, OwnerSource source) {
  return LookUp(ends, source == OwnerSource::SocketDiagnostics, source == OwnerSource::ProcNet);
}

std::optional<SocketEnds> EndsOf(int sock) {
  SocketEnds ends;
  socklen_t length = sizeof ends.local;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return std::nullopt;
  length = sizeof ends.remote;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) return std::nullopt;
  return ends;
}

std::vector<PeerSocket> LookUpPeers(const std::vector<SocketEnds>& ends, OwnerSource source) {
  return PeerOwnerLookup().Sources(ends, source);
}

std::vector<std::optional<uid_t>> PeerOwners(const std::vector<SocketEnds>& ends) {
  return PeerOwnerLookup().Owners(ends);
}

}  // namespace palvexbridge
