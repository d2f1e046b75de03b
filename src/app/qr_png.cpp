/*
 * Renders text as a QR code with libqrencode and encodes it with libpng into a greyscale PNG held
 * in memory. QrPng lays out the pixels, and encodeGreyPng streams the PNG through write callbacks
 * that append to a string.
 */
#include "app/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

namespace larkspan::app {
namespace {

constexpr int kQuietZoneModules = 4;

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// Writes an 8-bit greyscale image; libpng reports errors through longjmp, which we turn into a value.
Result<std::string> encodeGreyPng(const std::vector<uint8_t>& pixels, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Fail("png: cannot create info");
  }
  // libpng jumps back here on any error after this point, so the writer is destroyed and a failure
  // is returned instead of going on.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("png: encoding failed");
  }
  // The io pointer is the output string, which appendToString appends each chunk to; the flush
  // callback does nothing because there is nothing to flush.
  png_set_write_fn(png, &out, appendToString, flushNothing);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * size));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> QrPng(std::string_view text, int size) {
  std::string input(text);
  // Version 0 lets libqrencode pick the smallest version that fits the data.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(input.size()), reinterpret_cast<const unsigned char*>(input.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return Fail("qr: text too long to encode");
  const int modules = code->width + 2 * kQuietZoneModules;
  // For a 25-module code, modules is 33 and a size of 360 gives scale 10. The 30 leftover pixels
  // split as 15 per side, so offset is 15 + 40 = 55.
  const int scale = size / modules;
  if (scale < 1) return Fail("qr: image too small for the code");
  const int offset = (size - modules * scale) / 2 + kQuietZoneModules * scale;

  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size, 0xff);
  for (int my = 0; my < code->width; ++my) {
    for (int mx = 0; mx < code->width; ++mx) {
      // The lowest bit of each module byte marks a dark module; every other pixel stays white.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = pixels.data() + static_cast<size_t>(offset + my * scale + dy) * size;
        std::fill_n(row + offset + mx * scale, scale, uint8_t{0});
      }
    }
  }
  return encodeGreyPng(pixels, size);
}

}  // namespace larkspan::app
