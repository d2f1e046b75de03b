/*
 * Checks QrPng, which renders text as a QR code PNG. The output must begin with the PNG signature,
 * declare 360 by 360 pixels in its IHDR, and read back as the same text with the zbarimg tool;
 * text that no QR code can hold must give an error.
 */
#include "app/qr_png.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace larkspan::app {
namespace {

// Decodes a PNG with zbarimg, as a phone camera would read the screen.
std::string decodeWithZbar(const std::string& png) {
  // The process id in the name keeps parallel runs from overwriting each other's image.
  auto path = std::filesystem::temp_directory_path() / ("larkspan-qr-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  std::string cmd = "zbarimg --raw -q '" + path.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(QrPng, IsA360SquarePngThatDecodesToTheLink) {
  const std::string link =
      "larkspan://pair?id=12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"
      "&a=%2Fip4%2F192.168.1.20%2Ftcp%2F4001&a=%2Fip4%2F192.168.1.20%2Fudp%2F4001%2Fquic-v1"
      "&a=%2Fip6%2Ffd00%3A%3A1%2Ftcp%2F4001";
  auto png = QrPng(link);
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*png)[i])); };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
  };
  // After the 8-byte signature come IHDR's 4-byte length and 4-byte type, so width sits at offset
  // 16 and height at 20, big-endian.
  EXPECT_EQ(be32(16), 360u);  // IHDR width
  EXPECT_EQ(be32(20), 360u);  // IHDR height
  EXPECT_EQ(decodeWithZbar(*png), link);
}

TEST(QrPng, TextTooLongForAnyCodeIsAnError) {
  // 5000 bytes exceed the byte-mode capacity of the largest QR version at any error level.
  EXPECT_FALSE(QrPng(std::string(5000, 'a')));
}

}  // namespace
}  // namespace larkspan::app
