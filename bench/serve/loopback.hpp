// What the server's load and fuzz tools share: the server's address, which
// is always 127.0.0.1, sockets to it with deadlines, responses read back
// from the bytes, and the server's memory and descriptors as /proc shows
// them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace servebench {

using Clock = std::chrono::steady_clock;

/// Seconds from then to now.
double secondsSince(Clock::time_point then);

/// Now plus seconds.
Clock::time_point after(double seconds);

/// The name reports start with; set once by main.
void setProgram(std::string_view name);

/// Prints "program: message" on stderr and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);

/// The server the tools talk to: a port on 127.0.0.1.
struct Server {
  std::uint16_t port = 8080;
};

/// HOST:PORT, the value of option name, into server; why it is refused, or
/// empty. Any host but 127.0.0.1 is refused: these tools are for one's own
/// server.
std::string readServer(std::string_view name, std::string_view text,
                       Server& server);

/// Raises the soft limit on open files to the hard one and returns it.
std::size_t raiseFileLimit();

/// A non-blocking socket whose connection to the server has started, from
/// 127.0.0.source (0 for 1) with a receive buffer of that many bytes (0 for
/// the system's); -1 with errno when it cannot start.
int startConnect(const Server& server, int source, int receiveBuffer);

/// A connected non-blocking socket to the server, or -1 with errno (ETIMEDOUT
/// at the deadline).
int connectBy(const Server& server, Clock::time_point deadline,
              int receiveBuffer = 0);

/// Whether all of bytes went out by the deadline; stops at an error
/// (EPIPE, ECONNRESET), which errno keeps.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline);

/// Waits until fd is readable (or has an error or its end) by the deadline.
bool waitReadable(int fd, Clock::time_point deadline);

/// One response as it arrived: status, head and as much body as kept.
struct Response {
  int status = 0;
  std::string head;  // the status line and headers, CRLFs included
  std::string body;  // the first bytes of the body, up to the reader's keep
  std::uint64_t bodyBytes = 0;  // the whole body's size
  bool complete = false;
};

/// The value of a header of a response's head (the first, any case), or
/// empty.
std::string headerValue(std::string_view head, std::string_view name);

/// Takes a connection's bytes apart into responses: by Content-Length, by
/// chunks, or to the connection's end; interim 1xx answers are skipped.
class ResponseReader {
 public:
  /// Keeps up to keepBody bytes of each body.
  explicit ResponseReader(std::size_t keepBody = std::size_t{1} << 20);

  /// Says which of the responses still to come answer a HEAD (no body).
  void answersHead(std::vector<bool> heads);

  /// Takes the next bytes of the connection.
  void feed(std::string_view bytes);

  /// The connection has ended: a body delimited by its end completes.
  void end();

  /// Takes an answer whose head came and none of its body for one with no
  /// body (to a request that was a HEAD after all).
  void settle();

  /// The complete responses, in order.
  const std::vector<Response>& responses() const { return done_; }

  /// Whether bytes of a response not yet complete have come.
  bool midResponse() const { return started_; }

  /// The response being read (valid while midResponse()).
  const Response& current() const { return current_; }

  /// Why the bytes are no HTTP response, or empty.
  const std::string& malformed() const { return malformed_; }

 private:
  enum class State {
    Head,
    Length,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailer,
    ToEnd
  };
  void startBody();
  void frameBody();
  bool awaitsBody() const;
  void finish();
  void takeBody(std::string_view& bytes, std::uint64_t most);
  bool takeLine(std::string_view& bytes, std::string& line);

  std::size_t keep_;
  std::vector<bool> heads_;
  std::vector<Response> done_;
  Response current_;
  State state_ = State::Head;
  bool started_ = false;
  bool reopenable_ = false;  // the last answer had no body, maybe wrongly
  std::uint64_t left_ = 0;
  std::string line_;
  std::string malformed_;
};

/// What reading a connection's responses came to.
struct Exchange {
  std::vector<Response> responses;
  bool closed = false;      // the server ended the connection (EOF)
  bool reset = false;       // ... with a reset (ECONNRESET)
  bool timedOut = false;    // the deadline came first
  std::string malformed;    // why the bytes are no response, or empty
  std::string error;        // why connecting, sending or reading failed
  std::uint64_t bytes = 0;  // all bytes received
};

/// Reads responses from fd until count of them are complete (0: until the
/// connection ends), it ends, or the deadline.
Exchange readResponses(int fd, std::size_t count, Clock::time_point deadline,
                       ResponseReader& reader);

/// Connects, sends request, reads one response; closes the connection.
Exchange fetchOnce(const Server& server, std::string_view request,
                   double timeoutSeconds);

/// The server's memory and more, as /proc/PID shows them.
struct ProcessState {
  bool alive = false;
  std::int64_t rssKiB = 0;   // VmRSS
  std::int64_t peakKiB = 0;  // VmHWM
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;  // entries of /proc/PID/fd
};

/// The state of process pid (alive false when it is gone).
ProcessState processState(pid_t pid);

/// The median, 99th percentile (nearest rank) and largest of values, which
/// are sorted in place; zeros when empty.
struct Spread {
  double median = 0;
  double p99 = 0;
  double max = 0;
  double min = 0;
};
Spread spreadOf(std::vector<double>& values);

}  // namespace servebench
