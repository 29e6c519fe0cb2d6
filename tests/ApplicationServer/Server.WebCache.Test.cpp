/*
 * Tests unpacking a web app package into its own version folder below a shared cache root, and the
 * name and path checks that keep entries inside that folder. Two tests call the path checks
 * directly. The others write a ZIP into the test's folder, unpack it into the fixture's version
 * folder and compare the resulting tree with a literal set. Some also count what lies below the
 * whole cache root, so the fixture removes that root after each test.
 */
#include "Server.WebCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../Support/ErrorOf.h"
#include "../Support/TestFolder.h"
#include "../Support/WebPackages.h"
#include "Common.Utils.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TPackageEntry;

// Backslashes come back as slashes, so "sub\x.js" gives "sub/x.js" and "a\..\b" is refused just
// like "a/../b". Only a whole ".." segment is refused: "..x/x.." passes. The marker name is
// refused at the top level, even as "./.archive-id", but not in a subfolder. An empty name is
// returned empty, not refused.
TEST(WebRelativePath, RefusesWhatCouldLeadOutOfTheAppOrToTheMarker) {
  const struct {
    // A std::string, not a C string, so that one case can hold a NUL inside by giving its length
    // of 3.
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"index.html", "index.html"},
      {"sub\\x.js", "sub/x.js"},
      {"a/./b", "a/./b"},
      {"..x/x..", "..x/x.."},
      {"sub/.archive-id", "sub/.archive-id"},
      {"", ""},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {".archive-id", std::nullopt},
      {"./.archive-id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WebRelativePath(c.name), c.want) << c.name;
}

class WebCacheTest : public testing_support::TTempFolderTest {
 protected:
  void TearDown() override {
    // Leftovers of one test would spoil the entry counts of the next. Tests that never unpack
    // anything pass here too, because remove_all accepts a path that does not exist.
    fs::remove_all(WebCacheRoot());
    TTempFolderTest::TearDown();
  }

  std::string Package(const std::string& name, const std::vector<TPackageEntry>& entries) {
    testing::WritePackage(PathOf(name), entries);
    return PathOf(name);
  }
  // The files and folders below `folder`, relative, folders ending "/".
  static std::set<std::string> Listing(const std::string& folder) {
    // Sorted, because a directory iterator gives no fixed order.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      names.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
    return names;
  }

  // GoogleTest builds a new fixture for each test, so each test gets its own folder name. The
  // tests append file names directly, so the path has to end in a separator.
  const std::string fDirectory = WebCacheDirectory(NewUnicodeGuid());
};

TEST_F(WebCacheTest, LiesWithinFollowsLinks) {
  fs::create_directories(PathOf("cache/sub"));
  fs::create_directories(PathOf("elsewhere"));
  fs::create_directory_symlink(PathOf("elsewhere"), PathOf("cache/out"));
  const std::string cache = PathOf("cache/");
  EXPECT_TRUE(LiesWithin(cache, cache + "sub/x.js"));
  // A path need not exist to be judged.
  EXPECT_TRUE(LiesWithin(cache, cache + "missing/x.js"));
  EXPECT_TRUE(LiesWithin(cache, cache));
  // By its text this path is inside; only following the link "out" shows that it ends in
  // "elsewhere".
  EXPECT_FALSE(LiesWithin(cache, cache + "out/x.js"));
  EXPECT_FALSE(LiesWithin(cache, cache + "sub/../../elsewhere/x.js"));
  // "cached" begins with the letters of "cache", so comparing prefixes without the separator would
  // wrongly accept it.
  EXPECT_FALSE(LiesWithin(cache, PathOf("cached/x.js")));
}

// Unwanted entries are skipped one by one and the rest of the package still unpacks. The octal
// modes are Unix file modes: 040755 marks a folder, 0120777 a symbolic link.
TEST_F(WebCacheTest, EntriesThatCouldEscapeAreLeftOut) {
  const std::string package = Package("escapes.zip", {{"index.html", "page"},
                                                      {"sub/x.js", "script"},
                                                      {"empty/", "", 040755},
                                                      {"win\\style.css", "css"},
                                                      {"../escaped.txt", "out"},
                                                      {"sub/../../escaped.txt", "out"},
                                                      {"/absolute.txt", "out"},
                                                      {"link", PathOf("target"), 0120777},
                                                      {"sub/link", "/etc/passwd", 0120777},
                                                      {".archive-id", "forged"}});
  ASSERT_TRUE(UnpackWebPackage(package, "ARCH-1", fDirectory, {1 << 20, 1 << 20, 100}));
  EXPECT_EQ(Listing(fDirectory), (std::set<std::string>{".archive-id", "index.html", "sub/", "sub/x.js", "empty/",
                                                        "win/", "win/style.css"}));
  EXPECT_EQ(ReadFile(fDirectory + "sub/x.js"), "script");
  // The marker holds the ID passed by the caller, not the "forged" text from the package.
  EXPECT_EQ(ReadFile(fDirectory + std::string(kWebCacheMarker)), "ARCH-1");
  // The version folder lies directly below the root, so "../escaped.txt" would have landed here.
  EXPECT_FALSE(fs::exists(WebCacheRoot() + "escaped.txt"));
}

// The result tells whether anything was unpacked: true for the first package, false when it comes
// again under the same ID, true for another one. "old/only.js" has to vanish, so the second
// package is not merged into the first.
TEST_F(WebCacheTest, SamePackageUnpacksOnceAndAnotherReplacesTheFolderWhole) {
  const std::string first = Package("first.zip", {{"index.html", "one"}, {"old/only.js", "old"}});
  const std::string second = Package("second.zip", {{"index.html", "two"}});
  const TWebPackageLimits limits{1 << 20, 1 << 20, 100};
  EXPECT_TRUE(UnpackWebPackage(first, "ARCH-1", fDirectory, limits));
  EXPECT_FALSE(UnpackWebPackage(first, "ARCH-1", fDirectory, limits));
  EXPECT_TRUE(UnpackWebPackage(second, "ARCH-2", fDirectory, limits));
  EXPECT_EQ(Listing(fDirectory), (std::set<std::string>{".archive-id", "index.html"}));
  EXPECT_EQ(ReadFile(fDirectory + "index.html"), "two");
  // Nothing of the unpacking is left beside the version folder.
  EXPECT_EQ(Listing(WebCacheRoot()).size(), 3u);
}

// A refused or damaged package changes nothing: a version folder keeps the
// package it had, a new one is not made, and no attempt is left behind.
TEST_F(WebCacheTest, RefusedPackagesLeaveTheCacheAsItWas) {
  const std::string good = Package("good.zip", {{"index.html", "good"}});
  const TWebPackageLimits roomy{1 << 20, 1 << 20, 100};
  ASSERT_TRUE(UnpackWebPackage(good, "ARCH-GOOD", fDirectory, roomy));
  // Three entries of 10 bytes make 30 bytes unpacked, so limits of 2 entries or 29 bytes are each
  // one too low, while 3 and 30 pass at the end.
  const std::string three =
      Package("three.zip", {{"a.txt", "0123456789"}, {"b.txt", "0123456789"}, {"c.txt", "0123456789"}});
  // Not a ZIP archive at all: refused by its size before it is read.
  const std::string large = PathOf("large.bin");
  WriteFile(large, std::string(5000, 'x'));
  const struct {
    std::string package;
    TWebPackageLimits limits;
    std::string want;
  } cases[] = {
      {large, {4999, 1 << 20, 100}, "App package ARCH-NEW is larger than 4999 bytes"},
      {three, {1 << 20, 1 << 20, 2}, "App package ARCH-NEW has more than 2 entries"},
      {three, {1 << 20, 29, 100}, "App package ARCH-NEW unpacks to more than 29 bytes"},
      {large, roomy, "Zip: \"" + large + "\" is not a ZIP archive!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { UnpackWebPackage(c.package, "ARCH-NEW", fDirectory, c.limits); }), c.want);
    // Each refusal is also tried on a folder that does not exist yet, to show that it is not
    // created.
    const std::string fresh = WebCacheDirectory(NewUnicodeGuid());
    EXPECT_EQ(ErrorOf([&] { UnpackWebPackage(c.package, "ARCH-NEW", fresh, c.limits); }), c.want);
    EXPECT_FALSE(fs::exists(fresh)) << c.want;
    EXPECT_EQ(Listing(fDirectory), (std::set<std::string>{".archive-id", "index.html"})) << c.want;
    EXPECT_EQ(ReadFile(fDirectory + "index.html"), "good") << c.want;
    // The three are the version folder, its marker and index.html; an abandoned attempt would
    // raise the count.
    EXPECT_EQ(Listing(WebCacheRoot()).size(), 3u) << c.want;
  }
  // Exactly at the limits is allowed.
  EXPECT_TRUE(UnpackWebPackage(three, "ARCH-NEW", fDirectory, {int64_t(fs::file_size(three)), 30, 3}));
}

}  // namespace
}  // namespace kz
