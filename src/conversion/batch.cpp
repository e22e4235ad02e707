#include "conversion/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <libintl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "conversion/plan.h"
#include "helpers/command_pool.h"

namespace torbelk {

size_t morvex_side_by_side(size_t cpus, uint64_t available_memory, size_t pictures) {
  size_t n = std::max<size_t>(cpus, 1);
  if (available_memory > 0)
    n = std::min<uint64_t>(n, std::max<uint64_t>(available_memory / kMorvexMemory, 1));
  return std::max<size_t>(std::min(n, pictures), 1);
}

size_t threads_each(size_t cpus, size_t sharing) {
  return std::max<size_t>(cpus / std::max<size_t>(sharing, 1), 1);
}

uint64_t memory_available_in(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    if (fields >> key >> kib >> unit && key == "MemAvailable:" && unit == "kB") return kib << 10;
  }
  return 0;
}

uint64_t memory_available() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  return memory_available_in(text.str());
}

size_t OverwriteRule::IdHash::operator()(const FileId& id) const {
  return std::hash<uint64_t>()(uint64_t(id.dev) * 0x9E3779B97F4A7C15ull ^ uint64_t(id.ino));
}

OverwriteRule::OverwriteRule(const std::vector<std::optional<FileId>>& pictures) {
  pictures_.reserve(pictures.size());
  for (size_t j = 0; j < pictures.size(); ++j)
    if (pictures[j]) pictures_.emplace(*pictures[j], j);
}

PassOverDecision OverwriteRule::next(const OutputCheck& p) {
  const size_t i = seen_.size();
  seen_.push_back(p.picture);
  // The output's name as one key: its folder as a file when known, else
  // the whole path; as the folder compares names (folded where it ignores
  // case).
  std::string key = p.folder ? std::to_string(p.folder->dev) + ":" + std::to_string(p.folder->ino) +
                                   "/" + std::string(p.compared_name())
                             : "?" + std::string(p.compared_name());
  auto [first, is_first] = outputs_.emplace(std::move(key), i);
  // Replacing any picture of the drop loses it (also one converted
  // earlier: its original is still the user's only copy).
  if (p.existing) {
    if (auto j = pictures_.find(*p.existing); j != pictures_.end())
      return {PassOver::kReplacesPicture, j->second};
  }
  if (is_first) return {};
  const size_t k = first->second;
  bool same = p.picture && seen_[k] == p.picture;
  return {same ? PassOver::kSamePicture : PassOver::kSameOutput, k};
}

std::vector<PassOverDecision> pass_overs(const std::vector<OutputCheck>& pictures) {
  std::vector<std::optional<FileId>> files;
  files.reserve(pictures.size());
  for (const OutputCheck& p : pictures) files.push_back(p.picture);
  OverwriteRule rule(files);
  std::vector<PassOverDecision> out;
  out.reserve(pictures.size());
  for (const OutputCheck& p : pictures) out.push_back(rule.next(p));
  return out;
}

std::string folded_name(std::string_view name) {
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* folded = g_utf8_casefold(name.data(), static_cast<gssize>(name.size()));
    gchar* normal = g_utf8_normalize(folded, -1, G_NORMALIZE_NFD);
    std::string out(normal != nullptr ? normal : folded);
    g_free(normal);
    g_free(folded);
    return out;
  }
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The file systems whose names ignore case, by their statfs magic: vfat,
// exFAT, NTFS (ntfs and ntfs3).
constexpr long kCaseBlindFileSystems[] = {0x4d44, 0x2011BAB0, 0x5346544e, 0x7366746e};

// The name with its ASCII letters' case swapped; false when it has none.
bool swap_case(const char* name, std::string* swapped) {
  swapped->assign(name);
  bool letters = false;
  for (char& c : *swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      letters = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      letters = true;
    }
  }
  return letters;
}

bool has_entry(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(dir))
    if (name == e->d_name) {
      found = true;
      break;
    }
  closedir(dir);
  return found;
}

// Looks a name of the folder up with its ASCII letters' case swapped: on a
// file system that ignores case (one through FUSE, say) it finds the entry,
// though the folder has no entry of that name. Where case counts, the first
// such name not found decides, after one entry read.
bool lookup_ignores_case(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool folds = false;
  int tried = 0;
  std::string swapped;
  while (const dirent* e = readdir(dir)) {
    if (!swap_case(e->d_name, &swapped)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    // Found: by folding, unless the folder holds that name too.
    if (!has_entry(folder, swapped)) {
      folds = true;
      break;
    }
    if (++tried == 16) break;
  }
  closedir(dir);
  return folds;
}

}  // namespace

bool folder_folds_case(const std::string& folder) {
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) == 0)
    for (long magic : kCaseBlindFileSystems)
      if (static_cast<long>(fs.f_type) == magic) return true;
  // An ext4, f2fs or tmpfs folder made to fold case.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    bool casefold = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    close(fd);
    if (casefold) return true;
  }
  return lookup_ignores_case(folder);
}

namespace {

std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string format(const char* pattern, const std::string& a) {
  std::string out(pattern);
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, a);
  return out;
}

}  // namespace

std::string replayed_output(const std::string& kept, uint64_t cut, size_t cut_at,
                            const std::string& picture) {
  if (cut == 0) return kept;
  cut_at = std::min(cut_at, kept.size());
  std::string out = kept.substr(0, cut_at);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "torbelk: " + std::to_string(cut) + " bytes of what morvex wrote for " + picture +
         " left out here\n";
  return out + kept.substr(cut_at);
}

namespace {

void write_all(FILE* stream, const std::string& bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

OutputCheck output_check(const std::string& input, const std::string& output,
                         FolderCases* folders) {
  OutputCheck c;
  c.picture = file_id(input);
  c.existing = file_id(output);
  // The output's folder as a file, so "a/x.jpg" and "./a/x.jpg" are one name.
  std::string_view out = output;
  size_t slash = out.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : std::string(out.substr(0, slash + 1));
  if (folders != nullptr && folders->last_folder && folders->last_path == folder) {
    c.folder = folders->last_folder;
  } else {
    c.folder = file_id(folder);
    if (folders != nullptr) {
      folders->last_path = folder;
      folders->last_folder = c.folder;
    }
  }
  c.name = c.folder && slash != std::string::npos ? out.substr(slash + 1) : out;
  if (c.folder) {
    std::optional<bool> known;
    if (folders != nullptr)
      for (const auto& [id, folds] : folders->folds)
        if (id == *c.folder) known = folds;
    if (!known) {
      known = folder_folds_case(folder);
      if (folders != nullptr) folders->folds.emplace_back(*c.folder, *known);
    }
    c.folds_case = *known;
    if (c.folds_case) c.folded = folded_name(c.name);
  }
  return c;
}

std::string pass_over_reason(const PassOverDecision& d, const std::vector<std::string>& inputs) {
  const std::string& other = inputs[d.other];
  switch (d.why) {
    case PassOver::kReplacesPicture:
      return format(gettext("its output would replace the dropped picture %s"), other);
    case PassOver::kSamePicture:
      return format(gettext("the same picture as %s, converted once"), other);
    case PassOver::kSameOutput:
      return format(gettext("its output is the one made from %s"), other);
    case PassOver::kNone:
      break;
  }
  return "";
}

std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

std::string morvex_failure(const CommandResult& r) {
  if (r.start_error != 0)
    return format(gettext("morvex could not be started: %s"), std::strerror(r.start_error));
  int s = r.wait_status;
  if (WIFEXITED(s) && WEXITSTATUS(s) == 0) return "";
  // morvex's own message says what went wrong, naming the file.
  if (std::string line = last_line(r.err); !line.empty()) return line;
  if (WIFSIGNALED(s))
    return format(gettext("morvex was ended by signal %s"), std::to_string(WTERMSIG(s)));
  return format(gettext("morvex ended with status %s"), std::to_string(WEXITSTATUS(s)));
}

std::string progress_count(size_t done, size_t total) {
  // TRANSLATORS: progress in the window title and on its progress bar
  // during a conversion run: pictures done, pictures in the run.
  std::string progress = gettext("%s / %s");
  size_t at = progress.find("%s");
  if (at != std::string::npos) progress.replace(at, 2, std::to_string(done));
  at = progress.find("%s", at == std::string::npos ? 0 : at + std::to_string(done).size());
  if (at != std::string::npos) progress.replace(at, 2, std::to_string(total));
  return progress;
}

std::string progress_title(const std::string& title, size_t done, size_t total) {
  return title + "  " + progress_count(done, total);
}

std::string failure_list(const std::vector<Failure>& failures) {
  std::string text;
  for (const Failure& f : failures) text += f.picture + ": " + f.reason + "\n";
  return text;
}

ConversionBatch::ConversionBatch(std::vector<ConversionPlan> plan, Settings settings, Hooks hooks)
    : ConversionBatch(
          [&plan] {
            std::vector<std::string> inputs;
            inputs.reserve(plan.size());
            for (const ConversionPlan& p : plan) inputs.push_back(p.input);
            return inputs;
          }(),
          std::move(settings), std::move(hooks)) {
  for (ConversionPlan& p : plan) add(std::move(p));
}

ConversionBatch::ConversionBatch(std::vector<std::string> inputs, Settings settings, Hooks hooks)
    : inputs_(std::move(inputs)), settings_(std::move(settings)), hooks_(std::move(hooks)) {
  std::vector<std::optional<FileId>> files;
  files.reserve(inputs_.size());
  for (const std::string& input : inputs_) files.push_back(file_id(input));
  rule_ = std::make_unique<OverwriteRule>(files);
  plan_.reserve(inputs_.size());
  decisions_.reserve(inputs_.size());
}

ConversionBatch::~ConversionBatch() = default;

void ConversionBatch::add(ConversionPlan plan, std::string refusal) {
  if (plan_.size() >= inputs_.size()) return;
  decisions_.push_back(refusal.empty()
                           ? rule_->next(output_check(plan.input, plan.output, &folders_))
                           : PassOverDecision{});
  if (!refusal.empty()) {
    // It writes nothing, but keeps its place among the pictures.
    OutputCheck nothing;
    nothing.picture = file_id(plan.input);
    rule_->next(nothing);
  }
  plan_.push_back(std::move(plan));
  refusals_.push_back(std::move(refusal));
  if (pool_) pool_->poke();
}

void ConversionBatch::put_out(const std::string& bytes) {
  if (holding_) return held_.append(bytes), void();
  write_all(stdout, bytes);
}

void ConversionBatch::hold_output() {
  holding_ = true;
}

void ConversionBatch::release_output() {
  holding_ = false;
  write_all(stdout, held_);
  held_.clear();
  held_.shrink_to_fit();
}

void ConversionBatch::report(size_t index) {
  if (index != reported_ || index >= plan_.size()) return;
  ++reported_;
  // A picture refused before planning has no output to tell.
  if (!refusals_[index].empty()) return;
  std::string lines;
  for (const std::string& line : report_lines(plan_[index])) lines += line + "\n";
  put_out(lines);
}

void ConversionBatch::start() {
  size_t to_convert = inputs_.size();
  for (const PassOverDecision& d : decisions_) to_convert -= d.why != PassOver::kNone;
  size_t side_by_side = morvex_side_by_side(settings_.cpus, settings_.memory, to_convert);

  CommandPool::Hooks hooks;
  hooks.command_for = [this](size_t i, size_t sharing) {
    // A picture's lines come before anything of its morvex, and after all
    // of the pictures before it, as in a run one after the other.
    if (i == released_) report(i);
    Command c;
    if (decisions_[i].why != PassOver::kNone || !refusals_[i].empty()) return c;
    c.argv.push_back(settings_.morvex);
    for (std::string& a : morvex_arguments(plan_[i])) c.argv.push_back(std::move(a));
    c.env.push_back("MORVEX_THREADS=" + std::to_string(threads_each(settings_.cpus, sharing)));
    c.capture_err = true;
    // A morvex that writes megabytes is not kept whole in memory.
    c.keep_bytes = kKeptMorvexOutput;
    c.rights = Rights::kAll;  // it writes its output
    return c;
  };
  hooks.done = [this](size_t i, CommandResult& r) {
    put_out(replayed_output(r.out, r.out_cut, r.out_cut_at, plan_[i].input));
    write_all(stderr, replayed_output(r.err, r.err_cut, r.err_cut_at, plan_[i].input));
    std::string reason;
    if (r.skipped && !refusals_[i].empty()) {
      reason = refusals_[i];
      std::fprintf(stderr, "torbelk: %s: %s\n", plan_[i].input.c_str(), reason.c_str());
    } else if (r.skipped) {
      reason = pass_over_reason(decisions_[i], inputs_);
      std::fprintf(stderr, "torbelk: %s: %s\n", plan_[i].input.c_str(), reason.c_str());
    } else if (r.start_error != 0) {
      reason = morvex_failure(r);
      std::fprintf(stderr, "torbelk: cannot start morvex for %s: %s\n", plan_[i].input.c_str(),
                   std::strerror(r.start_error));
    } else if (!r.stopped) {
      reason = morvex_failure(r);
    }
    std::fflush(stderr);
    if (!reason.empty()) failures_.push_back({plan_[i].input, reason});
    released_ = i + 1;
    if (pool_->started(released_)) report(released_);
    if (hooks_.progress) hooks_.progress(released_, inputs_.size());
  };
  hooks.ready = [this](size_t i) { return i < plan_.size(); };
  hooks.all_done = [this] {
    // Every picture was added, so whatever held the output back is over;
    // the end may leave the program. A run cancelled before then keeps it
    // held: what holds it (pictures still being reported) releases it.
    if (holding_ && plan_.size() == inputs_.size()) release_output();
    if (hooks_.finished) hooks_.finished(failures_, cancelled_);
  };
  pool_ = std::make_unique<CommandPool>(inputs_.size(), side_by_side, std::move(hooks));
  if (hooks_.progress) hooks_.progress(0, inputs_.size());
  pool_->start();
}

void ConversionBatch::cancel() {
  if (cancelled_ || !pool_ || pool_->all_done()) return;
  cancelled_ = true;
  pool_->stop();
}

std::vector<Failure> convert_and_wait(std::vector<ConversionPlan> plans,
                                      ConversionBatch::Settings settings) {
  std::vector<Failure> failed;
  bool done = false;
  ConversionBatch batch(std::move(plans), std::move(settings),
                        {nullptr, [&](const std::vector<Failure>& f, bool) {
                           failed = f;
                           done = true;
                         }});
  batch.start();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return failed;
}

}  // namespace torbelk
