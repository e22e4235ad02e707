// XPM writing: a C array of strings, as programs read and write it. The colours are
// reduced to at most 256 by libimagequant, dithered; a pixel less than half opaque is
// "None". One character a pixel for up to 64 colours, else two.
#include <string>

#include "codecs.h"
#include "quantise.h"

namespace morvex {

void write_xpm(RowSource& rows, const WriteSettings&, Sink& sink, Budget& budget) {
  const Paletted p = quantise(rows, budget);
  // Characters that need no escape in a C string.
  static constexpr char kKeys[] =
      " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^()_`'][{}|";
  constexpr size_t kKeyCount = sizeof kKeys - 1;
  const size_t n = p.colours();
  const int cpp = n <= 64 ? 1 : 2;
  auto key = [&](size_t i) {
    return cpp == 1 ? std::string(1, kKeys[i])
                    : std::string{kKeys[i % kKeyCount], kKeys[i / kKeyCount]};
  };
  std::string out =
      "/* XPM */\nstatic char *picture[] = {\n/* columns rows colors chars-per-pixel */\n\"" +
      std::to_string(p.width) + " " + std::to_string(p.height) + " " + std::to_string(n) + " " +
      std::to_string(cpp) + "\",\n";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out += '"';
    out += key(i);
    out += " c ";
    if (int(i) == p.transparent) {
      out += "None";
    } else {
      out += '#';
      for (int k = 0; k < 3; ++k) {
        const uint8_t v = p.rgb[3 * i + size_t(k)];
        out += kHex[v >> 4], out += kHex[v & 15];
      }
    }
    out += "\",\n";
  }
  sink.write(out.data(), out.size());
  for (uint32_t y = 0; y < p.height; ++y) {
    out.clear();
    out.push_back('"');
    for (uint32_t x = 0; x < p.width; ++x) {
      const size_t i = p.indices[size_t(p.width) * y + x];
      out.push_back(cpp == 1 ? kKeys[i] : kKeys[i % kKeyCount]);
      if (cpp == 2) out.push_back(kKeys[i / kKeyCount]);
    }
    out.append(y + 1 < p.height ? "\",\n" : "\"\n};\n");
    sink.write(out.data(), out.size());
    if (!sink.ok()) sink.check();
  }
  sink.check();
}

}  // namespace morvex
