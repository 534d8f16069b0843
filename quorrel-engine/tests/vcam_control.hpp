#pragma once
// The stand-in virtual-camera library lets one camera exist at a time across all processes
// that share its control folder. A test that creates one gets a folder of its own, so
// tests running side by side do not take each other's camera.
#include <stdlib.h>

#include "quorrel/testing/temp_dir.hpp"

namespace quorrel::testing {

class ScopedVcamControl {
 public:
  ScopedVcamControl() { ::setenv("QUORREL_VCAM_CONTROL", folder_.path().c_str(), 1); }
  ~ScopedVcamControl() { ::unsetenv("QUORREL_VCAM_CONTROL"); }
  ScopedVcamControl(const ScopedVcamControl&) = delete;
  ScopedVcamControl& operator=(const ScopedVcamControl&) = delete;

 private:
  TempDir folder_;
};

}  // namespace quorrel::testing
