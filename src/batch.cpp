#include "batch.h"

#include <cstdlib>

int run_batch() { return 0; }
void abandon_run() { std::exit(1); }
