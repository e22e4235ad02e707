#include "window/placement.h"

#include <sys/stat.h>

#include <cmath>

#include "helpers/command_pool.h"
#include "helpers/runner.h"
#include "helpers/text.h"

namespace torbelk {

namespace {

// ROX-Filer's own settings folder under ~/.config.
constexpr const char* kSettingsDir = "rox.sourceforge.net";

// Truncated toward zero; a value past the integer range stops at its end,
// and one that is not a number gives 0.
int truncate_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return -2147483647 - 1;
  if (v >= 2147483647.0) return 2147483647;
  return static_cast<int>(v);
}

}  // namespace

std::string settings_pinboard_file(const std::string& home) {
  return home + "/.config/" + kSettingsDir + "/ROX-Filer/pinbd";
}

std::string default_pinboard_file(const std::string& home) {
  return home + "/.config/" + kSettingsDir + "/ROX-Filer/pb_Default";
}

std::string choices_pinboard_file(const std::string& home) {
  return home + "/Choices/ROX-Filer/ZovivPin";
}

bool pinboard_readable(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPinboardMostBytes;
}

std::string pinboard_line(const std::string& home) {
  for (const std::string& file :
       {settings_pinboard_file(home), default_pinboard_file(home), choices_pinboard_file(home)}) {
    // The first file that exists is the one read, whatever it holds.
    struct stat st;
    if (stat(file.c_str(), &st) != 0) continue;
    // A pipe would keep grep waiting, a link to /dev/zero would keep it
    // reading for ever: such a file holds no position.
    if (!pinboard_readable(file)) return "";
    Command grep;
    grep.argv = {"grep", "TorBelk", as_operand(file)};
    grep.time_limit_ms = kPinboardTimeLimitMs;
    const CommandResult r = run_and_wait(grep);
    // A pipe or process that could not be made, or an unreadable pipe, ends
    // the program.
    std::string found = measuring_output(grep, r);
    if (r.timed_out) return "";
    return chop(found);
  }
  return "";
}

ScreenPoint position_from_line(std::string_view line) {
  if (line.empty()) return {400, 400};
  // Each value starts one byte after its "=" (past the opening quote); the
  // number ends where val stops reading, at the closing quote.
  int x_value_at = instr(line, "x=", -1) + 3;
  int y_marker_at = instr(line, "y=", -1);
  int label_at = instr(line, "label=", -1);
  return {truncate_to_int(val(mid(line, x_value_at, y_marker_at - x_value_at))),
          truncate_to_int(val(mid(line, y_marker_at + 3, label_at - y_marker_at - 2)))};
}

ScreenPoint keep_on_screen(ScreenPoint corner, int width, int height, int screen_width,
                           int screen_height) {
  // Wide arithmetic: a position read from the file may be near the integer limits.
  if (static_cast<long long>(corner.x) + width - 30 > screen_width) {
    corner.x = screen_width - width - 30;
  }
  if (static_cast<long long>(corner.y) + height > static_cast<long long>(screen_height) - 70) {
    corner.y = screen_height - height - 70;
  }
  return corner;
}

}  // namespace torbelk
