#include "listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve_limits.hpp"

namespace mandelbrot {

namespace {

// The port a bound socket has, or -1.
int boundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// One address of the host, without SO_REUSEPORT, with which a second server
// on a busy port would start anyway; the errno of the step that failed, or
// 0.
int listenAt(const addrinfo& at, int& socket) {
  socket =
      ::socket(at.ai_family, at.ai_socktype | SOCK_CLOEXEC, at.ai_protocol);
  if (socket < 0) return errno;
  const int yes = 1;
  const int no = 0;
  // Accepted connections inherit it: a tile's headers and body go out in
  // separate writes, and Nagle with delayed acknowledgements would hold
  // each response for about 40 ms.
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // A restart binds while the last run's connections are in TIME_WAIT;
  // a port another socket listens on still refuses.
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // --bind :: serves IPv4 clients too.
  if (at.ai_family == AF_INET6) {
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // When a flood keeps the event threads from accepting for a moment, the
  // kernel drops the connections beyond the backlog, which then wait a
  // second or more to try again.
  if (::bind(socket, at.ai_addr, at.ai_addrlen) != 0 ||
      ::listen(socket, kListenBacklog) != 0) {
    const int error = errno;
    ::close(socket);
    socket = -1;
    return error;
  }
  return 0;
}

}  // namespace

Listener listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup =
      ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    return {
        -1, -1,
        lookup == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(lookup)};
  }
  Listener listener;
  int firstError = 0;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int error = listenAt(*at, listener.socket);
    if (error == 0) break;
    if (firstError == 0) firstError = error;
  }
  ::freeaddrinfo(found);
  if (listener.socket < 0) {
    listener.error = std::strerror(firstError != 0 ? firstError : EINVAL);
  } else {
    listener.port = boundPort(listener.socket);
  }
  return listener;
}

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

}  // namespace mandelbrot
