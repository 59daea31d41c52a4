/* Stand-in for a character-set conversion module that the owner of a tree
 * plants where the C library looks for such modules: loading it leaves
 * /gconv-marker (or the MARKER it is built with, as a library planted for
 * the dynamic loader), which is all a test needs to know that code from the
 * tree ran. Its conversion functions refuse every conversion. */
#include <fcntl.h>
#include <unistd.h>

#ifndef MARKER
#define MARKER "/gconv-marker"
#endif

__attribute__((constructor)) static void leave_marker(void) {
  int fd = open(MARKER, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
  }
}

int gconv_init(void *step) {
  (void)step;
  return 1;
}

int gconv(void) { return 1; }
