#include "conversion/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "conversion/rules.h"
#include "helpers/picture_path.h"
#include "helpers/shell.h"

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
      .report = {},
  };
  plan.report = {"", concat({">>>  File:  ", plan.output}),
                 concat({">>>  Info:  ", plan.width, " x ", plan.height, "   ", plan.type, "  ",
                         plan.quality})};
  return plan;
}

void run_plan(const ConversionPlan& plan) {
  for (const Text& line : plan.report) put_line(line);
  std::vector<Text> argv = {"morvex"};
  for (const Text& argument : plan.morvex_arguments()) argv.push_back(argument);
  if (!run_program(argv)) {
    std::fprintf(stderr, "torbelk: cannot start morvex for %s: %s\n", plan.input.c_str(),
                 std::strerror(errno));
  }
}

void convert_all(const std::vector<MeasuredPicture>& pictures, const Choice& choice) {
  std::optional<ConversionPlan> previous;
  for (const MeasuredPicture& picture : pictures) {
    ConversionPlan plan = plan_conversion(picture, choice, previous ? previous->quality : Text());
    run_plan(plan);
    previous.emplace(std::move(plan));
  }
}

}  // namespace torbelk
