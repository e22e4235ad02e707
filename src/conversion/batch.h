// The conversion run's batch: several morvex side by side, their output in
// picture order, Cancel, and what failed. The decisions are plain functions;
// ConversionBatch drives the processes from the GLib main loop, so the
// window stays alive while they run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "values.h"

namespace torbelk {

class CommandPool;
struct CommandResult;

// The most kept of what one morvex writes to each of its standard output
// and error; the rest is counted and told in a line of its own.
inline constexpr size_t kKeptMorvexOutput = 64 << 10;

// What a command wrote, as replayed: the text kept, with a line in place of
// the `cut` bytes left out at `cut_at` that says how many, naming the picture.
std::string replayed_output(const std::string& kept, uint64_t cut, size_t cut_at,
                            const std::string& picture);

// The most one morvex takes (its own limit), to share out the memory.
inline constexpr uint64_t kMorvexMemory = 256ull << 20;

// How many morvex run side by side: one per usable CPU, no more than the
// available memory holds at kMorvexMemory each (at least 1), and no more
// than there are pictures. Unknown memory (0) does not limit.
size_t morvex_side_by_side(size_t cpus, uint64_t available_memory, size_t pictures);
// The threads each morvex may use when `sharing` run side by side: the CPUs
// shared out, at least 1, so a single picture gets every CPU.
size_t threads_each(size_t cpus, size_t sharing);
// "MemAvailable" of a /proc/meminfo text, in bytes; 0 when it holds none.
uint64_t memory_available_in(const std::string& meminfo);
// The memory available now, in bytes; 0 when unknown.
uint64_t memory_available();

// A file as the file system knows it, whatever path, link or hard link
// names it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// One picture of a run, as the overwrite rule sees it.
struct OutputCheck {
  std::optional<FileId> picture;   // the input picture's file
  std::optional<FileId> existing;  // the file the output name names now, if any
  // The output's name: its folder as a file, when that exists, and the
  // name in it (else the whole path). A view into the output path, so
  // that a drop of thousands costs no copies.
  std::optional<FileId> folder;
  std::string_view name;
  // The folder's file system ignores case (a camera card's vfat or exFAT):
  // there the name compares as folded, held in `folded`.
  bool folds_case = false;
  std::string folded = {};
  // The name as the folder compares it.
  std::string_view compared_name() const { return folds_case ? std::string_view(folded) : name; }
  bool same_output(const OutputCheck& other) const {
    return folder == other.folder && compared_name() == other.compared_name();
  }
};

// A name as a file system that ignores case compares it: case-folded and
// normalised when it is UTF-8, else with its ASCII letters in lower case.
std::string folded_name(std::string_view name);
// Whether names in this folder ignore case: a vfat, exFAT or NTFS file
// system, a case-folding ext4 or tmpfs folder, or any other whose lookups
// find an entry of the folder under its name in the other case.
bool folder_folds_case(const std::string& folder);
// What is known of the output folders already looked at, so that a drop of
// thousands in one folder looks at it once: the last folder's path and
// file, and whether each folder folds case.
struct FolderCases {
  std::string last_path;
  std::optional<FileId> last_folder;
  std::vector<std::pair<FileId, bool>> folds;
};

// Why a picture of the run is not converted.
enum class PassOver {
  kNone,
  kReplacesPicture,  // its output name names a picture of the same drop
  kSamePicture,      // the same picture as an earlier one (converted once)
  kSameOutput,       // an earlier picture is already written to that name
};
struct PassOverDecision {
  PassOver why = PassOver::kNone;
  size_t other = 0;  // the picture it collides with
};

// The overwrite rule, in argument order: an output that names a picture of
// the drop is not written; of several pictures with one output, the first
// is converted and the others are not. Pictures and names are looked up by
// hash: a drop of 50,000 costs about as much as 50,000 lookups.
std::vector<PassOverDecision> pass_overs(const std::vector<OutputCheck>& pictures);

// The same rule decided one picture at a time, in argument order, as the
// pictures' outputs become known: it needs every picture's file up front.
class OverwriteRule {
 public:
  explicit OverwriteRule(const std::vector<std::optional<FileId>>& pictures);
  // The decision for the next picture; its check must name the next
  // picture's own file.
  PassOverDecision next(const OutputCheck& check);

 private:
  struct IdHash {
    size_t operator()(const FileId& id) const;
  };
  std::unordered_map<FileId, size_t, IdHash> pictures_;  // each file's first picture
  std::unordered_map<std::string, size_t> outputs_;      // each output's first picture
  std::vector<std::optional<FileId>> seen_;              // the pictures decided so far
};
// Looks the files up for pass_overs; the check refers to `output`, which
// must outlive it. `folders`, when given, keeps what was learnt of each
// output folder for the next call.
OutputCheck output_check(const std::string& input, const std::string& output,
                         FolderCases* folders = nullptr);

// The reason for a passed-over picture, and for a morvex that could not
// start, failed or was killed; the empty text when it converted.
std::string pass_over_reason(const PassOverDecision& decision,
                             const std::vector<std::string>& inputs);
std::string morvex_failure(const CommandResult& result);
// The last line of a text that is not blank, without its line end.
std::string last_line(const std::string& text);

// How far a run is: pictures done of pictures in the run ("12 / 300").
std::string progress_count(size_t done, size_t total);
// The window title during a run: the title, then progress_count.
std::string progress_title(const std::string& title, size_t done, size_t total);
// What the failure window lists: one line per picture, its path and why.
std::string failure_list(const std::vector<Failure>& failures);

class ConversionBatch {
 public:
  struct Settings {
    std::string morvex = "morvex";
    size_t cpus = 1;
    uint64_t memory = 0;
  };
  struct Hooks {
    // After each picture, in order: how many are done of how many.
    std::function<void(size_t done, size_t total)> progress;
    // Once, when the last picture is done or a cancelled run has stopped.
    std::function<void(const std::vector<Failure>& failures, bool cancelled)> finished;
  };

  ConversionBatch(std::vector<ConversionPlan> plan, Settings settings, Hooks hooks);
  // A run fed as its pictures are measured: `inputs` is every picture's
  // path, in order, and add() hands over each one's plan in that order; a
  // picture starts once it is added (and the run has started).
  ConversionBatch(std::vector<std::string> inputs, Settings settings, Hooks hooks);
  ~ConversionBatch();

  // The next picture's plan. With a refusal (not empty), the picture is not
  // converted and the refusal is the reason told.
  void add(ConversionPlan plan, std::string refusal = {});
  // While held, what the run writes to standard output (its report lines
  // and what each morvex prints) is kept; release writes it, in order. The
  // end of a run that every picture was added to releases it too; a run
  // cancelled before then keeps it until release.
  void hold_output();
  void release_output();
  // The quality of the last plan added (none before the first), which the
  // next plan carries on when its type sets none.
  std::optional<int> last_quality() const {
    return plan_.empty() ? std::nullopt : plan_.back().quality;
  }

  // Decides what is passed over and starts the first morvex; the rest runs
  // from the main loop.
  void start();
  // Stops every running morvex (each removes its temporary file) and starts
  // no more.
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  void report(size_t index);
  void put_out(const std::string& bytes);

  std::vector<std::string> inputs_;
  std::vector<ConversionPlan> plan_;
  std::vector<std::string> refusals_;
  Settings settings_;
  Hooks hooks_;
  std::unique_ptr<OverwriteRule> rule_;
  FolderCases folders_;
  std::vector<PassOverDecision> decisions_;
  bool holding_ = false;
  std::string held_;
  std::vector<Failure> failures_;
  std::unique_ptr<CommandPool> pool_;
  size_t released_ = 0, reported_ = 0;
  bool cancelled_ = false;
};

// Converts the plans from the default main context, without a window,
// and hands back what failed.
std::vector<Failure> convert_and_wait(std::vector<ConversionPlan> plans,
                                      ConversionBatch::Settings settings);

}  // namespace torbelk
