// ICO reading: the largest picture of the icon, and of those the deepest. Icons of the
// common DIB forms and of PNG are read here; the rest go to gdk-pixbuf.
#include <optional>

#include "byte_order.h"
#include "codecs.h"
#include "dib.h"
#include "ico.h"

namespace morvex {

std::vector<IcoEntry> parse_ico_directory(Bytes file) {
  if (file.size() < 6) fail_read("broken ICO: the file ends too soon (truncated)");
  // A zero word, then 1 for an icon or 2 for a cursor, as gdk-pixbuf insists too.
  if (le16(file.data()) != 0 || (le16(file.data() + 2) != 1 && le16(file.data() + 2) != 2))
    fail_read("broken ICO: its header is neither an icon's nor a cursor's");
  const uint32_t count = le16(file.data() + 4);
  if (count == 0) fail_read("ICO holds no picture");
  if (file.size() < 6 + size_t(count) * 16)
    fail_read("broken ICO: the file ends too soon (truncated)");
  std::vector<IcoEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = file.data() + 6 + size_t(i) * 16;
    entries[i].width = e[0] ? e[0] : 256;
    entries[i].height = e[1] ? e[1] : 256;
    entries[i].area = uint64_t(entries[i].width) * entries[i].height;
    entries[i].bits = le16(e + 6);
    entries[i].size = le32(e + 8);
    entries[i].at = le32(e + 12);
  }
  return entries;
}

Bytes ico_entry_bytes(Bytes file, const IcoEntry& entry) {
  if (entry.at + entry.size > file.size() || entry.size < 16)
    fail_read("broken ICO: the file ends too soon (truncated)");
  return file.subspan(entry.at, entry.size);
}

namespace {

// The largest picture, and of those the deepest.
IcoEntry best_entry(Bytes bytes) {
  const std::vector<IcoEntry> entries = parse_ico_directory(bytes);
  const IcoEntry* best = &entries[0];
  for (const IcoEntry& e : entries)
    if (e.area > best->area || (e.area == best->area && e.bits > best->bits)) best = &e;
  return *best;
}

// The rows of an entry in one of the common DIB forms, or nothing for the others.
std::optional<Rows> plain_entry_rows(Bytes entry, const IcoEntry& claimed) {
  std::optional<Rows> rows = plain_dib_rows(entry, 0, std::nullopt, true, "ICO");
  // gdk-pixbuf refuses an icon whose directory and picture disagree on the size (so one
  // larger than 256, which the directory cannot say): so does this.
  if (rows &&
      ((*rows)->layout().width != claimed.width || (*rows)->layout().height != claimed.height))
    fail_read("broken ICO: its directory and its picture disagree on the size");
  return rows;
}

}  // namespace

bool ico_needs_pixbuf(Bytes bytes) {
  try {
    const IcoEntry best = best_entry(bytes);
    const Bytes entry = ico_entry_bytes(bytes, best);
    return !is_png_entry(entry) && !plain_entry_rows(entry, best);
  } catch (const Error&) {
    return false;  // refused before gdk-pixbuf would be asked
  }
}

Picture read_ico(Bytes bytes, const Wanted& wanted, Budget& budget) {
  const IcoEntry best = best_entry(bytes);
  const Bytes entry = ico_entry_bytes(bytes, best);
  if (is_png_entry(entry)) return read_png(entry, wanted, budget);
  std::optional<Rows> rows = plain_entry_rows(entry, best);
  if (!rows) return read_pixbuf(bytes, FileType::kIco, budget);
  return {std::move(*rows), 1, {}};
}

}  // namespace morvex
