#include "conversion/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "conversion/rules.h"
#include "helpers/picture_path.h"
#include "helpers/runner.h"

namespace torbelk {

std::vector<Text> ConversionPlan::morvex_arguments() const {
  std::vector<Text> arguments = {"-i", input, "-o", output, width, height};
  if (!quality.absent()) arguments.push_back(quality);
  return arguments;
}

ConversionPlan plan_conversion(const MeasuredPicture& picture, const Choice& choice,
                               const Text& previous_quality) {
  OutputSize size = size_for(choice.width, picture.width, picture.height);
  Text type = output_type(choice.type, picture.path);
  Text own_quality = quality_for(type, size.numeric_width);
  // Texts are built here, not assigned: an assigned text is never absent,
  // and an absent quality is what keeps morvex at six arguments.
  ConversionPlan plan{
      .input = picture.path,
      .output = output_path(picture.path, concat({"_", size.width, "x", size.height, ".", type})),
      .width = size.width,
      .height = size.height,
      .type = type,
      // Not reset between pictures, and absent until a type sets it.
      .quality = own_quality.absent() ? previous_quality : own_quality,
  };
  return plan;
}

TextList ConversionPlan::report() const {
  return {"", concat({">>>  File:  ", output}),
          concat({">>>  Info:  ", width, " x ", height, "   ", type, "  ", quality})};
}

std::vector<ConversionPlan> plan_all(const std::vector<MeasuredPicture>& pictures,
                                     const Choice& choice) {
  std::vector<ConversionPlan> plans;
  plans.reserve(pictures.size());
  for (const MeasuredPicture& picture : pictures)
    plans.push_back(
        plan_conversion(picture, choice, plans.empty() ? Text() : plans.back().quality));
  return plans;
}

}  // namespace torbelk
