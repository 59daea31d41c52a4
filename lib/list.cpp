/*
 * Builds and edits null-terminated arrays of strings on top of an allocator that ends the process
 * rather than return null. Adding and deleting leave the caller's array as it was: they return it
 * when there is nothing to change, so an equal pointer means no change, and otherwise fill a fresh
 * array. Only the array is fresh then; the strings carried over are reachable from both.
 */
#include "list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

void *alloc_or_die(std::size_t size) {
  void *memory = std::malloc(size);
  if (memory == nullptr) {
    std::fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
                 std::strerror(errno));
    std::exit(STATUS_NO_MEMORY);
  }
  return memory;
}

char *strdup_or_die(const char *text) {
  std::size_t size = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(alloc_or_die(size), text, size));
}

std::size_t list_length(char *const *list) {
  std::size_t n = 0;
  while (list[n] != nullptr) {
    n++;
  }
  return n;
}

namespace {

// The count includes the terminating null, so callers pass at least 1. A request for zero bytes
// may yield null, which alloc_or_die would take for exhaustion.
char **new_list(std::size_t slots) {
  return static_cast<char **>(alloc_or_die(slots * sizeof(char *)));
}

}  // namespace

char **add_list(char **list, const char *member) {
  MODULE_ASSERT("list", NULL != member);
  MODULE_ASSERT("list", NULL != list);
  if (is_on_list(list, member)) {
    return list;
  }
  std::size_t n = list_length(list);
  char **result = new_list(n + 2);
  std::memcpy(result, list, n * sizeof(char *));
  result[n] = strdup_or_die(member);
  result[n + 1] = nullptr;
  return result;
}

char **del_list(char **list, const char *member) {
  MODULE_ASSERT("list", NULL != member);
  MODULE_ASSERT("list", NULL != list);
  // Counting first lets the array fit exactly. Deleting "a" from {"a", "b", "a"} gives n = 3 and
  // kept = 1, hence two slots: "b" and the null.
  std::size_t kept = 0;
  std::size_t n = 0;
  for (; list[n] != nullptr; n++) {
    if (std::strcmp(list[n], member) != 0) {
      kept++;
    }
  }
  if (kept == n) {
    return list;
  }
  char **result = new_list(kept + 1);
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; i++) {
    if (std::strcmp(list[i], member) != 0) {
      result[j++] = list[i];
    }
  }
  result[j] = nullptr;
  return result;
}

char **dup_list(char *const *list) {
  MODULE_ASSERT("list", NULL != list);
  std::size_t n = list_length(list);
  char **result = new_list(n + 1);
  for (std::size_t i = 0; i < n; i++) {
    result[i] = strdup_or_die(list[i]);
  }
  result[n] = nullptr;
  return result;
}

int is_on_list(char *const *list, const char *member) {
  MODULE_ASSERT("list", NULL != member);
  MODULE_ASSERT("list", NULL != list);
  for (; *list != nullptr; list++) {
    if (std::strcmp(*list, member) == 0) {
      return 1;
    }
  }
  return 0;
}

char **comma_to_list(const char *comma) {
  MODULE_ASSERT("list", NULL != comma);
  char *copy = strdup_or_die(comma);
  std::size_t commas = 0;
  for (const char *p = copy; *p != '\0'; p++) {
    commas += *p == ',';
  }
  char **result = new_list(commas + 2);
  if (*copy == '\0') {
    // Nothing points into the copy of an empty text, so release it at once.
    std::free(copy);
    result[0] = nullptr;
    return result;
  }
  std::size_t i = 0;
  result[i++] = copy;
  // The loop steps past each comma it has just overwritten, so the new terminator does not end it.
  // "a,b," has two commas and fills four slots: "a", "b", "" and the null.
  for (char *p = copy; *p != '\0'; p++) {
    if (*p == ',') {
      *p = '\0';
      result[i++] = p + 1;
    }
  }
  result[i] = nullptr;
  return result;
}
