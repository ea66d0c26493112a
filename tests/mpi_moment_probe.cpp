// mandelbrot-render-mpi whose rank MANDELBROT_KILL_RANK kills itself with
// SIGKILL at the moment MANDELBROT_KILL_AT of making the job's file: a rank
// lost at an exact moment, which no timing from outside can hit.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render_mpi.hpp"

int main(int argc, char** argv) {
  const char* at = std::getenv("MANDELBROT_KILL_AT");
  const char* rank = std::getenv("MANDELBROT_KILL_RANK");
  const std::string moment = at != nullptr ? at : "";
  const int victim = rank != nullptr ? std::atoi(rank) : -1;
  return mandelbrot::runRenderMpi(argc, argv,
                                  [&](std::string_view name, int mine) {
                                    if (name == moment && mine == victim)
                                      std::raise(SIGKILL);
                                  });
}
