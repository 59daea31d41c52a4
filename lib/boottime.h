// When this machine last started. Its own source file, so that a test
// program can link a stand-in in its place; the command has no other way
// to be told a boot time.
#pragma once

#include <ctime>

// The boot time (btime of /proc/stat); false when it cannot be read.
bool machine_boot_time(std::time_t *boot);
