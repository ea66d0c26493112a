// The text checks live in png_reader.hpp; image_stream_test.cpp still
// reaches them by these names.
#pragma once

#include "png_reader.hpp"

namespace pngtexts {

using mandelbrot::testing_png::Entries;
using mandelbrot::testing_png::textsBeforePixels;

}  // namespace pngtexts
