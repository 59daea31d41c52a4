// The batch update: reads group:password lines, updates the group files and
// commits all of it or nothing.
#pragma once

// Locks and loads the files, applies standard input and commits; returns 0 on
// success and leaves through abandon_run otherwise.
int run_batch();

// Releases every held lock (discarding unwritten changes) and exits with 1.
[[noreturn]] void abandon_run();

// For tests only, set before run_batch. When positive: the number of threads
// that hash passwords where threads are used at all (1 keeps the
// line-by-line run), and the most lines read ahead of the line being
// applied while they hash. Zero keeps the defaults: every CPU the process
// may run on, 1024 lines.
extern int hash_threads_for_tests;
extern int read_ahead_lines_for_tests;
