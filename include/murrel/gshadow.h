/* Group-shadow file access: the published reader and line functions for
 * /etc/gshadow. Results live in static storage that the next call of any of
 * these functions overwrites; none of them is thread-safe. */
#ifndef MURREL_GSHADOW_H
#define MURREL_GSHADOW_H

#include <stdio.h>

/* The library is built with hidden symbols; these are the ones it exports. */
#if defined(__GNUC__)
#define MURREL_GSHADOW_API __attribute__((visibility("default")))
#else
#define MURREL_GSHADOW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct sgrp {
  char *sg_name;   /* group name */
  char *sg_passwd; /* encrypted password, a locking marker, or empty */
  char **sg_adm;   /* administrators, null-terminated */
  char **sg_mem;   /* members, null-terminated */
};

MURREL_GSHADOW_API void setsgent(void);
MURREL_GSHADOW_API void endsgent(void);
MURREL_GSHADOW_API struct sgrp *getsgent(void);
MURREL_GSHADOW_API struct sgrp *getsgnam(const char *name);
MURREL_GSHADOW_API struct sgrp *fgetsgent(FILE *stream);
MURREL_GSHADOW_API struct sgrp *sgetsgent(const char *line);
MURREL_GSHADOW_API int putsgent(const struct sgrp *sg, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
