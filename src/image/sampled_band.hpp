#pragma once

#include <cstdint>

#include "buffer.hpp"
#include "coloring.hpp"
#include "deep_renderer.hpp"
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

/// A row of `pixels` pixels from their sub-pixels' colours (3 bytes each):
/// n rows of `stride` sub-pixels, the row's n x n for pixel x at columns
/// n x .. n x + n - 1. Each component is the mean of the n x n, rounded half
/// up, as generateSampledPixel takes it.
void averageSubpixels(const std::uint8_t* sub, std::int64_t stride,
                      std::int64_t pixels, std::int64_t n, std::uint8_t* rgb);

/// generateSampledPixel's colour of every pixel of range of the view whose
/// sub-pixels fine is (sampleView(view, samples)), row by row, as R, G, B
/// bytes into rgb: counted by kernel, or by deep when given (a renderer of
/// deepSampleView of the view), and coloured by colors, a few rows of
/// sub-pixels at a time.
void renderSampled(RowKernel kernel, const Viewport& fine,
                   const CountColors& colors, std::int64_t samples,
                   const PixelRange& range, std::uint8_t* rgb,
                   SampleScratch& scratch, const DeepRenderer* deep = nullptr);

}  // namespace mandelbrot::image_detail
