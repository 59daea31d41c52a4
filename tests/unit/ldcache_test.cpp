// The loader's cache: which files it names for a library, and which texts
// are no cache of the format the loader reads.
#include "ldcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loader_fixtures.h"

namespace {

using files = std::vector<std::string>;

// Runs of digits are compared as numbers, so "libc.so.06" also answers for "libc.so.6", while
// "libc.so.60" is a different number and "libc.so.6x" has a letter left over. The files come in
// the order of the cache, and "libm.so" matches nothing because a prefix is not enough.
TEST(LdCache, NamesEveryFileOfTheLibraryComparedAsTheLoaderDoes) {
  std::optional<ld_cache> cache = ld_cache::parse(ld_cache_bytes({
      {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
      {"libc.so.6", "/lib/i386-linux-gnu/libc.so.6"},
      {"libc.so.06", "/opt/libc.so.06"},
      {"libc.so.60", "/opt/libc.so.60"},
      {"libc.so.6x", "/opt/libc.so.6x"},
      {"libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6"},
  }));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->files_for("libc.so.6"),
            (files{"/lib/x86_64-linux-gnu/libc.so.6",
                   "/lib/i386-linux-gnu/libc.so.6", "/opt/libc.so.06"}));
  EXPECT_EQ(cache->files_for("libm.so.6"),
            files{"/lib/x86_64-linux-gnu/libm.so.6"});
  EXPECT_EQ(cache->files_for("libm.so"), files{});
}

TEST(LdCache, TakesAHeaderWithoutByteOrder) {
  EXPECT_TRUE(ld_cache::parse(ld_cache_bytes({{"libx.so", "/x"}}, 0)));
}

TEST(LdCache, RefusesWhatIsNoCacheOfTheLoadersFormat) {
  const std::string good = ld_cache_bytes({{"libx.so", "/lib/libx.so"}});
  std::string other_order = ld_cache_bytes({{"libx.so", "/x"}}, 3);
  // Each variant spoils the good text in one way: a count of 2 over a single entry, a name offset
  // past the end, or a last text without its NUL. The older format's name below replaces 11 bytes
  // with 11, so the length stays the same.
  std::string too_many = good;
  too_many[20] = 2;
  std::string name_outside = good;
  name_outside[48 + 4] = static_cast<char>(0xff);
  std::string unterminated = good.substr(0, good.size() - 1);
  for (const std::string &text :
       {std::string(), good.substr(0, 48), "ld.so-1.7.0" + good.substr(11),
        other_order, too_many, name_outside, unterminated}) {
    EXPECT_FALSE(ld_cache::parse(text)) << testing::PrintToString(text);
  }
}

}  // namespace
