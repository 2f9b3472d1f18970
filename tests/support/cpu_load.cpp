/*
 * Counts the CPUs in the process's affinity mask and forks one spinning child for each; the
 * destructor ends the children through the pids the constructor kept.
 */
#include "cpu_load.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace tarnwell::testing {

unsigned usable_cpus() {
  struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  const auto cpus = static_cast<std::size_t>(std::max(configured, 1L));
  // Sized at run time because sched_getaffinity fails with EINVAL when the buffer is smaller than
  // the kernel's mask.
  std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
  const std::size_t size = CPU_ALLOC_SIZE(cpus);
  int count = 0;
  if (set) {
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) count = CPU_COUNT_S(size, set.get());
  }
  if (count > 0) return static_cast<unsigned>(count);
  return std::max(1u, std::thread::hardware_concurrency());
}

CpuBurners::CpuBurners() {
  const unsigned cores = usable_cpus();
  for (unsigned i = 0; i < cores; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // SIGALRM's default action ends the process.
      alarm(600);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    // A failed fork adds no pid, so count() can be below usable_cpus().
    if (pid > 0) pids_.push_back(pid);
  }
}

CpuBurners::~CpuBurners() {
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  // Reaps each child, so no zombie outlives the object.
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

}  // namespace tarnwell::testing
