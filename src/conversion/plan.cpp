/*
 * Works out each picture's output size, type, path and quality before anything runs, and turns a
 * finished plan into command arguments and report lines. plan_all hands each plan's quality to the
 * next, so the order of the pictures can change the result.
 */
#include "conversion/plan.h"

#include "rules.h"
#include "helpers/picture_path.h"

namespace torbelk {

std::vector<std::string> morvex_arguments(const ConversionPlan& plan) {
  std::vector<std::string> arguments = {
      "-i", plan.input, "-o", plan.output, std::to_string(plan.width), std::to_string(plan.height)};
  // Tests whether a quality is there, not its value: a quality of 0 would still be passed.
  if (plan.quality) arguments.push_back(std::to_string(*plan.quality));
  return arguments;
}

ConversionPlan plan_conversion(const MeasuredPicture& picture, const Choice& choice,
                               std::optional<int> previous_quality) {
  OutputSize size = size_for(choice.width, picture);
  std::string type = output_type(choice.type, picture.path);
  std::optional<int> own_quality = quality_for(type, static_cast<double>(size.width));
  std::string name_tail =
      "_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "." + type;
  // type can be moved from here because the quality and the name tail were already made from it.
  return {
      .input = picture.path,
      .output = output_path(picture.path, name_tail),
      .width = size.width,
      .height = size.height,
      .type = std::move(type),
      .quality = own_quality ? own_quality : previous_quality,
  };
}

std::vector<std::string> report_lines(const ConversionPlan& plan) {
  return {"", ">>>  File:  " + plan.output,
          ">>>  Info:  " + std::to_string(plan.width) + " x " + std::to_string(plan.height) +
              "   " + plan.type + "  " + (plan.quality ? std::to_string(*plan.quality) : "")};
}

std::vector<ConversionPlan> plan_all(const std::vector<MeasuredPicture>& pictures,
                                     const Choice& choice) {
  std::vector<ConversionPlan> plans;
  plans.reserve(pictures.size());
  // Each plan stores the quality it ended up with, so 90 followed by two types that set none gives
  // 90, 90, 90.
  for (const MeasuredPicture& picture : pictures)
    plans.push_back(
        plan_conversion(picture, choice, plans.empty() ? std::nullopt : plans.back().quality));
  return plans;
}

}  // namespace torbelk
