// The libjxl calls the JPEG XL reader and writer use, found at run time, and the
// objects they make.
#pragma once

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/resizable_parallel_runner.h>

#include "error.h"
#include "parallel.h"

namespace morvex {

struct JxlApi {
  decltype(&::JxlDecoderCreate) JxlDecoderCreate;
  decltype(&::JxlDecoderDestroy) JxlDecoderDestroy;
  decltype(&::JxlDecoderSubscribeEvents) JxlDecoderSubscribeEvents;
  decltype(&::JxlDecoderSetKeepOrientation) JxlDecoderSetKeepOrientation;
  decltype(&::JxlDecoderSetUnpremultiplyAlpha) JxlDecoderSetUnpremultiplyAlpha;
  decltype(&::JxlDecoderSetParallelRunner) JxlDecoderSetParallelRunner;
  decltype(&::JxlDecoderSetInput) JxlDecoderSetInput;
  decltype(&::JxlDecoderCloseInput) JxlDecoderCloseInput;
  decltype(&::JxlDecoderProcessInput) JxlDecoderProcessInput;
  decltype(&::JxlDecoderGetBasicInfo) JxlDecoderGetBasicInfo;
  decltype(&::JxlDecoderGetICCProfileSize) JxlDecoderGetICCProfileSize;
  decltype(&::JxlDecoderGetColorAsICCProfile) JxlDecoderGetColorAsICCProfile;
  decltype(&::JxlDecoderImageOutBufferSize) JxlDecoderImageOutBufferSize;
  decltype(&::JxlDecoderSetImageOutBuffer) JxlDecoderSetImageOutBuffer;
  // A CMYK picture's black, an extra channel.
  decltype(&::JxlDecoderGetExtraChannelInfo) JxlDecoderGetExtraChannelInfo;
  decltype(&::JxlDecoderExtraChannelBufferSize) JxlDecoderExtraChannelBufferSize;
  decltype(&::JxlDecoderSetExtraChannelBuffer) JxlDecoderSetExtraChannelBuffer;
  decltype(&::JxlEncoderCreate) JxlEncoderCreate;
  decltype(&::JxlEncoderDestroy) JxlEncoderDestroy;
  decltype(&::JxlEncoderSetParallelRunner) JxlEncoderSetParallelRunner;
  decltype(&::JxlEncoderInitBasicInfo) JxlEncoderInitBasicInfo;
  decltype(&::JxlEncoderSetBasicInfo) JxlEncoderSetBasicInfo;
  decltype(&::JxlEncoderInitExtraChannelInfo) JxlEncoderInitExtraChannelInfo;
  decltype(&::JxlColorEncodingSetToSRGB) JxlColorEncodingSetToSRGB;
  decltype(&::JxlEncoderSetColorEncoding) JxlEncoderSetColorEncoding;
  decltype(&::JxlEncoderSetICCProfile) JxlEncoderSetICCProfile;
  decltype(&::JxlEncoderFrameSettingsCreate) JxlEncoderFrameSettingsCreate;
  decltype(&::JxlEncoderFrameSettingsSetOption) JxlEncoderFrameSettingsSetOption;
  decltype(&::JxlEncoderSetFrameDistance) JxlEncoderSetFrameDistance;
  decltype(&::JxlEncoderSetFrameLossless) JxlEncoderSetFrameLossless;
  decltype(&::JxlEncoderAddImageFrame) JxlEncoderAddImageFrame;
  decltype(&::JxlEncoderCloseInput) JxlEncoderCloseInput;
  decltype(&::JxlEncoderProcessOutput) JxlEncoderProcessOutput;
  decltype(&::JxlEncoderUseBoxes) JxlEncoderUseBoxes;
  decltype(&::JxlEncoderAddBox) JxlEncoderAddBox;
  decltype(&::JxlEncoderCloseBoxes) JxlEncoderCloseBoxes;
  // From libjxl_threads.
  decltype(&::JxlResizableParallelRunner) JxlResizableParallelRunner;
  decltype(&::JxlResizableParallelRunnerCreate) JxlResizableParallelRunnerCreate;
  decltype(&::JxlResizableParallelRunnerDestroy) JxlResizableParallelRunnerDestroy;
  decltype(&::JxlResizableParallelRunnerSetThreads) JxlResizableParallelRunnerSetThreads;
  decltype(&::JxlResizableParallelRunnerSuggestThreads) JxlResizableParallelRunnerSuggestThreads;
};

// Opens libjxl and libjxl_threads on first use; a missing library fails on `side`.
const JxlApi& jxl_api(Side side);

// A thread pool for one picture, as many threads as there are helper places free.
class JxlRunner {
 public:
  explicit JxlRunner(const JxlApi& api);
  // Sets the number of threads for a picture of this size.
  void fit(uint64_t width, uint64_t height);
  ~JxlRunner() { api_.JxlResizableParallelRunnerDestroy(runner_); }  // joins its threads
  JxlRunner(const JxlRunner&) = delete;
  JxlRunner& operator=(const JxlRunner&) = delete;
  void* get() const { return runner_; }

 private:
  const JxlApi& api_;
  ThreadLease lease_;  // given back after the runner's threads have ended
  void* runner_;
};

}  // namespace morvex
