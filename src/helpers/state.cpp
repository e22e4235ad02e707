#include "helpers/state.h"

#include <memory>

namespace torbelk {

ProgramState state;

void reset_state() {
  // Assignment would store empty texts; rebuild instead, so texts start absent.
  std::destroy_at(&state);
  std::construct_at(&state);
}

}  // namespace torbelk
