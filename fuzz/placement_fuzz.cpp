// A pinboard line, as grep hands it over, read for the window position and
// then kept on a screen of a size the input gives: the position is read
// without touching bytes outside the line, and after keep_on_screen the
// window keeps clear of the right and bottom edges by the rule's margins.
#include <string>

#include "input.h"
#include "window/placement.h"

namespace {

// The window's size in layout units, as the window passes it.
constexpr int kWinW = 170;
constexpr int kWinH = 240;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  // X screens are at most 32767 pixels a side.
  const int scrW = static_cast<int>(in.number() & 0x7fff);
  const int scrH = static_cast<int>(in.number() & 0x7fff);
  const std::string line = in.bytes();

  const torbelk::ScreenPoint from = torbelk::position_from_line(line);
  if (line.empty()) FUZZ_CHECK(from.x == 400 && from.y == 400);

  const int fromX = from.x, fromY = from.y;
  const torbelk::ScreenPoint kept = torbelk::keep_on_screen(from, kWinW, kWinH, scrW, scrH);
  const int winX = kept.x, winY = kept.y;
  FUZZ_CHECK(static_cast<long long>(winX) + kWinW - 30 <= scrW);
  FUZZ_CHECK(static_cast<long long>(winY) + kWinH <= static_cast<long long>(scrH) - 70);
  // Only a move toward the screen's inside, and none when it already fits.
  FUZZ_CHECK(winX <= fromX && winY <= fromY);
  if (static_cast<long long>(fromX) + kWinW - 30 <= scrW) FUZZ_CHECK(winX == fromX);
  if (static_cast<long long>(fromY) + kWinH <= static_cast<long long>(scrH) - 70)
    FUZZ_CHECK(winY == fromY);
  return 0;
}
