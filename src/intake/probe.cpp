#include "intake/probe.h"

#include <glib.h>
#include <libintl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "helpers/command_pool.h"
#include "helpers/picture_path.h"
#include "helpers/runner.h"
#include "helpers/text.h"

namespace torbelk {

namespace {

// The value of the first report line "LABEL   : value", or "".
std::string report_field(std::string_view report, std::string_view label) {
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string_view line(report.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(label) || line.size() <= label.size() || line[label.size()] != ' ')
      continue;
    size_t colon = line.find(": ", label.size());
    if (colon == std::string_view::npos ||
        line.substr(label.size(), colon - label.size()).find_first_not_of(' ') !=
            std::string_view::npos)
      continue;
    return std::string(line.substr(colon + 2));
  }
  return "";
}

}  // namespace

bool report_needs_scaler(std::string_view r, const MeasuredSide& width,
                         const MeasuredSide& height) {
  if (!width.pixels || !height.pixels) return true;
  if (r.starts_with("Image #") || r.find("\nImage #") != std::string_view::npos) return true;
  if (!report_field(r, "Rotation").empty()) return true;
  const std::string format = report_field(r, "Format");
  // The types whose orientation mediainfo does not report: EXIF in JPEG and
  // PNG (eXIf), the TIFF tag. A picture turned by a quarter would otherwise
  // be given its stored size, and the width chosen would be the wrong side.
  return format == "JPEG" || format == "TIFF" || format == "PNG";
}

std::optional<SizeTexts> scaler_size(std::string_view o) {
  if (!o.ends_with('\n')) return std::nullopt;
  size_t space = o.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view w = o.substr(0, space), h = o.substr(space + 1, o.size() - space - 2);
  if (!positive_whole_number(w) || !positive_whole_number(h)) return std::nullopt;
  return SizeTexts{std::string(w), std::string(h)};
}

std::string report_value(std::string_view r, std::string_view l) {
  // The label only counts at the start of a line, followed by a space: a
  // file name holding "Width" on the "Complete name" line sets nothing.
  int label_at = 0;
  for (size_t at = 0; !l.empty() && at < r.size();) {
    if (r.compare(at, l.size(), l) == 0 && at + l.size() < r.size() && r[at + l.size()] == ' ') {
      label_at = int(at) + 1;
      break;
    }
    at = r.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  // mediainfo puts every value at byte 43 of its line.
  std::string value = mid(r, label_at + 43, -1);
  int unit_at = instr(value, " pixels", -1);
  return replace(left(value, unit_at), " ", "");
}

SizeTexts xpm_size(std::string_view values_line) {
  std::vector<std::string> fields = split(values_line, ' ');
  // A line without both values says nothing reliable about either.
  if (fields.size() < 2) return {};
  return {std::move(fields[0]), std::move(fields[1])};
}

namespace {

// The command that measures a picture: sed on an XPM file's values line
// (its first line that starts with a double quote, without that quote),
// mediainfo on any other file.
std::vector<std::string> measuring_command(const MeasuredPicture& picture) {
  const std::string operand = as_operand(picture.path);
  if (picture.type == "xpm") return {"sed", "/^\"/!d;s,^\",,;q", operand};
  return {"mediainfo", operand};
}

// Takes the sizes out of the measuring command's output; true when morvex
// must be asked for the size as shown (below).
bool take_measurement(MeasuredPicture* picture, const std::string& output) {
  if (picture->type == "xpm") {
    SizeTexts size = xpm_size(chop(output));
    picture->width = measured_side(std::move(size.width));
    picture->height = measured_side(std::move(size.height));
    return !picture->width.pixels || !picture->height.pixels;
  }
  std::string report = chop(output);
  picture->width = measured_side(report_value(report, "Width"));
  picture->height = measured_side(report_value(report, "Height"));
  return report_needs_scaler(report, picture->width, picture->height);
}

}  // namespace

void print_report(const MeasuredPicture& picture, double proportion) {
  put_line("<<<  File:  " + picture.path);
  put_line("<<<  Info:  " + picture.width.text + " x " + picture.height.text + "   " +
           str(proportion) + "   " + picture.type);
  put_line("");
}

ArgumentKind argument_kind(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ArgumentKind::kNoFile;
  if (S_ISREG(st.st_mode)) return ArgumentKind::kRegularFile;
  if (S_ISDIR(st.st_mode)) return ArgumentKind::kFolder;
  return ArgumentKind::kOtherFile;
}

std::string passed_over_reason(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kNoFile:
      return gettext("no such file; passed over");
    case ArgumentKind::kFolder:
      return gettext("a folder, not a picture; passed over");
    case ArgumentKind::kOtherFile:
      return gettext("not a regular file (a pipe or a device), not a picture; passed over");
    case ArgumentKind::kRegularFile:
      break;
  }
  return "";
}

std::string unreadable_reason(std::string_view morvex_reason) {
  std::string text = gettext("not a picture TorBelk can read: %s");
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, morvex_reason);
  return text;
}

std::vector<ScalerLine> scaler_lines(const std::string& output, size_t pictures,
                                     const std::string& missing) {
  std::vector<ScalerLine> lines(pictures);
  size_t at = 0;
  for (ScalerLine& line : lines) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) {
      line.cause = missing;
      at = output.size();
      continue;
    }
    const std::string text = output.substr(at, end + 1 - at);
    at = end + 1;
    if (std::optional<SizeTexts> size = scaler_size(text)) {
      line.measured = true;
      line.width = std::move(size->width);
      line.height = std::move(size->height);
    } else if (text.starts_with("error: ")) {
      line.cause = text.substr(7, text.size() - 8);
    } else {
      line.cause = missing;
    }
  }
  return lines;
}

Intake sort_arguments(const std::vector<std::string>& paths) {
  Intake intake;
  for (const std::string& path : paths) {
    ArgumentKind kind = argument_kind(path);
    if (kind == ArgumentKind::kRegularFile) {
      intake.pictures.push_back(path);
      continue;
    }
    std::string reason = passed_over_reason(kind);
    std::fprintf(stderr, "torbelk: %s: %s\n", path.c_str(), reason.c_str());
    intake.passed_over.push_back({path, reason});
  }
  std::fflush(stderr);
  return intake;
}

namespace {

// morvex measures this many pictures per run: few processes for a big drop,
// and the first sizes soon.
constexpr size_t kMorvexBatch = 16;

}  // namespace

Probe::Probe(std::vector<std::string> pictures, bool single, Measured measured,
             GMainContext* context)
    : single_(single), measured_(std::move(measured)), context_(context) {
  pictures_.reserve(pictures.size());
  for (std::string& path : pictures) {
    MeasuredPicture picture;
    picture.type = type_of_path(path);
    picture.path = std::move(path);
    pictures_.push_back(std::move(picture));
  }
  resolved_.assign(pictures_.size(), 0);
}

Probe::~Probe() = default;

void Probe::start() {
  put_line("");
  CommandPool::Hooks hooks;
  hooks.command_for = [this](size_t i, size_t) { return measuring(i); };
  hooks.done = [this](size_t i, CommandResult& r) { measured_by_first(i, r); };
  hooks.all_done = [this] {
    first_done_ = true;
    ask_morvex();
  };
  first_ =
      std::make_unique<CommandPool>(pictures_.size(), usable_cpus(), std::move(hooks), context_);
  first_->start();
  if (pictures_.empty()) first_done_ = true;
}

Command Probe::measuring(size_t i) const {
  Command c;
  c.argv = measuring_command(pictures_[i]);
  c.time_limit_ms = kMeasureTimeLimitMs;
  return c;
}

void Probe::measured_by_first(size_t i, CommandResult& r) {
  // A pipe or process that could not be made, or an unreadable pipe, ends
  // the program; one that ran out of time measured nothing. Only what came
  // before a cut is read.
  std::string measured = measuring_output(measuring(i), r);
  const std::string output = r.timed_out ? std::string() : std::move(measured);
  if (r.timed_out)
    std::fprintf(stderr, "torbelk: %s: %s\n", pictures_[i].path.c_str(),
                 gettext("measuring took too long; stopped"));
  if (take_measurement(&pictures_[i], output) || r.timed_out) {
    for_morvex_.push_back(i);
    if (for_morvex_.size() >= kMorvexBatch) ask_morvex();
    return;
  }
  resolve(i);
}

void Probe::ask_morvex() {
  if (for_morvex_.empty()) return;
  morvex_waiting_.push_back(std::move(for_morvex_));
  for_morvex_.clear();
  start_morvex();
}

void Probe::start_morvex() {
  if (morvex_waiting_.empty() || morvex_running_ >= usable_cpus()) return;
  std::vector<size_t> asked = std::move(morvex_waiting_.front());
  morvex_waiting_.pop_front();
  ++morvex_running_;
  Command c;
  c.argv = {morvex_program(), "--size"};
  for (size_t i : asked) c.argv.push_back(pictures_[i].path);
  c.time_limit_ms = kMeasureTimeLimitMs + 1000 * unsigned(asked.size());
  CommandPool::Hooks hooks;
  hooks.command_for = [c](size_t, size_t) { return c; };
  hooks.done = [this, asked](size_t, CommandResult& r) {
    std::string missing =
        r.timed_out ? gettext("measuring took too long") : gettext("morvex did not measure it");
    if (r.start_error != 0) {
      missing = gettext("morvex could not be started: %s");
      if (size_t at = missing.find("%s"); at != std::string::npos)
        missing.replace(at, 2, std::strerror(r.start_error));
    }
    std::vector<ScalerLine> lines = scaler_lines(std::string(r.out_start()), asked.size(), missing);
    for (size_t k = 0; k < asked.size(); ++k) {
      MeasuredPicture& picture = pictures_[asked[k]];
      if (lines[k].measured) {
        picture.width = measured_side(std::move(lines[k].width));
        picture.height = measured_side(std::move(lines[k].height));
      } else if (!picture.width.pixels || !picture.height.pixels) {
        // mediainfo's values stay for the report; there is nothing to
        // convert.
        picture.unreadable = unreadable_reason(lines[k].cause);
      }
      resolve(asked[k]);
    }
    --morvex_running_;
    start_morvex();
  };
  morvex_runs_.push_back(std::make_unique<CommandPool>(1, 1, std::move(hooks), context_));
  morvex_runs_.back()->start();
}

void Probe::resolve(size_t i) {
  resolved_[i] = 1;
  while (reported_ < pictures_.size() && resolved_[reported_]) {
    const MeasuredPicture& picture = pictures_[reported_];
    // The proportion belongs to a single picture; with several it is 0.
    print_report(picture, single_ ? proportion_of(picture) : 0);
    ++reported_;
    if (measured_) measured_(reported_ - 1, picture);
  }
}

void Probe::run_until_done() {
  while (!done()) g_main_context_iteration(context_, TRUE);
}

std::vector<MeasuredPicture> probe_pictures(const std::vector<std::string>& pictures, bool single) {
  GMainContext* context = g_main_context_new();
  std::vector<MeasuredPicture> measured;
  {
    Probe probe(pictures, single, nullptr, context);
    probe.start();
    probe.run_until_done();
    measured = probe.pictures();
  }
  g_main_context_unref(context);
  return measured;
}

}  // namespace torbelk
