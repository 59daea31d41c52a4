#include "guard.h"

#include <sys/auxv.h>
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

namespace {

// The kernel runs a program in secure-execution mode when its start gave the
// caller rights it lacked: set-id bits, file capabilities or a security
// module's transition. Differing ids count as well, whatever the mode.
bool runs_with_rights_of_its_own() {
  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
         getgid() != getegid();
}

}  // namespace

void refuse_set_id_run() {
  if (runs_with_rights_of_its_own() && getuid() != 0) {
    std::fprintf(stderr,
                 _("%s: refusing to run set-user-id or set-group-id; run "
                   "it as root\n"),
                 prog_name);
    std::exit(STATUS_FAILURE);
  }
}
