// Start-up guards of a process that holds clear-text passwords and runs as
// root: nothing of its memory reaches a core file, no process without
// CAP_SYS_PTRACE can trace it or read its memory, and a copy with set-id
// bits or file capabilities does not hand its rights to any caller.
#pragma once

// Makes the process not dumpable and its core files empty. Called first, so
// that it holds from before the first password is read.
void keep_memory_out_of_dumps();

// When the process runs in secure-execution mode or its real and effective
// user or group ids differ, and the real user is not root (a set-id copy,
// or one with file capabilities, started by another user), reports that and
// exits with status 1 before anything is read or locked.
void refuse_set_id_run();
