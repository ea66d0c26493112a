#pragma once

#include <cstdint>

#include "buffer.hpp"
#include "coloring.hpp"
#include "kernel.hpp"

namespace mandelbrot::image_detail {

/// A worker's memory for sampled pixels, reused from band to band.
struct SampleScratch {
  Buffer<std::int64_t> counts;
  Buffer<EscapeState> states;
  Buffer<std::uint8_t> rgb;
};

/// Scratch for samples (1 to 16) a side, with room for the states
/// when the colouring needs them.
SampleScratch makeSampleScratch(std::int64_t samples, bool states);

/// generateSampledPixel's colour of every pixel of range of the view whose
/// sub-pixels fine is (sampleView(view, samples)), row by row, as R, G, B
/// bytes into rgb: counted by kernel and coloured by colors, a few rows of
/// sub-pixels at a time.
void renderSampled(RowKernel kernel, const Viewport& fine,
                   const CountColors& colors, std::int64_t samples,
                   const PixelRange& range, std::uint8_t* rgb,
                   SampleScratch& scratch);

}  // namespace mandelbrot::image_detail
