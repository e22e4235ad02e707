// The conversion run: one morvex per measured picture, each planned from the
// picture and the user's choice, then reported and run.
#pragma once

#include <vector>

#include "helpers/text.h"
#include "intake/probe.h"

namespace torbelk {

// What the user chose in the window.
struct Choice {
  Text type;   // empty: every picture keeps its own type
  Text width;  // empty: every picture keeps its own size
};

// One picture's conversion, worked out before anything runs.
struct ConversionPlan {
  Text input, output;
  Text width, height, type;
  // Absent until a picture of a type that sets one has been planned.
  Text quality;
  // The lines printed before morvex runs: an empty line, the output path,
  // and the size, type and quality. Made when printed: a drop of thousands
  // keeps every plan at once.
  TextList report() const;
  // "-i", input, "-o", output, width, height, and the quality when present.
  std::vector<Text> morvex_arguments() const;
};

// Plans one picture. A type that sets no quality keeps previous_quality,
// the quality of the picture planned before it (absent for the first).
ConversionPlan plan_conversion(const MeasuredPicture& picture, const Choice& choice,
                               const Text& previous_quality);

// Plans every picture in order, the quality carried from each picture to
// the next.
std::vector<ConversionPlan> plan_all(const std::vector<MeasuredPicture>& pictures,
                                     const Choice& choice);

}  // namespace torbelk
