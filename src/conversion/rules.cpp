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
  // A vector picture is read, never written: it becomes a png.
  if (type == Text("svg") || type == Text("svgz")) return Text("png");
  return type;
}

Text quality_for(const Text& type, double width) {
  if (type == Text("png")) return Text("7");
  if (type == Text("tiff")) return Text("6");
  if (type == Text("ico")) return Text("16");
  // The lossy photo types take the quality JPEG takes: a compression level
  // carried over from a png or tiff before them would be a quality of 6 or 7.
  if (type == Text("jpeg") || type == Text("jpg") || type == Text("bmp") || type == Text("webp") ||
      type == Text("heic") || type == Text("heif") || type == Text("avif") || type == Text("jxl")) {
    // Strict thresholds; a width that is not a number fails them all.
    if (width > 200) return Text("90");
    if (width > 60) return Text("60");
    if (width > 20) return Text("40");
    return Text("30");
  }
  return Text();
}

OutputSize size_for(const Text& entry, const Text& source_width, const Text& source_height) {
  if (entry == Text("")) return {source_width, source_height, val(source_width)};
  double width = val(entry);
  double scale = width / val(source_width);
  int height = 0;
  // A source width of 0, or a height past the integer range, gives no
  // usable height: 0, which the scaler refuses without writing anything.
  if (!round_even_i32(val(source_height) * scale, &height)) height = 0;
  return {entry, str(height), width};
}

}  // namespace torbelk
