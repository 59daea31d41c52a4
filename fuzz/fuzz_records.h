// Group and group-shadow records as values, to compare what the parsers,
// the copies and the files give.
#pragma once

#include <grp.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "murrel/gshadow.h"

struct group_record {
  std::string name;
  std::string password;
  gid_t gid;
  std::vector<std::string> members;
  bool operator==(const group_record &) const = default;
};

struct gshadow_record {
  std::string name;
  std::string password;
  std::vector<std::string> administrators;
  std::vector<std::string> members;
  bool operator==(const gshadow_record &) const = default;
};

inline group_record record_of(const struct group *gr) {
  return {gr->gr_name, gr->gr_passwd, gr->gr_gid, names_of(gr->gr_mem)};
}

inline gshadow_record record_of(const struct sgrp *sg) {
  return {sg->sg_name, sg->sg_passwd, names_of(sg->sg_adm),
          names_of(sg->sg_mem)};
}
