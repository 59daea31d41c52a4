// Start-up guards of a process that holds clear-text passwords and runs as
// root: nothing of its memory reaches a core file, no process without
// CAP_SYS_PTRACE can trace it or read its memory, a copy with set-id bits
// or file capabilities does not hand its rights to any caller, and nothing
// the caller set up (a closed descriptor, a broken pipe, a file size limit,
// a signal) can end a run half way through its commit.
#pragma once

// Makes the process not dumpable and its core files empty. Called first, so
// that it holds from before the first password is read.
void keep_memory_out_of_dumps();

// When the process runs in secure-execution mode or its real and effective
// user or group ids differ, and the real user is not root (a set-id copy,
// or one with file capabilities, started by another user), reports that and
// exits with status 1 before anything is read or locked.
void refuse_set_id_run();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens takes their numbers and receives its messages. Ends
// the process with status 1, silently, when it cannot.
void open_standard_descriptors();

// A write past the file size limit or into a pipe nobody reads fails with
// EFBIG or EPIPE instead of ending the process, and takes the failure path
// that puts the files back: SIGXFSZ and SIGPIPE are ignored, and the size
// limit is raised as far as the process may raise it.
void let_writes_fail_instead_of_signals();

// The signals that ask a run to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are
// held back from the first lock until the last one is released, so that
// none can come between the two files' commits or leave a lock behind.
// hold_end_signals blocks them in the calling thread, and in every thread
// it starts from then on; end_signal_pending tells whether one has come
// since; release_end_signals unblocks them, and one that came meanwhile then
// ends the process with its default action.
void hold_end_signals();
bool end_signal_pending();
void release_end_signals();
