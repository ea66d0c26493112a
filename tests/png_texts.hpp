// A PNG's text entries as libpng reads them, for the tests of what a file
// says about its view.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace pngtexts {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Texts {
  bool read = false;  // libpng read the whole file without an error
  Entries beforePixels;
  Entries afterPixels;
  bool allUncompressed = true;  // every entry a tEXt, none zTXt or iTXt
};

struct Source {
  const std::string* file;
  std::size_t at;
};

inline void readFromString(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->file->size() - source->at < size) png_error(png, "truncated");
  std::memcpy(out, source->file->data() + source->at, size);
  source->at += size;
}

inline void collect(png_structp png, png_infop info, Texts& texts,
                    Entries& into) {
  png_textp entries = nullptr;
  int count = 0;
  png_get_text(png, info, &entries, &count);
  for (int i = 0; i < count; ++i) {
    into.emplace_back(entries[i].key,
                      std::string(entries[i].text, entries[i].text_length));
    texts.allUncompressed = texts.allUncompressed &&
                            entries[i].compression == PNG_TEXT_COMPRESSION_NONE;
  }
}

// The entries libpng finds before the first IDAT (png_read_info) and after
// the last (png_read_end), with every row read between them. What a
// longjmp out of libpng would skip is on the heap.
inline Texts readTexts(const std::string& file) {
  struct State {
    Texts texts;
    std::vector<png_byte> row;
  };
  State* state = new State;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  Source source{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, &end);
    delete state;
    return Texts{};
  }
  png_set_read_fn(png, &source, readFromString);
  png_read_info(png, info);
  Texts& texts = state->texts;
  collect(png, info, texts, texts.beforePixels);
  state->row.resize(png_get_rowbytes(png, info));
  for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
    png_read_row(png, state->row.data(), nullptr);
  }
  png_read_end(png, end);
  collect(png, end, texts, texts.afterPixels);
  png_destroy_read_struct(&png, &info, &end);
  Texts result = std::move(texts);
  delete state;
  result.read = true;
  return result;
}

// The entries of a PNG that must carry them all before its pixels, as
// tEXt; a file that does otherwise fails the test.
inline Entries textsBeforePixels(const std::string& file) {
  const Texts texts = readTexts(file);
  EXPECT_TRUE(texts.read) << "libpng cannot read the PNG";
  EXPECT_TRUE(texts.afterPixels.empty()) << "texts after the pixels";
  EXPECT_TRUE(texts.allUncompressed) << "texts other than tEXt";
  return texts.beforePixels;
}

}  // namespace pngtexts
