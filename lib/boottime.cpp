#include "boottime.h"

#include <cstdio>
#include <cstring>

#include "scoped.h"

bool machine_boot_time(std::time_t *boot) {
  // The machine's own /proc: the process never changes its root.
  owned_stream stat(std::fopen("/proc/stat", "re"));
  if (stat == nullptr) {
    return false;
  }
  char line[256];
  long long seconds = 0;
  while (std::fgets(line, sizeof line, stat.get()) != nullptr) {
    if (std::sscanf(line, "btime %lld", &seconds) == 1) {
      *boot = static_cast<std::time_t>(seconds);
      return true;
    }
  }
  return false;
}
