/*
 * Leaves a failing libjpeg call by a jump, as error_exit must not return.
 */
#include "jpeg_libjpeg.h"

namespace morvex {

[[noreturn]] void jpeg_failed(j_common_ptr c) {
  auto* f = reinterpret_cast<Failure*>(c->err);
  c->err->format_message(c, f->message);
  std::longjmp(f->jump, 1);
}

}  // namespace morvex
