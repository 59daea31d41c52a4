// Linked into a test build of the command in place of lib/boottime.cpp:
// the boot time is MURREL_TEST_BOOT_TIME (seconds since the epoch), so that
// a test can make the files it just made older than the boot. A lock
// file's change time cannot be set back.
#include <cstdlib>

#include "boottime.h"

bool machine_boot_time(std::time_t *boot) {
  const char *text = std::getenv("MURREL_TEST_BOOT_TIME");
  if (text == nullptr) {
    return false;
  }
  *boot = static_cast<std::time_t>(std::strtoll(text, nullptr, 10));
  return true;
}
