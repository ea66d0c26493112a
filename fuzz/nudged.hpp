// Deep views' centres near a point: the point's decimals with a few drawn
// digits written in at a given place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The anchor with six digits of `digits` written from the given place
// after its point.
inline std::string nudged(const std::string& anchor, int place,
                          std::uint32_t digits) {
  std::string text = anchor;
  if (text.find('.') == std::string::npos) text += ".";
  const std::size_t at = text.find('.') + static_cast<std::size_t>(place);
  if (text.size() < at + 6) text.resize(at + 6, '0');
  for (int i = 0; i < 6; ++i, digits /= 10) {
    text[at + static_cast<std::size_t>(i)] =
        static_cast<char>('0' + digits % 10);
  }
  return text;
}

}  // namespace fuzz
