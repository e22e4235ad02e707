// Planning the conversion: one morvex per measured picture, its output name,
// size, type and quality worked out from the picture and the user's choice
// before anything runs, and the report lines and arguments made from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "values.h"

namespace torbelk {

// Plans one picture. A type that sets no quality (gif, xpm) keeps
// previous_quality, the quality of the picture planned before it (none for
// the first): morvex accepts a quality for every type and uses it only
// where it means something, and a run keeps giving the one it has.
ConversionPlan plan_conversion(const MeasuredPicture& picture, const Choice& choice,
                               std::optional<int> previous_quality);

// Plans every picture in order, the quality carried from each picture to
// the next.
std::vector<ConversionPlan> plan_all(const std::vector<MeasuredPicture>& pictures,
                                     const Choice& choice);

// The lines printed before morvex runs: an empty line, the output path, and
// the size, type and quality (nothing after the type's two spaces when there
// is none). Made when printed: a drop of thousands keeps every plan at once.
std::vector<std::string> report_lines(const ConversionPlan& plan);

// morvex's arguments: "-i", input, "-o", output, width, height, and the
// quality when there is one.
std::vector<std::string> morvex_arguments(const ConversionPlan& plan);

}  // namespace torbelk
