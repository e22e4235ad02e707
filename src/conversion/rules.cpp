#include "conversion/rules.h"

namespace torbelk {

Text height_for_width(double width, double ratio) {
  int height = 0;
  if (!round_even_i32(width / ratio, &height)) return Text("");
  return str(height);
}

Text output_type(const Text& label, const Text& path) {
  if (!(label == Text(""))) return label;
  int p = instrrev(path, ".", -1);
  if (p == 0) return Text("png");
  Text e = mid(path, p + 1, -1);
  if (e == Text("")) return Text("null");
  return lcase(e);
}

Text quality_for(const Text& outExt, double width) {
  if (outExt == Text("png")) return Text("7");
  if (outExt == Text("tiff")) return Text("6");
  if (outExt == Text("ico")) return Text("16");
  if (outExt == Text("jpeg") || outExt == Text("jpg") || outExt == Text("bmp")) {
    // Strict thresholds; a width that is not a number fails them all.
    if (width > 200) return Text("90");
    if (width > 60) return Text("60");
    if (width > 20) return Text("40");
    return Text("30");
  }
  return Text();
}

Text output_path(const Text& path, const Text& tail) {
  int p = instrrev(path, ".", -1);
  return concat({left(path, p - 1), tail});
}

void size_for(const Text& entry, const Text& srcW, const Text& srcH, Text* W, Text* H,
              double* width, double* szR) {
  if (entry == Text("")) {
    *W = srcW;
    *H = srcH;
    *width = val(srcW);
    return;
  }
  *W = entry;
  *width = val(entry);
  *szR = *width / val(srcW);
  int height = 0;
  // A source width of 0, or a height past the integer range, gives no
  // usable height: 0, which the scaler refuses without writing anything.
  if (!round_even_i32(val(srcH) * *szR, &height)) height = 0;
  *H = str(height);
}

}  // namespace torbelk
