// String lists (null-terminated arrays of texts) and allocation that cannot
// fail: exhaustion ends the process with status 13.
#pragma once

#include <cstddef>
#include <cstring>

void *alloc_or_die(std::size_t size);
char *strdup_or_die(const char *text);

// The engine uses dup_list and list_length; the other list operations
// complete the module's documented operations, and no caller in this program
// uses them.
//
// Each returns either the given array unchanged or a new one; the given array
// is never released, and texts kept from it are shared with the result.
char **add_list(char **list, const char *member);
char **del_list(char **list, const char *member);
// Independent deep copy.
char **dup_list(char *const *list);
int is_on_list(char *const *list, const char *member);
// Number of elements before the terminating null pointer.
std::size_t list_length(char *const *list);
// All items point into one heap copy of the text, which starts at the first.
char **comma_to_list(const char *comma);

// Splits a comma-separated field (may be null) in place into the names of a
// list whose array already holds `count` of them: every comma ends a name, a
// comma at the very end adds none, and an empty field adds nothing. The
// terminating null pointer follows the last name. slot_for(n) returns the
// array with room for a pointer at position n, or null when memory runs out;
// the caller's storage decides how the array grows. The result is the array,
// or null. Header only, for the group-shadow library too.
template <typename SlotFor>
char **split_name_field(char *text, std::size_t count, SlotFor slot_for) {
  char **array;
  while (text != nullptr && *text != '\0') {
    if ((array = slot_for(count)) == nullptr) {
      return nullptr;
    }
    array[count++] = text;
    char *comma = std::strchr(text, ',');
    if (comma != nullptr) {
      *comma = '\0';
      text = comma + 1;
    } else {
      text = nullptr;
    }
  }
  if ((array = slot_for(count)) == nullptr) {
    return nullptr;
  }
  array[count] = nullptr;
  return array;
}
