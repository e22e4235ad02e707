/*
 * Fills one table of libjxl function pointers at run time and sizes the thread pool that libjxl
 * works with. The first call of jxl_api() loads both libraries and looks up the functions; later
 * calls return the same table. A JxlRunner keeps a reference to that table and creates its pool
 * through it, then fit() leases threads and sets their number.
 */
#include "jxl_api.h"

#include <algorithm>
#include <new>

#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

JxlApi load(Side side) {
  const LoadedLibrary lib("libjxl.so.0.7", "libjxl", side);
  const LoadedLibrary threads("libjxl_threads.so.0.7", "libjxl_threads", side);
  JxlApi a{};
  MORVEX_FIND(lib, a, JxlDecoderCreate);
  MORVEX_FIND(lib, a, JxlDecoderDestroy);
  MORVEX_FIND(lib, a, JxlDecoderSubscribeEvents);
  MORVEX_FIND(lib, a, JxlDecoderSetKeepOrientation);
  MORVEX_FIND(lib, a, JxlDecoderSetUnpremultiplyAlpha);
  MORVEX_FIND(lib, a, JxlDecoderSetParallelRunner);
  MORVEX_FIND(lib, a, JxlDecoderSetInput);
  MORVEX_FIND(lib, a, JxlDecoderCloseInput);
  MORVEX_FIND(lib, a, JxlDecoderProcessInput);
  MORVEX_FIND(lib, a, JxlDecoderGetBasicInfo);
  MORVEX_FIND(lib, a, JxlDecoderGetICCProfileSize);
  MORVEX_FIND(lib, a, JxlDecoderGetColorAsICCProfile);
  MORVEX_FIND(lib, a, JxlDecoderImageOutBufferSize);
  MORVEX_FIND(lib, a, JxlDecoderSetImageOutBuffer);
  MORVEX_FIND(lib, a, JxlDecoderGetExtraChannelInfo);
  MORVEX_FIND(lib, a, JxlDecoderExtraChannelBufferSize);
  MORVEX_FIND(lib, a, JxlDecoderSetExtraChannelBuffer);
  MORVEX_FIND(lib, a, JxlEncoderCreate);
  MORVEX_FIND(lib, a, JxlEncoderDestroy);
  MORVEX_FIND(lib, a, JxlEncoderSetParallelRunner);
  MORVEX_FIND(lib, a, JxlEncoderInitBasicInfo);
  MORVEX_FIND(lib, a, JxlEncoderSetBasicInfo);
  MORVEX_FIND(lib, a, JxlEncoderInitExtraChannelInfo);
  MORVEX_FIND(lib, a, JxlColorEncodingSetToSRGB);
  MORVEX_FIND(lib, a, JxlEncoderSetColorEncoding);
  MORVEX_FIND(lib, a, JxlEncoderSetICCProfile);
  MORVEX_FIND(lib, a, JxlEncoderFrameSettingsCreate);
  MORVEX_FIND(lib, a, JxlEncoderFrameSettingsSetOption);
  MORVEX_FIND(lib, a, JxlEncoderSetFrameDistance);
  MORVEX_FIND(lib, a, JxlEncoderSetFrameLossless);
  MORVEX_FIND(lib, a, JxlEncoderAddImageFrame);
  MORVEX_FIND(lib, a, JxlEncoderCloseInput);
  MORVEX_FIND(lib, a, JxlEncoderProcessOutput);
  MORVEX_FIND(lib, a, JxlEncoderUseBoxes);
  MORVEX_FIND(lib, a, JxlEncoderAddBox);
  MORVEX_FIND(lib, a, JxlEncoderCloseBoxes);
  MORVEX_FIND(threads, a, JxlResizableParallelRunner);
  MORVEX_FIND(threads, a, JxlResizableParallelRunnerCreate);
  MORVEX_FIND(threads, a, JxlResizableParallelRunnerDestroy);
  MORVEX_FIND(threads, a, JxlResizableParallelRunnerSetThreads);
  MORVEX_FIND(threads, a, JxlResizableParallelRunnerSuggestThreads);
  return a;
}

}  // namespace

const JxlApi& jxl_api(Side side) {
  // Initialised once, even when several threads arrive together. Only the call that runs load()
  // has its side used; if load() throws, the next call tries again with its own.
  static const JxlApi api = load(side);
  return api;
}

JxlRunner::JxlRunner(const JxlApi& api)
    : api_(api), runner_(api.JxlResizableParallelRunnerCreate(nullptr)) {
  // Throwing here means the destructor won't run, so it never gets a null runner.
  if (!runner_) throw std::bad_alloc();
}

// A lease that holds threads is kept on later calls, whatever the new size. With 8 workers and a
// suggestion of 12, the request is min(7, 12) = 7.
void JxlRunner::fit(uint64_t width, uint64_t height) {
  SignalsBlocked quiet;  // the pool's threads start here
  // The runner's own threads do the work, the calling thread waiting; with none it runs
  // everything on the calling thread.
  if (lease_.count() == 0)
    lease_ = ThreadLease(std::min<size_t>(
        worker_count() - 1, api_.JxlResizableParallelRunnerSuggestThreads(width, height)));
  // Uses the lease's count, not the number requested, so the pool stays within what was granted.
  api_.JxlResizableParallelRunnerSetThreads(runner_, lease_.count());
}

}  // namespace morvex
