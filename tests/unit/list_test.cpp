// String lists: which operations return the given array and which a new one,
// what texts they share, and allocation that cannot fail.
#include "list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// Under AddressSanitizer or ThreadSanitizer an absurd malloc aborts unless it
// may return null (it then warns first on standard error); harmless in a
// build without them.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using Items = std::vector<std::string>;

// A list as the databases hold one: each text its own heap copy.
char **make_list(const Items &items) {
  // One pointer more than there are items, for the null that ends the list.
  char **list =
      static_cast<char **>(alloc_or_die((items.size() + 1) * sizeof(char *)));
  for (std::size_t i = 0; i < items.size(); i++) {
    list[i] = strdup_or_die(items[i].c_str());
  }
  list[items.size()] = nullptr;
  return list;
}

Items items_of(char *const *list) {
  Items items;
  for (; *list != nullptr; list++) {
    items.emplace_back(*list);
  }
  return items;
}

// Frees the texts but not the array, because two arrays can share the same texts, and each text
// may then be freed through one of them only.
void free_texts(char **list) {
  for (char **p = list; *p != nullptr; p++) {
    std::free(*p);
  }
}

struct EditCase {
  const char *name;
  Items list;
  const char *member;
  Items expected;
  // True where the function returns the array it was given. The tests compare the pointers again
  // to decide what is left to free.
  bool same_array;
};

void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

class AddList : public ::testing::TestWithParam<EditCase> {};

TEST_P(AddList, AppendsCopyOfNewMember) {
  const EditCase &c = GetParam();
  char **list = make_list(c.list);
  char **result = add_list(list, c.member);
  EXPECT_EQ(result == list, c.same_array);
  EXPECT_EQ(items_of(result), c.expected);
  EXPECT_EQ(items_of(list), c.list) << "the given array is left as it was";
  // A new array shares the old texts and adds the copied member at index n, so the old array is
  // freed alone and the texts are freed through the result. Adding "cy" to "ann" and "bob" makes n
  // 2 and result[2] the copy.
  if (result != list) {
    std::size_t n = c.list.size();
    EXPECT_NE(result[n], c.member) << "the member is copied";
    for (std::size_t i = 0; i < n; i++) {
      EXPECT_EQ(result[i], list[i]) << "existing texts are shared";
    }
    std::free(list);
  }
  free_texts(result);
  std::free(result);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AddList,
    ::testing::Values(
        EditCase{"ToEmpty", {}, "ann", {"ann"}, false},
        EditCase{"ToEnd", {"ann", "bob"}, "cy", {"ann", "bob", "cy"}, false},
        EditCase{"AlreadyPresent", {"ann", "bob"}, "bob", {"ann", "bob"}, true},
        EditCase{"CaseSensitive", {"root"}, "Root", {"root", "Root"}, false}));

class DelList : public ::testing::TestWithParam<EditCase> {};

TEST_P(DelList, DropsEveryEqualMember) {
  const EditCase &c = GetParam();
  char **list = make_list(c.list);
  char **result = del_list(list, c.member);
  EXPECT_EQ(result == list, c.same_array);
  EXPECT_EQ(items_of(result), c.expected);
  EXPECT_EQ(items_of(list), c.list) << "the given array is left as it was";
  // Here the given list, not the result, still holds every text: after dropping "a" from a, b, a
  // the result has only b, and freeing the texts through it would leak both copies of "a".
  if (result != list) {
    std::free(result);
  }
  free_texts(list);
  std::free(list);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DelList,
    ::testing::Values(
        EditCase{"EveryOccurrence", {"a", "b", "a"}, "a", {"b"}, false},
        EditCase{"Absent", {"a", "b", "a"}, "c", {"a", "b", "a"}, true},
        EditCase{"Empty", {}, "a", {}, true},
        EditCase{"OnlyMember", {"a"}, "a", {}, false},
        EditCase{"CaseSensitive", {"root"}, "Root", {"root"}, true}));

TEST(DupList, CopiesEveryText) {
  for (const Items &source_items : {Items{}, Items{"ann", "", "bob"}}) {
    char **source = make_list(source_items);
    char **copy = dup_list(source);
    ASSERT_NE(copy, source);
    EXPECT_EQ(items_of(copy), source_items);
    for (std::size_t i = 0; i < source_items.size(); i++) {
      EXPECT_NE(copy[i], source[i]);
    }
    if (!source_items.empty()) {
      // Writing into the copy shows that its text is not shared: it becomes "Xnn" while the source
      // still reads "ann".
      copy[0][0] = 'X';
      EXPECT_EQ(items_of(source), source_items);
    }
    for (char **list : {source, copy}) {
      free_texts(list);
      std::free(list);
    }
  }
}

TEST(IsOnList, ComparesWholeTextsExactly) {
  char **list = make_list({"root", "ann", ""});
  // "an" and "anne" catch a comparison that stops at the shorter text, and the empty text is found
  // only because the list holds one.
  struct {
    const char *member;
    int expected;
  } cases[] = {{"root", 1}, {"ann", 1},  {"", 1},   {"Root", 0},
               {"an", 0},   {"anne", 0}, {"bob", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(is_on_list(list, c.member), c.expected) << c.member;
  }
  free_texts(list);
  std::free(list);
  char *empty[] = {nullptr};
  EXPECT_EQ(is_on_list(empty, "root"), 0);
}

struct CommaCase {
  const char *text;
  Items expected;
};

void PrintTo(const CommaCase &c, std::ostream *os) {
  *os << '"' << c.text << '"';
}

class CommaToList : public ::testing::TestWithParam<CommaCase> {};

// Every comma separates two items, and the items lie one after another in a
// single copy that starts at the first: releasing that text and the array
// releases the whole list.
TEST_P(CommaToList, SplitsAtEveryComma) {
  const CommaCase &c = GetParam();
  char **list = comma_to_list(c.text);
  EXPECT_EQ(items_of(list), c.expected);
  // For "a,,b" the items start at offsets 0, 2 and 3 of the copy: each begins right behind the NUL
  // that stands where the comma was.
  for (std::size_t i = 1; i < c.expected.size(); i++) {
    EXPECT_EQ(list[i], list[i - 1] + std::strlen(list[i - 1]) + 1);
  }
  if (list[0] != nullptr) {
    EXPECT_NE(list[0], c.text);
  }
  // For the empty text there is no item, so list[0] is null and free does nothing with it.
  std::free(list[0]);
  std::free(list);
}

// One comma gives two items and two commas give three, so "a," ends with an empty item, unlike the
// lists that sgetsgent reads. The empty text is the exception and gives no item.
INSTANTIATE_TEST_SUITE_P(Lists, CommaToList,
                         ::testing::Values(CommaCase{"", {}},
                                           CommaCase{"a", {"a"}},
                                           CommaCase{"a,b", {"a", "b"}},
                                           CommaCase{"a,,b", {"a", "", "b"}},
                                           CommaCase{"a,", {"a", ""}},
                                           CommaCase{",a", {"", "a"}},
                                           CommaCase{",", {"", ""}},
                                           CommaCase{" a , b", {" a ", " b"}}));

TEST(AllocOrDie, ExhaustionEndsWithStatus13) {
  // The call runs in a child process whose standard error is matched. The pattern lets other lines
  // come first, since a sanitizer may print its own warning before the message.
  EXPECT_EXIT(alloc_or_die(SIZE_MAX / 2), ::testing::ExitedWithCode(13),
              "(^|\n)murrel: failed to allocate memory: Cannot allocate "
              "memory\n$");
}

TEST(StrdupOrDie, CopiesText) {
  const char text[] = "staff";
  char *copy = strdup_or_die(text);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  std::free(copy);
}

// Null arguments are programming errors; the member is checked first.
TEST(ListAssertions, NullArgumentEndsProcess) {
  // Both arguments are null, so the message shows which check comes first.
  EXPECT_DEATH(del_list(nullptr, nullptr),
               "murrel: list: del_list: assertion 'NULL != member' failed");
}

}  // namespace
