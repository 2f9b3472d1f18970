// Load for the window tests: busy processes on every CPU the test may use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tarnwell::testing {

// The CPUs this process may run on (its affinity mask), which its children inherit; the online
// count when the mask cannot be read.
unsigned usable_cpus();

// One busy process per usable CPU for as long as the object lives, each ending by itself after
// ten minutes should the test not get to end it. They run at the window's own priority, or they
// would not take its CPU; a test that uses them runs alone instead (RUN_SERIAL).
class CpuBurners {
 public:
  CpuBurners();
  ~CpuBurners();
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace tarnwell::testing
