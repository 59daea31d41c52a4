#include <syslog.h>

#include "batch.h"
#include "common.h"
#include "guard.h"
#include "options.h"
#include "root_switch.h"

int main(int argc, char **argv) {
  open_standard_descriptors();
  keep_memory_out_of_dumps();
  let_writes_fail_instead_of_signals();
  set_prog_name(argv[0]);
  // Connected before anything below a root given with -R is opened, so
  // the log is always this system's own.
  openlog("murrel", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
  setup_message_catalogue();
  refuse_set_id_run();
  handle_root_option("-R", argc, argv);
  parse_options(argc, argv);
  return run_batch();
}
