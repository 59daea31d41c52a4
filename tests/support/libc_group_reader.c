/* Reads a group file and a group-shadow file with the C library's own
 * readers and prints one line per record, so that tests can check that
 * other programs see what the command wrote:
 *   group NAME PASSWORD GID MEMBER,...
 *   gshadow NAME PASSWORD ADMIN,... MEMBER,...                          */
#include <grp.h>
#include <gshadow.h>
#include <stdio.h>

static void print_list(char **list) {
  for (int i = 0; list != NULL && list[i] != NULL; i++) {
    printf("%s%s", i > 0 ? "," : "", list[i]);
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s GROUP-FILE GSHADOW-FILE\n", argv[0]);
    return 2;
  }
  FILE *groups = fopen(argv[1], "r");
  if (groups == NULL) {
    perror(argv[1]);
    return 1;
  }
  struct group *gr;
  while ((gr = fgetgrent(groups)) != NULL) {
    printf("group %s %s %u ", gr->gr_name, gr->gr_passwd, (unsigned)gr->gr_gid);
    print_list(gr->gr_mem);
    printf("\n");
  }
  fclose(groups);
  FILE *shadows = fopen(argv[2], "r");
  if (shadows == NULL) {
    perror(argv[2]);
    return 1;
  }
  struct sgrp *sg;
  while ((sg = fgetsgent(shadows)) != NULL) {
    printf("gshadow %s %s ", sg->sg_namp, sg->sg_passwd);
    print_list(sg->sg_adm);
    printf(" ");
    print_list(sg->sg_mem);
    printf("\n");
  }
  fclose(shadows);
  return 0;
}
