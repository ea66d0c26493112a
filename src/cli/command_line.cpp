#include "command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mandelbrot {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal with an exponent, 1e6 or 2.5e3, read exactly in decimal, never
// through a double: an integer only when the exponent leaves no fraction.
NumberStatus readScientific(std::string_view text, std::int64_t& result) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  std::string digits;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) digits += text[i];
  std::int64_t shift = 0;  // the power of ten the digits are to be scaled by
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i, --shift) {
      digits += text[i];
    }
  }
  if (digits.empty() || i >= text.size() || (text[i] | 0x20) != 'e') {
    return NumberStatus::NotANumber;
  }
  ++i;
  const bool down = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return NumberStatus::NotANumber;
  // Beyond 10^4 any non-zero value is out of 64 bits, or has a fraction.
  std::int64_t exponent = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return NumberStatus::NotANumber;
    exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 10000);
  }
  shift += down ? -exponent : exponent;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) {
    result = 0;
    return NumberStatus::Ok;
  }
  for (; shift < 0; ++shift) {
    if (digits.back() != '0') return NumberStatus::NotANumber;
    digits.pop_back();
  }
  if (static_cast<std::int64_t>(digits.size()) + shift > 19) {
    return NumberStatus::TooLarge;
  }
  digits.append(static_cast<std::size_t>(shift), '0');
  // At most 19 digits: below 10^19, which fits an unsigned 64-bit integer.
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (magnitude > (negative ? limit : limit - 1)) return NumberStatus::TooLarge;
  result = negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
  return NumberStatus::Ok;
}

// The length of the UTF-8 sequence at the start of text, or 0 when it is
// not one: overlong forms, surrogates and code points past U+10FFFF are not.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const auto follows = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char first = byte(0);
  if (first >= 0xC2 && first <= 0xDF) return follows(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned char second = byte(1);
    const bool ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : first == 0xED ? second >= 0x80 && second <= 0x9F
                                    : follows(1);
    return ok && follows(2) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned char second = byte(1);
    const bool ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                    : follows(1);
    return ok && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

void appendHex(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// The help's column: names and values at the left, the help from here on.
constexpr std::size_t kHelpColumn = 26;

}  // namespace

std::string unexpected(std::string_view argument) {
  return "unexpected argument " + inQuotes(argument) + " (see --help)";
}

SplitArgument splitArgument(std::string_view argument,
                            std::span<const OptionShape> shapes) {
  SplitArgument split;
  if (argument.size() < 2 || argument[0] != '-') {
    split.error = unexpected(argument);
    return split;
  }
  const auto find = [&](auto matches) -> bool {
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      if (matches(shapes[k])) {
        split.option = k;
        return true;
      }
    }
    return false;
  };
  if (argument.starts_with("--")) {
    std::string_view name = argument;
    if (const std::size_t equals = argument.find('=');
        equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      split.value = argument.substr(equals + 1);
    }
    if (!find([&](const OptionShape& s) { return s.name == name; })) {
      split.error = "unknown option " + inQuotes(name) + " (see --help)";
    } else if (split.value && !shapes[split.option].takesValue) {
      split.error = std::string(name) + " takes no value";
    }
    return split;
  }
  // -oFILE as well as -o FILE; flags stand alone.
  const bool known = find([&](const OptionShape& s) {
    return s.letter != 0 && s.letter == argument[1];
  });
  if (!known || (!shapes[split.option].takesValue && argument.size() > 2)) {
    split.error = "unknown option " + inQuotes(argument) + " (see --help)";
  } else if (argument.size() > 2) {
    split.value = argument.substr(2);
  }
  return split;
}

bool isValue(std::span<const char* const> arguments, std::size_t next) {
  return next < arguments.size() &&
         !std::string_view(arguments[next]).starts_with("--");
}

std::string optionHelpLine(std::string_view name, char letter,
                           std::string_view valueName, std::string_view help) {
  std::string text = "  ";
  if (letter != 0) {
    text += '-';
    text += letter;
    text += ", ";
  } else {
    text += "    ";
  }
  text += name;
  if (!valueName.empty()) {
    text += ' ';
    text += valueName;
  }
  bool first = true;
  while (first || !help.empty()) {
    const std::size_t newline = help.find('\n');
    const std::string_view line = help.substr(0, newline);
    const std::size_t at = first ? text.size() : 0;
    if (!first) text += '\n';
    text.append(at < kHelpColumn ? kHelpColumn - at : 1, ' ');
    text += line;
    help = newline == std::string_view::npos ? std::string_view()
                                             : help.substr(newline + 1);
    first = false;
  }
  return text + '\n';
}

std::string_view trimmed(std::string_view text) {
  // Blanks around a number are dropped (a value pasted with a space is
  // still the number); what strtoll or strtod would skip inside is not.
  const auto blank = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

NumberStatus integerOf(std::string_view value, std::int64_t& result) {
  const std::string text(trimmed(value));
  if (text.empty()) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') {
    return readScientific(text, result);
  }
  if (errno == ERANGE) return NumberStatus::TooLarge;
  result = parsed;
  return NumberStatus::Ok;
}

NumberStatus doubleOf(std::string_view value, double& result) {
  const std::string text(trimmed(value));
  if (text.empty()) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return NumberStatus::NotANumber;
  // An underflow still gives the nearest double (zero or subnormal), which
  // is the number written; an overflow would silently become infinite.
  if (errno == ERANGE && std::isinf(parsed)) return NumberStatus::TooLarge;
  result = parsed;
  return NumberStatus::Ok;
}

std::string readInteger(std::string_view name, std::string_view text,
                        std::int64_t low, std::int64_t high,
                        std::int64_t& value) {
  std::int64_t parsed = 0;
  const NumberStatus status = integerOf(text, parsed);
  if (status != NumberStatus::Ok) {
    return std::string(name) + ": " + inQuotes(text) +
           (status == NumberStatus::TooLarge ? " does not fit in 64 bits"
                                             : " is not an integer");
  }
  if (parsed < low || parsed > high) {
    return std::string(name) + ": " + std::to_string(parsed) +
           " is out of range (" + std::to_string(low) + " to " +
           std::to_string(high) + ")";
  }
  value = parsed;
  return {};
}

std::string readDouble(std::string_view name, std::string_view text,
                       double& value) {
  const NumberStatus status = doubleOf(text, value);
  if (status == NumberStatus::Ok) return {};
  return std::string(name) + ": " + inQuotes(text) +
         (status == NumberStatus::TooLarge ? " is beyond the range of a double"
                                           : " is not a number");
}

std::string readChoice(std::string_view name, std::string_view text,
                       std::string_view what,
                       std::span<const std::string_view> choices,
                       std::size_t& index) {
  const std::string wanted = lowercase(text);
  for (std::size_t k = 0; k < choices.size(); ++k) {
    if (wanted == choices[k]) {
      index = k;
      return {};
    }
  }
  std::string list;
  for (std::size_t k = 0; k < choices.size(); ++k) {
    list += k == 0 ? "" : k + 1 == choices.size() ? " or " : ", ";
    list += choices[k];
  }
  return std::string(name) + ": " + inQuotes(text) + " is not " +
         std::string(what) + " (" + list + ")";
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string inQuotes(std::string_view text, std::size_t limit) {
  std::string out = "'";
  std::size_t i = 0;
  const std::size_t end = std::min(limit, text.size());
  while (i < end) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        appendHex(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(text.substr(i));
    // U+0080..U+009F are control characters too (C2 80..C2 9F).
    const bool control = length == 2 && c == 0xC2 &&
                         static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || control) {
      const std::size_t bytes = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < bytes; ++k) {
        appendHex(out, static_cast<unsigned char>(text[i + k]));
      }
      i += bytes;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  if (end < text.size()) out += "...";
  out += '\'';
  return out;
}

std::int64_t hardwareThreads(std::int64_t most) {
  const auto n = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  return std::clamp<std::int64_t>(n, 1, most);
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string writeStandardOutput(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    return std::string("cannot write to standard output: ") +
           std::strerror(errno);
  }
  return {};
}

}  // namespace mandelbrot
