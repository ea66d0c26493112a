#include "report.hpp"

#include <unistd.h>

#include <string>

namespace mandelbrot {

void reportMpi(std::string_view message, std::string_view program) {
  std::string line(program);
  line += ": ";
  line += message;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool noneFailed(RoundExchange& ranks, const std::string& error,
                std::string_view program) {
  const int first = ranks.firstFailed(!error.empty());
  if (first == ranks.rank()) reportMpi(error, program);
  return first < 0;
}

}  // namespace mandelbrot
