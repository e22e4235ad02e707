#include "conversion/rules.h"

#include "helpers/picture_path.h"

namespace torbelk {

Text height_for_width(double width, double ratio) {
  int height = 0;
  if (!round_even_i32(width / ratio, &height)) return Text("");
  return str(height);
}

Text output_type(const Text& label, const Text& path) {
  if (!(label == Text(""))) return label;
  Text type = type_of_path(path);
  // A name without a type is written as png.
  if (type == Text("")) return Text("png");
  return type;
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
