#include "fuzz_cases.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace servebench {

std::uint64_t Random::next() {
  state_ += 0x9e3779b97f4a7c15u;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The modulo's bias is below 2^-40 for every n used here, and the same
// everywhere, which is what a replay needs.
std::uint64_t Random::below(std::uint64_t n) { return next() % n; }

std::int64_t Random::between(std::int64_t low, std::int64_t high) {
  return low + static_cast<std::int64_t>(
                   below(static_cast<std::uint64_t>(high - low) + 1));
}

namespace {

using namespace std::string_view_literals;

// Lines longer than any server's limit and than the 1.1 MB that once grew
// today's server by hundreds of MB, but small enough that tens of cases at
// once stay a few tens of MB here.
constexpr std::int64_t kLongest = 1200000;

template <std::size_t N>
std::string_view pick(Random& r, const std::array<std::string_view, N>& from) {
  return from[r.below(N)];
}

void tag(std::string& what, std::string_view kind) {
  if (!what.empty()) what += ' ';
  what += kind;
}

std::string junk(Random& r, std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (char& c : bytes) c = static_cast<char>(r.below(256));
  return bytes;
}

// A number as a parameter or path segment: mostly one the server takes.
std::string number(Random& r, std::int64_t low, std::int64_t high) {
  static constexpr std::array<std::string_view, 12> odd = {
      "-1",
      "99999999999999999999",
      "",
      "0x10",
      "1e3",
      " 1",
      "+1",
      "%31",
      "1.5",
      "00000000000000000000001",
      "9223372036854775808",
      "nan"};
  if (r.oneIn(6)) return std::string(pick(r, odd));
  return std::to_string(r.between(low, high));
}

std::string tileTarget(Random& r, std::string& what) {
  tag(what, "tile");
  const std::int64_t level = r.oneIn(8) ? r.between(0, 60) : r.between(0, 8);
  const std::int64_t side = std::int64_t{1}
                            << std::min<std::int64_t>(level, 62);
  std::string target = "/tile/" + number(r, 0, level) + "/" +
                       number(r, 0, side - 1) + "/" + number(r, 0, side - 1) +
                       (r.oneIn(20) ? ".jpg" : ".png");
  static constexpr std::array<std::string_view, 10> params = {
      "iterations=",  "coloring=", "iterations=5&iterations=5", "=",
      "&&",           "unknown=1", "iterations=%35%30",         "%zz=1",
      "coloring=%00", "iterations"};
  static constexpr std::array<std::string_view, 5> colorings = {
      "classic", "cyclic", "smooth", "Smooth", "plaid"};
  const auto count = r.below(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    target += i == 0 ? '?' : '&';
    std::string_view param = pick(r, params);
    target += param;
    if (param == "iterations=") target += number(r, 1, 3000);
    if (param == "coloring=") target += pick(r, colorings);
  }
  return target;
}

std::string viewTarget(Random& r, std::string& what) {
  tag(what, "view");
  // Small views: one is saved at a time, and the fuzz should not wait.
  std::string target =
      "/view.png?re=" + number(r, -3, 3) + "&im=" + number(r, -3, 3) +
      "&zoom=" + number(r, 1, 1000000) + "&width=" + number(r, 1, 64) +
      "&height=" + number(r, 1, 64);
  if (r.oneIn(2)) target += "&iterations=" + number(r, 1, 2000);
  if (r.oneIn(3)) target += "&coloring=smooth";
  if (r.oneIn(5)) target += "&width=3";
  return target;
}

std::string target(Random& r, std::string& what) {
  static constexpr std::array<std::string_view, 16> plain = {
      "/",
      "/explorer.js",
      "/style.css",
      "/leaflet.js",
      "/leaflet.css",
      "/nothing",
      "*",
      "http://127.0.0.1/",
      "/../../etc/passwd",
      "//",
      "/%2e%2e/",
      "/style.css?x=1",
      "/?",
      "/tile/",
      "/tile/1/2",
      "/\x01"};
  switch (r.below(6)) {
    case 0:
    case 1:
      return tileTarget(r, what);
    case 2:
      return viewTarget(r, what);
    case 3:
      if (r.oneIn(4)) {
        tag(what, "long-target");
        std::string path(static_cast<std::size_t>(r.between(2, kLongest)), 'a');
        path[0] = '/';
        return path;
      }
      [[fallthrough]];
    default:
      return std::string(pick(r, plain));
  }
}

std::string method(Random& r, std::string& what) {
  static constexpr std::array<std::string_view, 12> odd = {
      "POST",  "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT",
      "PATCH", "get", "",       "G ET",    "BREW",  "GET\0"sv};
  const auto roll = r.below(20);
  if (roll < 13) return "GET";
  if (roll < 16) return "HEAD";
  tag(what, "method");
  if (roll == 19)
    return r.oneIn(2) ? junk(r, r.between(1, 16))
                      : std::string(
                            static_cast<std::size_t>(r.between(1, 70000)), 'M');
  return std::string(pick(r, odd));
}

std::string version(Random& r, std::string& what) {
  static constexpr std::array<std::string_view, 9> odd = {
      "HTTP/0.9", "HTTP/2.0", "HTTP/1.10",    "http/1.1", "HTTP/1.1 x",
      "",         "HTTP/",    "HTTP/1.1\0"sv, "HTTP/9.9"};
  const auto roll = r.below(12);
  if (roll < 8) return "HTTP/1.1";
  if (roll < 10) return "HTTP/1.0";
  tag(what, "version");
  return std::string(pick(r, odd));
}

std::string range(Random& r, std::string& what) {
  tag(what, "range");
  static constexpr std::array<std::string_view, 12> odd = {
      "bytes=0-",
      "bytes=0-0",
      "bytes=-1",
      "bytes=5-1",
      "bytes=-0",
      "bytes=0-1,2-3",
      "pages=0-1",
      "bytes=",
      "bytes=a-b",
      "bytes=1-2-3",
      "bytes=18446744073709551615-",
      "bytes=999999999999999999999-"};
  if (!r.oneIn(4)) return std::string(pick(r, odd));
  // Many ranges of the whole: rarely 1,300, which made today's server send
  // 183 MB for a 141 KB file.
  const std::int64_t n = r.oneIn(50) ? 1300 : r.between(2, 60);
  std::string ranges = "bytes=0-";
  for (std::int64_t i = 1; i < n; ++i) ranges += ",0-";
  return ranges;
}

// A chunked body, right or wrong in one of the ways servers trip on.
std::string chunked(Random& r, std::string& what) {
  static constexpr std::array<std::string_view, 10> bodies = {
      "5\r\nhello\r\n0\r\n\r\n",
      "zz\r\nhello\r\n0\r\n\r\n",
      "ffffffffffffffffffff\r\nx\r\n",
      "5\r\nhello0\r\n\r\n",
      "-1\r\nx\r\n0\r\n\r\n",
      "5;ext=1\r\nhello\r\n0\r\n\r\n",
      "5\r\nhel",
      "0\r\nTrailer: x\r\n\r\n",
      "7fffffffffffffff\r\n",
      "\r\n\r\n"};
  const auto body = r.below(bodies.size());
  tag(what, body == 0 ? "chunked" : "bad-chunked");
  return std::string(bodies[body]);
}

// The headers and body of one request, with its line end.
std::string headers(Random& r, std::string& body, std::string& what) {
  std::string h;
  if (!r.oneIn(10)) h += "Host: 127.0.0.1\r\n";
  if (r.oneIn(30)) h += "Host: a\r\nHost: b\r\n";
  if (r.oneIn(6)) h += "Range: " + range(r, what) + "\r\n";
  if (r.oneIn(10)) {
    const std::string length = number(r, 0, 100);
    tag(what, "content-length");
    h += "Content-Length: " + length + "\r\n";
    if (r.oneIn(4)) h += "Content-Length: 7\r\n";
    body = junk(r, r.between(0, 120));
  } else if (r.oneIn(10)) {
    h += "Transfer-Encoding: chunked\r\n";
    body = chunked(r, what);
  }
  if (r.oneIn(20)) h += "Expect: 100-continue\r\n";
  if (r.oneIn(15)) {
    tag(what, "many-headers");
    const std::int64_t n = r.between(100, 10000);
    for (std::int64_t i = 0; i < n; ++i)
      h += "X-" + std::to_string(i) + ": v\r\n";
  }
  if (r.oneIn(15)) {
    tag(what, "long-header");
    h += "X-Long: " +
         std::string(static_cast<std::size_t>(r.between(1, kLongest)), 'b') +
         "\r\n";
  }
  if (r.oneIn(25)) {
    static constexpr std::array<std::string_view, 6> odd = {
        "NoColon\r\n",      "Space : x\r\n", " folded\r\n",
        ": empty-name\r\n", "X\x01Y: z\r\n", "X-Null: a\0b\r\n"sv};
    tag(what, "odd-header");
    h += pick(r, odd);
  }
  return h;
}

std::string request(Random& r, bool last, std::vector<bool>& heads,
                    std::string& what) {
  const std::string m = method(r, what);
  heads.push_back(m == "HEAD");
  std::string body;
  std::string text =
      m + " " + target(r, what) + " " + version(r, what) + "\r\n";
  text += headers(r, body, what);
  if (last && r.oneIn(2)) text += "Connection: close\r\n";
  if (!last && r.oneIn(10)) text += "Connection: keep-alive\r\n";
  return text + "\r\n" + body;
}

void changeLineEnds(Random& r, std::string& bytes, std::string& what) {
  tag(what, "line-ends");
  const std::string_view to = r.oneIn(2) ? "\n" : (r.oneIn(2) ? "\r" : "\n\r");
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t crlf = bytes.find("\r\n", at);
    out.append(bytes, at,
               crlf == std::string::npos ? std::string::npos : crlf - at);
    if (crlf == std::string::npos) break;
    out += r.oneIn(3) ? std::string_view("\r\n") : to;
    at = crlf + 2;
  }
  bytes.swap(out);
}

void mutate(Random& r, std::string& bytes, std::string& what) {
  if (bytes.empty()) return;
  if (r.oneIn(6)) {
    tag(what, "flips");
    for (auto n = r.between(1, 8); n > 0; --n) {
      bytes[r.below(bytes.size())] ^= static_cast<char>(1 << r.below(8));
    }
  }
  if (r.oneIn(10)) {
    tag(what, "nulls");
    for (auto n = r.between(1, 4); n > 0; --n) {
      bytes.insert(
          bytes.begin() + static_cast<std::ptrdiff_t>(r.below(bytes.size())),
          '\0');
    }
  }
  if (r.oneIn(12)) changeLineEnds(r, bytes, what);
  if (r.oneIn(8)) {
    tag(what, "cut");
    bytes.resize(r.below(bytes.size()));
  }
  if (r.oneIn(10)) {
    tag(what, "garbage-after");
    bytes += junk(r, r.between(1, 2000));
  }
}

}  // namespace

FuzzCase makeCase(std::uint64_t seed, std::uint64_t index) {
  Random r(seed * 0x2545f4914f6cdd1du ^ index);
  FuzzCase c;
  const auto roll = r.below(20);
  c.requests = static_cast<std::size_t>(roll < 15   ? 1
                                        : roll < 19 ? r.between(2, 5)
                                                    : r.between(6, 50));
  if (c.requests > 1) tag(c.what, "pipelined");
  std::string bytes;
  for (std::size_t i = 0; i < c.requests; ++i) {
    bytes += request(r, i + 1 == c.requests, c.heads, c.what);
  }
  mutate(r, bytes, c.what);
  // In pieces now and then, a few with pauses, so that a request's parts
  // arrive in reads of their own.
  const auto pieces = r.oneIn(4) ? r.between(2, 6) : 1;
  std::vector<std::size_t> cuts;
  for (std::int64_t i = 1; i < pieces && !bytes.empty(); ++i) {
    cuts.push_back(r.below(bytes.size()));
  }
  std::sort(cuts.begin(), cuts.end());
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    c.pieces.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  c.pieces.push_back(bytes.substr(from));
  if (pieces > 1 && r.oneIn(3))
    c.pauseMilliseconds = static_cast<int>(r.between(5, 150));
  c.halfClose = r.oneIn(7);
  if (c.halfClose) tag(c.what, "half-close");
  if (c.what.empty()) c.what = "plain";
  return c;
}

}  // namespace servebench
