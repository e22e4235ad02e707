// The picture probe: measures every input picture and reports it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values.h"

typedef struct _GMainContext GMainContext;

namespace torbelk {

class CommandPool;

// What kind of file an argument names, looked up without opening it (a
// link is followed): only a regular file is a picture. Nothing is asked of
// a named pipe or a device, which would keep a reader waiting.
enum class ArgumentKind { kRegularFile, kNoFile, kFolder, kOtherFile };
ArgumentKind argument_kind(const std::string& path);
// The reason told for an argument of a kind other than kRegularFile.
std::string passed_over_reason(ArgumentKind kind);
// The reason told for a picture that could not be measured: "not a
// picture TorBelk can read" and morvex's own reason.
std::string unreadable_reason(std::string_view morvex_reason);

// A value out of a mediainfo report: on the first line that starts with the
// label and a space, the text 43 bytes after the label's first letter up to
// the first " pixels", with every space removed (a label elsewhere, as in a
// file name on the "Complete name" line, does not count). A report without
// such a line gives the text from byte 43 of the whole report up to the
// first " pixels".
std::string report_value(std::string_view report, std::string_view label);

// A width and height as texts, before they are taken as numbers.
struct SizeTexts {
  std::string width, height;
};

// Width and height from an XPM values line ("48 32 16 1"): the first two
// fields at single spaces. A line with fewer than two fields gives empty
// texts for both.
SizeTexts xpm_size(std::string_view values_line);

// Whether mediainfo's report may not hold the size of the picture as it is
// shown, so that morvex is asked: no width or height (or not a positive whole
// number up to kLargestMeasuredSide), several pictures in one file (a grid of tiles, whose first
// size is a tile's, or thumbnails), a rotation, or a JPEG, PNG or TIFF picture, whose EXIF or TIFF
// orientation mediainfo does not report.
bool report_needs_scaler(std::string_view report, const MeasuredSide& width,
                         const MeasuredSide& height);

// Width and height out of what `morvex --size` printed ("W H" and a newline);
// none for anything but two positive whole numbers.
std::optional<SizeTexts> scaler_size(std::string_view output);

// What `morvex --size A B C` printed, one line per picture in order: each
// line's size, or the cause it gave for one it could not measure ("error: "
// and the cause). A line missing at the end (morvex killed or ended early)
// gives the cause `missing`.
struct ScalerLine {
  bool measured = false;
  std::string width, height;  // when measured
  std::string cause;          // when not
};
std::vector<ScalerLine> scaler_lines(const std::string& output, size_t pictures,
                                     const std::string& missing);

// The two report lines and the empty line after them, printed for a
// picture; the proportion is printed as it is given.
void print_report(const MeasuredPicture& picture, double proportion);

// Sorts the arguments: the regular files, in order, to be measured, and the
// others passed over (each also told on standard error).
struct Intake {
  std::vector<std::string> pictures;
  std::vector<Failure> passed_over;
};
Intake sort_arguments(const std::vector<std::string>& paths);

// How long one measuring command may take before it is killed and its
// picture counted as not measured.
inline constexpr unsigned kMeasureTimeLimitMs = 10000;

// Measures the pictures side by side from a GLib main context (the default
// one when none is given), so a window can run while it does, and prints
// the report in argument order: an empty line at the start, then three
// lines per picture, each picture as soon as it and every one before it
// are measured. mediainfo (sed for an XPM) measures each picture; morvex,
// once for many pictures at a time, measures those whose report may not
// hold the size as shown. Every command has a time limit. The proportion
// printed is the picture's own when `single` (it is the only argument),
// else 0: with several pictures the window shows no height, and a report
// reader sees by the 0 that no picture's proportion was taken.
class Probe {
 public:
  // Called for each picture in order, right after its report.
  using Measured = std::function<void(size_t index, const MeasuredPicture& picture)>;
  Probe(std::vector<std::string> pictures, bool single, Measured measured,
        GMainContext* context = nullptr);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void start();
  // Iterates the context until every picture is reported.
  void run_until_done();
  bool done() const { return reported_ == pictures_.size(); }
  // The pictures, measured up to reported().
  const std::vector<MeasuredPicture>& pictures() const { return pictures_; }
  size_t reported() const { return reported_; }

 private:
  // The command that measures the picture `index` first.
  struct Command measuring(size_t index) const;
  void measured_by_first(size_t index, struct CommandResult& result);
  void ask_morvex();
  void start_morvex();
  void resolve(size_t index);

  std::vector<MeasuredPicture> pictures_;
  bool single_;
  Measured measured_;
  GMainContext* context_;
  std::vector<char> resolved_;
  std::vector<size_t> for_morvex_;
  // The pictures of each morvex not started yet: no more run at once than
  // there are CPUs, however slow each one is.
  std::deque<std::vector<size_t>> morvex_waiting_;
  size_t morvex_running_ = 0;
  std::unique_ptr<CommandPool> first_;
  std::vector<std::unique_ptr<CommandPool>> morvex_runs_;
  size_t reported_ = 0;
  bool first_done_ = false;
};

// Measures every picture and waits: the report as Probe prints it.
std::vector<MeasuredPicture> probe_pictures(const std::vector<std::string>& pictures, bool single);

}  // namespace torbelk
