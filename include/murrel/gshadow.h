/* Group-shadow file access: the published reader and line functions for
 * /etc/gshadow. Results live in static storage that the next call of any of
 * these functions overwrites; none of them is thread-safe. */
#ifndef MURREL_GSHADOW_H
#define MURREL_GSHADOW_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sgrp {
  char *sg_name;   /* group name */
  char *sg_passwd; /* encrypted password, a locking marker, or empty */
  char **sg_adm;   /* administrators, null-terminated */
  char **sg_mem;   /* members, null-terminated */
};

void setsgent(void);
void endsgent(void);
struct sgrp *getsgent(void);
struct sgrp *getsgnam(const char *name);
struct sgrp *fgetsgent(FILE *stream);
struct sgrp *sgetsgent(const char *line);
int putsgent(const struct sgrp *sg, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
