#pragma once

#include <functional>
#include <string_view>

#include "render_options.hpp"
#include "round_exchange.hpp"

namespace mandelbrot {

/// Called on a rank at each moment of making the job's file that it passes,
/// with its rank, for tests that end a rank there: "named" (rank 0 has
/// chosen the file's name, no rank knows it), "known" (this rank's
/// handlers know it, before the file is made), "made" (rank 0 has made it).
using ShareMoment = std::function<void(std::string_view moment, int rank)>;

/// Renders the options' image on every rank of the exchange (each calls
/// it), its bands dealt in turn, into a temporary file beside the output
/// that every rank writes through MPI-IO and rank 0 renames over the output
/// once all have written and synced: the file mandelbrot-render writes for
/// the options, byte for byte. Returns the status, 0 or 1; the lowest rank
/// that failed reports why in one line, and no file is left.
int renderShared(const RenderOptions& options, RoundExchange& ranks,
                 const ShareMoment& moment);

}  // namespace mandelbrot
