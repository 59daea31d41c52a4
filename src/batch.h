// The batch update: reads group:password lines, updates the group files and
// commits all of it or nothing.
#pragma once

// Locks and loads the files, applies standard input and commits; returns 0 on
// success and leaves through abandon_run otherwise.
int run_batch();

// Releases every held lock (discarding unwritten changes) and exits with 1.
[[noreturn]] void abandon_run();
