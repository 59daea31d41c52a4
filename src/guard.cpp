#include "guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common.h"

void keep_memory_out_of_dumps() {
  // Neither can fail with these arguments; a failure would leave the process
  // as every other one is, which is no reason to refuse the run.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

void refuse_set_id_run() {
  bool set_id = getuid() != geteuid() || getgid() != getegid();
  if (set_id && getuid() != 0) {
    std::fprintf(stderr,
                 _("%s: refusing to run set-user-id or set-group-id; run "
                   "it as root\n"),
                 prog_name);
    std::exit(STATUS_FAILURE);
  }
}
