/* Group-shadow file access: the published reader and line functions for
 * /etc/gshadow. Results live in static storage that the next call of any of
 * these functions overwrites; none of them is thread-safe. */
#ifndef MURREL_GSHADOW_H
#define MURREL_GSHADOW_H

#ifdef _GSHADOW_H
#error \
    "<murrel/gshadow.h> and the C library's <gshadow.h> cannot be used together: both declare struct sgrp and its functions; include only one of them"
#else

#include <stdio.h>

/* The library is built with hidden symbols; these are the ones it exports.
 * The C library has functions of the same names, so each declaration is
 * bound to the library's own name for it: a program built with this header
 * calls this library's functions whatever the order of the libraries it is
 * linked with, and does not link at all without it. */
#if defined(__GNUC__)
#define MURREL_GSHADOW_API __attribute__((visibility("default")))
#define MURREL_GSHADOW_BIND(name) __asm__("__murrel_" #name)
#else
#define MURREL_GSHADOW_API
#define MURREL_GSHADOW_BIND(name)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's <gshadow.h>, included after this header, defines the
 * struct again, which every compiler refuses; the line below is what the
 * compiler shows as the first definition. */
struct sgrp {      /* also in the C library's <gshadow.h>: include only one */
  char *sg_name;   /* group name */
  char *sg_passwd; /* encrypted password, a locking marker, or empty */
  char **sg_adm;   /* administrators, null-terminated */
  char **sg_mem;   /* members, null-terminated */
};

MURREL_GSHADOW_API void setsgent(void) MURREL_GSHADOW_BIND(setsgent);
MURREL_GSHADOW_API void endsgent(void) MURREL_GSHADOW_BIND(endsgent);
MURREL_GSHADOW_API struct sgrp *getsgent(void) MURREL_GSHADOW_BIND(getsgent);
MURREL_GSHADOW_API struct sgrp *getsgnam(const char *name)
    MURREL_GSHADOW_BIND(getsgnam);
MURREL_GSHADOW_API struct sgrp *fgetsgent(FILE *stream)
    MURREL_GSHADOW_BIND(fgetsgent);
MURREL_GSHADOW_API struct sgrp *sgetsgent(const char *line)
    MURREL_GSHADOW_BIND(sgetsgent);
MURREL_GSHADOW_API int putsgent(const struct sgrp *sg, FILE *stream)
    MURREL_GSHADOW_BIND(putsgent);

#ifdef __cplusplus
}
#endif

#endif /* _GSHADOW_H */
#endif /* MURREL_GSHADOW_H */
