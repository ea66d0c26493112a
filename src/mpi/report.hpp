#pragma once

#include <string>
#include <string_view>

#include "round_exchange.hpp"

namespace mandelbrot {

/// Writes "<program>: <message>" and a line feed to standard error, as one
/// write where the system allows.
void reportMpi(std::string_view message,
               std::string_view program = "mandelbrot-render-mpi");

/// Whether no rank of the exchange has an error (each calls it with its
/// own, empty for none); the lowest rank that has one reports it, so that
/// a failure is told once.
bool noneFailed(RoundExchange& ranks, const std::string& error,
                std::string_view program = "mandelbrot-render-mpi");

}  // namespace mandelbrot
