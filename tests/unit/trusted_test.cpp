// Whether a program below a changed root may run as root: its whole load
// closure, on small roots of fixture objects that are never run.
#include "trusted.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "loader_fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Absolute, as a program names its interpreter. Paths below the temporary root are written without
// the leading slash, so callers pass &LOADER[1], which is "lib64/ld-linux-x86-64.so.2"; appending
// an absolute std::filesystem path would replace the root and reach the host's own files.
const char *const LOADER = "/lib64/ld-linux-x86-64.so.2";
// Looked up below the root descriptor. The cases plant the same program as "usr/sbin/tool", so
// both spellings must change together.
const char *const TOOL = "/usr/sbin/tool";
const char *const LIBC = "lib/x86_64-linux-gnu/libc.so.6";

// A root that holds a dynamically linked tool, the loader, and the C
// library in the first default directory, all root's.
class LoaderRoot : public TempDir {
 public:
  // Leaves a root that is expected to be trusted, with an empty etc: no preload list and no cache.
  // Each case then changes this base, and put_object may overwrite what was planted here.
  LoaderRoot() {
    make_directory("etc");
    put_object("usr/sbin/tool", {LOADER, {"libc.so.6"}});
    put_object(&LOADER[1], {});
    put_object(LIBC, {"", {"ld-linux-x86-64.so.2"}});
  }

  // Directories on the way are made root's with mode 0755.
  void put(const std::string &relative, const std::string &contents,
           mode_t mode = 0755) const {
    // Also sets an existing parent directory back to mode 0755, so a case that wants an unusual
    // mode on a directory must set it after the last put there. The owner is not touched.
    make_directory(fs::path(relative).parent_path());
    write_file(*this / relative, contents, mode);
    // A creation mode is cut down by the umask and has no effect on a file that already exists, so
    // the mode is set outright. A failed ASSERT leaves only this function; the caller carries on.
    ASSERT_EQ(chmod((*this / relative).c_str(), mode), 0);
  }
  void put_object(const std::string &relative,
                  const elf_fixture &fixture) const {
    put(relative, elf_bytes(fixture));
  }
  // Takes a relative path only: with "/lib64" the first part is "/", which would replace the root
  // in dir. No owner is set, so new directories belong to the user running the tests, which has to
  // be root for the trusted cases.
  void make_directory(const fs::path &relative, mode_t mode = 0755) const {
    fs::path dir = path();
    // For "usr/sbin" this makes usr, then usr/sbin; parts that exist are left alone. An empty path
    // makes no round, and the chmod below then falls on the root itself.
    for (const fs::path &part : relative) {
      dir /= part;
      fs::create_directories(dir);
    }
    // Only the last directory gets the requested mode. chmod ignores the umask, so 0777 and 01777
    // arrive whole.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
  }
  void give_to_user(const std::string &relative) const {
    give_to_ordinary_user(*this / relative);
  }
  // The target is stored as written and need not exist. An absolute one is meant to be read from
  // the changed root, not from the host's. Creating the link throws if the name is taken, so
  // callers remove the old file first.
  void link(const std::string &target, const std::string &relative) const {
    make_directory(fs::path(relative).parent_path());
    fs::create_symlink(target, *this / relative);
  }

  // Reduces the outcome to yes or no, so an untrusted case passes whatever the reason for the
  // refusal. A new case should therefore differ from the trusted base in one respect only.
  bool trusted() const {
    // O_PATH is enough for a descriptor that serves only as the starting point of lookups.
    owned_fd root(open(path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(open_trusted_program(root.get(), TOOL));
  }
};

// One change to the base root and the verdict expected after it. The label becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct ClosureCase {
  const char *label;
  std::function<void(const LoaderRoot &)> plant;
  bool trusted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClosureCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ClosureCase &c, std::ostream *os) { *os << c.label; }

class LoadClosure : public ::testing::TestWithParam<ClosureCase> {};

// Every case gets a fresh root, so no case sees another's files. A failed ASSERT inside plant
// returns from plant alone, and the expectation below is still checked.
TEST_P(LoadClosure, TrustsOnlyWhatOnlyRootCouldHavePutThere) {
  const ClosureCase &c = GetParam();
  LoaderRoot root;
  c.plant(root);
  EXPECT_EQ(root.trusted(), c.trusted);
}

// The loader moved to the C library's directory, reached from its usual
// path through a link in lib64.
void link_loader(const LoaderRoot &r) {
  fs::remove(r / &LOADER[1]);
  r.put_object("lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", {});
  // The target is relative to lib64, where the link stands: "../lib/..." climbs to the root and
  // goes down into lib. lib64 stays a real directory, whose owner decides who may replace the
  // link.
  r.link("../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", &LOADER[1]);
}

void preload(const LoaderRoot &r, const std::string &text) {
  r.put("etc/ld.so.preload", text, 0644);
}

// Writes a cache with a single entry: name is what an object asks for, file is where the cache
// says it lies. The file itself is not made; the case plants it, or only its directory.
void cache(const LoaderRoot &r, const std::string &name,
           const std::string &file) {
  r.put("etc/ld.so.cache", ld_cache_bytes({{name, file}}), 0644);
}

// Replaces the tool but keeps its interpreter and its need for libc.so.6, so the runpath is the
// only difference from the base.
void tool_with_runpath(const LoaderRoot &r, const std::string &runpath) {
  r.put_object("usr/sbin/tool", {LOADER, {"libc.so.6"}, runpath});
}

INSTANTIATE_TEST_SUITE_P(
    Roots, LoadClosure,
    ::
        testing::
            Values(ClosureCase{"AllRootOwned", [](const LoaderRoot &) {}, true},
                   ClosureCase{"StaticProgramNeedsNothingMore",
                               [](const LoaderRoot &r) {
                                 // An empty fixture names no interpreter and no libraries. With no
                                 // loader started, nobody reads the preload list, so a user owning
                                 // it and etc does no harm.
                                 r.put_object("usr/sbin/tool", {});
                                 r.give_to_user("etc");
                                 preload(r, "/etc/libplanted.so\n");
                                 r.give_to_user("etc/ld.so.preload");
                               },
                               true},
                   ClosureCase{"ProgramIsAScript",
                               [](const LoaderRoot &r) {
                                 // The file is root's with mode 0755 like the real tool, so its
                                 // contents alone lead to the refusal.
                                 r.put("usr/sbin/tool", "#!/bin/sh\n");
                               },
                               false},
                   ClosureCase{
                       "InterpreterMissing",
                       [](const LoaderRoot &r) { fs::remove(r / &LOADER[1]); },
                       false},
                   ClosureCase{"InterpreterOfAnotherLoader",
                               [](const LoaderRoot &r) {
                                 // This loader belongs to root too, so the case turns on its path
                                 // and not on its owner.
                                 r.put_object("lib/ld-other.so.1", {});
                                 r.put_object(
                                     "usr/sbin/tool",
                                     {"/lib/ld-other.so.1", {"libc.so.6"}});
                               },
                               false},
                   ClosureCase{"InterpreterThroughALinkInARootDirectory",
                               link_loader, true},
                   ClosureCase{"InterpreterThroughALinkInAUsersDirectory",
                               [](const LoaderRoot &r) {
                                 link_loader(r);
                                 // The link and its target stay root's, but whoever owns lib64 can
                                 // put another link in place of this one.
                                 r.give_to_user("lib64");
                               },
                               false},
                   ClosureCase{"InterpreterLinkIntoAUsersDirectory",
                               [](const LoaderRoot &r) {
                                 fs::remove(r / &LOADER[1]);
                                 r.put_object("home/user/ld.so", {});
                                 // The object itself is still root's; owning the directory is
                                 // enough to swap it.
                                 r.give_to_user("home/user");
                                 r.link("/home/user/ld.so", &LOADER[1]);
                               },
                               false},
                   ClosureCase{
                       "EtcOwnedByAUser",
                       [](const LoaderRoot &r) { r.give_to_user("etc"); },
                       false},
                   ClosureCase{"PreloadOfARootLibrary",
                               [](const LoaderRoot &r) {
                                 preload(r, "/usr/lib/libpre.so\n");
                                 r.put_object("usr/lib/libpre.so", {});
                               },
                               true},
                   ClosureCase{"PreloadOwnedByAUser",
                               [](const LoaderRoot &r) {
                                 preload(r, "/usr/lib/libpre.so\n");
                                 r.put_object("usr/lib/libpre.so", {});
                                 // The library named is root's, but the owner of the list could
                                 // write another name into it.
                                 r.give_to_user("etc/ld.so.preload");
                               },
                               false},
                   ClosureCase{"PreloadOfAUsersLibrary",
                               [](const LoaderRoot &r) {
                                 preload(r, "/usr/lib/libpre.so\n");
                                 r.put_object("usr/lib/libpre.so", {});
                                 r.give_to_user("usr/lib/libpre.so");
                               },
                               false},
                   ClosureCase{"PreloadOfALibraryInAUsersDirectory",
                               [](const LoaderRoot &r) {
                                 // No newline follows, so the name has to be recognised at the end
                                 // of the file as well.
                                 preload(r, "/home/user/libpre.so");
                                 r.put_object("home/user/libpre.so", {});
                                 r.give_to_user("home/user");
                               },
                               false},
                   ClosureCase{"PreloadByNameFoundOnTheSearchPath",
                               [](const LoaderRoot &r) {
                                 // A name without a slash is searched for in the library
                                 // directories instead of being opened as a path.
                                 preload(r, "libpre.so");
                                 r.put_object("usr/lib/libpre.so", {});
                                 r.give_to_user("usr/lib/libpre.so");
                               },
                               false},
                   ClosureCase{
                       "PreloadWhoseLibraryNeedsAUsersOne",
                       [](const LoaderRoot &r) {
                         preload(r, "/usr/lib/libpre.so");
                         r.put_object("usr/lib/libpre.so", {"", {"libdep.so"}});
                         r.put_object("usr/lib/libdep.so", {});
                         // Only the second step is a user's: the list names libpre.so, which needs
                         // libdep.so.
                         r.give_to_user("usr/lib/libdep.so");
                       },
                       false},
                   ClosureCase{"PreloadCommentIsNoName",
                               [](const LoaderRoot &r) {
                                 preload(r, "# /home/user/libpre.so\n");
                                 r.put_object("home/user/libpre.so", {});
                                 r.give_to_user("home/user");
                               },
                               true},
                   // The loader blanks a later comment only in part, or not at
                   // all.
                   ClosureCase{"PreloadLaterCommentTheLoaderReads",
                               [](const LoaderRoot &r) {
                                 // libpre.so is root's, and libdep.so appears only behind the
                                 // second #. Skipping every comment would miss it.
                                 preload(
                                     r, "/usr/lib/libpre.so #a\n# libdep.so\n");
                                 r.put_object("usr/lib/libpre.so", {});
                                 r.put_object("usr/lib/libdep.so", {});
                                 r.give_to_user("usr/lib/libdep.so");
                               },
                               false},
                   ClosureCase{"CacheNamingARootDirectory",
                               [](const LoaderRoot &r) {
                                 // /opt/lib is no default directory, so only the cache leads
                                 // there.
                                 cache(r, "libc.so.6", "/opt/lib/libc.so.6");
                                 r.put_object("opt/lib/libc.so.6", {});
                               },
                               true},
                   ClosureCase{"CacheNamingAUsersDirectory",
                               [](const LoaderRoot &r) {
                                 cache(r, "libc.so.6", "/opt/lib/libc.so.6");
                                 r.make_directory("opt/lib");
                                 // No file is planted at the cached path. The directory's owner
                                 // could add one at any time, and the loader asks the cache before
                                 // it tries the default directories.
                                 r.give_to_user("opt/lib");
                               },
                               false},
                   ClosureCase{"CacheNameWithTheSameNumbers",
                               [](const LoaderRoot &r) {
                                 // The loader compares runs of digits in cache names as numbers,
                                 // so 06 equals 6 and this entry answers a request for libc.so.6.
                                 // A plain string comparison would miss it.
                                 cache(r, "libc.so.06", "/opt/lib/libc.so.6");
                                 r.make_directory("opt/lib");
                                 r.give_to_user("opt/lib");
                               },
                               false},
                   ClosureCase{"CacheOfAnotherFormat",
                               [](const LoaderRoot &r) {
                                 // The file and etc are root's, so the contents decide. The zeros
                                 // are built by count because a string literal would end at the
                                 // first one.
                                 r.put("etc/ld.so.cache",
                                       std::string("ld.so-1.7.0") +
                                           std::string(64, '\0'),
                                       0644);
                               },
                               false},
                   ClosureCase{"CacheOwnedByAUser",
                               [](const LoaderRoot &r) {
                                 // Nothing in the root needs libx.so and its directory is not a
                                 // user's, which leaves the owner of the cache as the only
                                 // difference.
                                 cache(r, "libx.so", "/usr/lib/libx.so");
                                 r.give_to_user("etc/ld.so.cache");
                               },
                               false},
                   ClosureCase{
                       "CapabilityDirectoryOwnedByAUser",
                       [](const LoaderRoot &r) {
                         // The loader tries such subdirectories before the directory that holds
                         // them, so a libc.so.6 added here could win over root's. The directory is
                         // empty: owning it is enough.
                         r.make_directory(
                             "lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2");
                         r.give_to_user(
                             "lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2");
                       },
                       false},
                   ClosureCase{"LegacyCapabilityDirectoryWritableByAll",
                               [](const LoaderRoot &r) {
                                 // Root owns this one; the write bits alone make it open to
                                 // others.
                                 r.make_directory(
                                     "usr/lib/x86_64-linux-gnu/tls/haswell",
                                     0777);
                               },
                               false},
                   ClosureCase{"DefaultDirectoryLikeTmp",
                               [](const LoaderRoot &r) {
                                 // The sticky bit keeps users from removing each other's files but
                                 // not from adding new ones, so it does not make up for the write
                                 // bits.
                                 r.make_directory("usr/lib", 01777);
                               },
                               false},
                   ClosureCase{"UsersDirectoryOffTheSearchPath",
                               [](const LoaderRoot &r) {
                                 // The counterpart of the directory cases: a user's directory
                                 // counts only if the loader could look there.
                                 r.make_directory("opt/other");
                                 r.give_to_user("opt/other");
                               },
                               true},
                   ClosureCase{"LibraryWritableByOthers",
                               [](const LoaderRoot &r) {
                                 // In 0757 the group has 5, read and execute, while others have 7,
                                 // so only the write bit for others is at stake.
                                 ASSERT_EQ(chmod((r / LIBC).c_str(), 0757), 0);
                               },
                               false},
                   ClosureCase{"LaterCandidateOwnedByAUser",
                               [](const LoaderRoot &r) {
                                 // The base already has libc.so.6 in the first default directory.
                                 // A later candidate counts too, since the loader moves on when it
                                 // cannot use an earlier one.
                                 r.put_object("usr/lib/libc.so.6", {});
                                 r.give_to_user("usr/lib/libc.so.6");
                               },
                               false},
                   // The loader passes over an object of another class and
                   // takes the
                   // next: what that one needs is checked too.
                   ClosureCase{"CandidateOfAnotherClassPassedOver",
                               [](const LoaderRoot &r) {
                                 std::string other = elf_bytes({});
                                 // One byte of the identification changes and the rest stays a
                                 // 64-bit object, so the class alone makes the loader pass it
                                 // over.
                                 other[EI_CLASS] = ELFCLASS32;
                                 r.put(LIBC, other);
                                 r.put_object(
                                     "usr/lib/x86_64-linux-gnu/libc.so.6",
                                     {.needed = {"libdep.so"}});
                                 r.put_object("usr/lib/libdep.so", {});
                                 r.give_to_user("usr/lib/libdep.so");
                               },
                               false},
                   ClosureCase{"MalformedLibrary",
                               [](const LoaderRoot &r) {
                                 // A 64-bit ELF header takes 64 bytes, so 80 leave 16 after it,
                                 // less than one program header of 56. The file starts like an
                                 // object but cannot be read to the end.
                                 r.put(LIBC, elf_bytes({}).substr(0, 80));
                               },
                               false},
                   ClosureCase{"LibraryNeedsAUsersLibrary",
                               [](const LoaderRoot &r) {
                                 r.put_object(LIBC, {"", {"libdep.so.1"}});
                                 r.put_object("usr/lib/libdep.so.1", {});
                                 r.give_to_user("usr/lib/libdep.so.1");
                               },
                               false},
                   ClosureCase{"RunpathBesideTheProgramOwnedByRoot",
                               [](const LoaderRoot &r) {
                                 // $ORIGIN is the program's directory, /usr/sbin, so the entry
                                 // leads to /usr/libexec/tool.
                                 tool_with_runpath(r,
                                                   "$ORIGIN/../libexec/tool");
                                 r.make_directory("usr/libexec/tool");
                               },
                               true},
                   ClosureCase{"RunpathBesideTheProgramOwnedByAUser",
                               [](const LoaderRoot &r) {
                                 // The braced spelling must expand just like the plain one: both
                                 // lead to /usr/libexec/tool, here a user's.
                                 tool_with_runpath(r,
                                                   "${ORIGIN}/../libexec/tool");
                                 r.make_directory("usr/libexec/tool");
                                 r.give_to_user("usr/libexec/tool");
                               },
                               false},
                   ClosureCase{"ProgramDirectoryFromAProcThatIsNone",
                               [](const LoaderRoot &r) {
                                 tool_with_runpath(r,
                                                   "$ORIGIN/../libexec/tool");
                                 r.make_directory("usr/libexec/tool");
                                 // The loader learns the program's directory from /proc/self/exe.
                                 // Here proc is an ordinary directory without that link, and this
                                 // is all that differs from the root-owned runpath case.
                                 r.make_directory("proc/self");
                               },
                               false},
                   ClosureCase{"RunpathWithTheLibToken",
                               [](const LoaderRoot &r) {
                                 // What $LIB stands for depends on how the loader was built, for
                                 // example lib64 or lib/x86_64-linux-gnu. No user's file is
                                 // planted, so the token itself is what gets refused.
                                 tool_with_runpath(r, "/usr/$LIB");
                               },
                               false},
                   ClosureCase{
                       "RunpathRelative",
                       [](const LoaderRoot &r) { tool_with_runpath(r, "lib"); },
                       false},
                   ClosureCase{"RunpathWithAnEmptyEntry",
                               [](const LoaderRoot &r) {
                                 // The two colons enclose an empty entry, which the loader takes
                                 // as the current directory, whatever that is when the program
                                 // starts.
                                 tool_with_runpath(r, "/usr/lib::/lib");
                               },
                               false},
                   ClosureCase{"RpathOfALibraryOwnedByAUser",
                               [](const LoaderRoot &r) {
                                 // The runpath is left empty because the loader ignores an
                                 // object's rpath when it has a runpath as well.
                                 r.put_object(
                                     LIBC, {"", {"libdep.so"}, "", "/opt/own"});
                                 r.make_directory("opt/own");
                                 r.give_to_user("opt/own");
                               },
                               false},
                   ClosureCase{"LibraryOriginIsItsDirectory",
                               [](const LoaderRoot &r) {
                                 // For a library $ORIGIN is its own directory, giving
                                 // /lib/x86_64-linux-gnu/own. Expanding it with the program's
                                 // directory would give /usr/sbin/own and miss the user's
                                 // directory.
                                 r.put_object(
                                     LIBC, {"", {"libdep.so"}, "$ORIGIN/own"});
                                 r.make_directory("lib/x86_64-linux-gnu/own");
                                 r.give_to_user("lib/x86_64-linux-gnu/own");
                               },
                               false},
                   ClosureCase{"NeededByPathInAUsersDirectory",
                               [](const LoaderRoot &r) {
                                 // A needed name with a slash is opened as a path without any
                                 // search, so the directories on that path are what matter.
                                 r.put_object("usr/sbin/tool",
                                              {LOADER, {"/home/user/libx.so"}});
                                 r.put_object("home/user/libx.so", {});
                                 r.give_to_user("home/user");
                               },
                               false},
                   ClosureCase{"ProgramAsksForAuditing",
                               [](const LoaderRoot &r) {
                                 // The empty strings only fill the places of runpath and rpath
                                 // ahead of the audit flag. Auditing makes the loader bring in
                                 // further libraries, so the request is refused although
                                 // everything else matches the trusted base.
                                 r.put_object(
                                     "usr/sbin/tool",
                                     {LOADER, {"libc.so.6"}, "", "", true});
                               },
                               false}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
