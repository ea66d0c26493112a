#pragma once

#include "render_options.hpp"
#include "round_exchange.hpp"

namespace mandelbrot {

/// Renders the options' image on every rank of the exchange (each calls
/// it), its bands dealt in turn, into a temporary file beside the output
/// that every rank writes through MPI-IO and rank 0 renames over the output
/// once all have written and synced: the file mandelbrot-render writes for
/// the options, byte for byte. Returns the status, 0 or 1; the lowest rank
/// that failed reports why in one line, and no file is left.
int renderShared(const RenderOptions& options, RoundExchange& ranks);

}  // namespace mandelbrot
