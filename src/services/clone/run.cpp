#include "services/clone/run.h"

namespace tarnwell {

Status run_clone(const CloneRunInputs&, SharedRunState&) {
  return app_error_from_str(ErrorKind::internal, "not available yet");
}

}  // namespace tarnwell
