// Starts the name-service cache tools after account files changed, and the
// small process runner they share.
#pragma once

enum cache_flags { CACHE_USERS = 1, CACHE_GROUPS = 2 };

// 0 when the child ran and was waited for (wait status in *status_out), -1
// when it was not started or the wait failed. envp null: this environment.
// The child gets an empty standard input and no descriptor beyond 0, 1 and
// 2.
int run_program(const char *path, char *const argv[], char *const envp[],
                int *status_out);

// The flushes start no tool while the account files lie below another root
// (set_account_root, rootpath.h): they succeed at once.
//
// 0 on success, -1 on failure; the table is "passwd" or "group".
int flush_nscd_cache(const char *table);
// 0 on success or when no flag is set, -1 on failure.
int flush_sssd_cache(int flags);
