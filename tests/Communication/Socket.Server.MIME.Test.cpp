/*
 * Checks how MIME type files are read and how the resulting table answers lookups by extension or
 * file name. LoadMIME turns a file into ".ext=type" lines in which a later entry replaces an
 * earlier one. LoadServerMimeTable reads several files by that rule and then offers the pairs to a
 * TMimeTable, which keeps the first type it has, so built-in types outrank the files. Messages go
 * to a string stream, which lets the tests compare them exactly.
 */
#include "Socket.Server.MIME.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.StringList.h"

namespace kz {
namespace {

// Comments (whole lines and trailing), tabs, blank and type-only lines, CR
// LF, upper case, extensions with and without their dot, and extensions
// named twice: "html" again by a later line, "thx" twice on one line.
constexpr char kMimeTypes[] =
    "# the types of the tests\n"
    "text/html\thtml  htm\n"
    "Application/X-Thing\t\tTHG .thx thx # thq is a comment\n"
    " \t \n"
    "\n"
    "image/png png\r\n"
    "text/x-lonely\n"
    "#text/commented cmt\n"
    "text/plain txt html\n";

class MimeTableTest : public testing_support::TTempFolderTest {
 protected:
  // Writes the text to a file in the test's temporary folder and returns its full path, ready to
  // pass to a loader.
  std::string Fixture(const std::string& name, const std::string& text) {
    WriteFile(PathOf(name), text);
    return PathOf(name);
  }
};

TEST_F(MimeTableTest, LoadMIMEReadsTypesAndExtensionsByTheFileRules) {
  const std::string file = Fixture("mime.types", kMimeTypes);
  TStringList list;
  std::ostringstream out;
  LoadMIME(file, list, out);
  EXPECT_EQ(out.str(), "Loading MIME: " + file + "\n");
  // A later line replaces the value in place, so ".html" keeps its position.
  EXPECT_EQ(list.ToStringArray(), (std::vector<std::string>{".html=text/plain", ".htm=text/html",
                                                            ".thg=application/x-thing", ".thx=application/x-thing",
                                                            ".png=image/png", ".txt=text/plain"}));
}

TEST_F(MimeTableTest, LoadMIMEWithoutAReadableFileAddsNothing) {
  // Tries a path that does not exist and one that is a folder. Both are still announced, neither
  // throws, and the entry already in the list survives.
  for (const std::string& file : {PathOf("absent.types"), fDir}) {
    TStringList list;
    list.Add(".keep=text/x-kept");
    std::ostringstream out;
    EXPECT_NO_THROW(LoadMIME(file, list, out)) << file;
    EXPECT_EQ(out.str(), "Loading MIME: " + file + "\n");
    EXPECT_EQ(list.ToStringArray(), std::vector<std::string>{".keep=text/x-kept"}) << file;
  }
}

TEST_F(MimeTableTest, ServerTableKeepsBuiltInTypesAndTakesTheLaterFile) {
  const std::vector<std::string> files = {Fixture("first.types", kMimeTypes), PathOf("absent.types"),
                                          Fixture("second.types", "application/x-other thx\nvideo/x-new NEW\n")};
  TMimeTable table;
  std::ostringstream out;
  LoadServerMimeTable(table, {}, files, out);
  // The absent file in the middle is announced like the others and does not stop the one after it
  // from being read.
  EXPECT_EQ(out.str(), "Loading MIME: " + files[0] + "\nLoading MIME: " + files[1] + "\nLoading MIME: " + files[2] +
                           "\n");
  const struct {
    const char* extension;
    const char* want;
  } cases[] = {
      {".html", "text/html"},  // built in; the file's later text/plain does not replace it
      {"HTML", "text/html"},
      {".thg", "application/x-thing"},
      {".thx", "application/x-other"},  // the later file wins before the pairs reach the table
      {".new", "video/x-new"},
      {".thq", ""},
      {".cmt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.MimeTypeOfExtension(c.extension), c.want) << c.extension;
}

TEST(MimeTable, FileNamesAreLookedUpByTheirLastExtension) {
  const TMimeTable table;
  // Only a dot in the last path part counts: "/web.d/README" has none there and gives an empty
  // type. A name that is nothing but an extension, like ".html", is still found, and letter case
  // is ignored.
  const struct {
    const char* fileName;
    const char* want;
  } cases[] = {
      {"index.html", "text/html"}, {"/web/app.min.JS", "text/javascript"}, {".html", "text/html"},
      {"archive.tar.gz", "application/gzip"}, {"/web.d/README", ""}, {"noext", ""}, {"file.unknownext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.MimeTypeOfFile(c.fileName), c.want) << c.fileName;
}

TEST(MimeTable, AddKeepsTheFirstTypeOfAnExtension) {
  TMimeTable table;
  // Stored as ".kzx", since the dot is added and the case lowered. That makes the next call a
  // duplicate, which is refused, as are a built-in extension and an empty extension or type.
  EXPECT_TRUE(table.Add("KZX", "application/x-first"));
  EXPECT_FALSE(table.Add(".kzx", "application/x-second"));
  EXPECT_FALSE(table.Add("png", "application/x-not-png"));
  EXPECT_FALSE(table.Add("", "application/x-none"));
  EXPECT_FALSE(table.Add(".kzy", ""));
  EXPECT_EQ(table.MimeTypeOfExtension("kzx"), "application/x-first");
  EXPECT_EQ(table.MimeTypeOfExtension(".png"), "image/png");
  EXPECT_EQ(table.MimeTypeOfExtension(".kzy"), "");
  const std::vector<std::string> list = table.List();
  std::vector<std::string> extensions;
  // Sorting is checked on the extensions alone. In whole lines the equals sign would take part,
  // and ".a=" sorts after ".a1=" although ".a" comes before ".a1".
  for (const std::string& line : list) extensions.push_back(line.substr(0, line.find('=')));
  EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
  EXPECT_EQ(std::count(list.begin(), list.end(), ".kzx=application/x-first"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), ".png=image/png"), 1);
}

TEST(MimeTable, LookupsRunWhileEntriesAreAdded) {
  TMimeTable table;
  // Set after the last insertion, so the loop below keeps looking up for as long as the other
  // thread is adding.
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 2000; ++i) table.Add(".x" + std::to_string(i), "application/x-" + std::to_string(i));
    done = true;
  });
  // Needs no lock or atomic, because only this thread touches it.
  int misses = 0;
  while (!done)
    if (table.MimeTypeOfFile("page.html") != "text/html") ++misses;
  adder.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(table.MimeTypeOfExtension(".x1999"), "application/x-1999");
}

TEST_F(MimeTableTest, TraceSwitchListsTheWholeTable) {
  const std::vector<std::string> files = {Fixture("mime.types", "video/x-new new\n")};
  // The switch takes a dash or a slash, in any letter case and at any position, but has to match
  // as a whole word: a double dash, a missing prefix, a longer or a shorter word do not trace.
  const struct {
    std::vector<std::string> arguments;
    bool traced;
  } cases[] = {
      {{}, false},
      {{"-mime-trace"}, true},
      {{"INSTANCE", "/MIME-TRACE"}, true},
      {{"-Mime-Trace", "-debug"}, true},
      {{"--mime-trace"}, false},
      {{"-mime-tracer"}, false},
      {{"mime-trace"}, false},
      {{"-mime"}, false},
  };
  for (const auto& c : cases) {
    TMimeTable table;
    std::ostringstream out;
    LoadServerMimeTable(table, c.arguments, files, out);
    std::string want = "Loading MIME: " + files[0] + "\n";
    if (c.traced)
      for (const std::string& line : table.List()) want += "MIME: " + line + "\n";
    EXPECT_EQ(out.str(), want) << (c.arguments.empty() ? "" : c.arguments.front());
    if (c.traced) {
      // The expected text was built from the table's own list, so these two fixed lines make sure
      // that the list really holds a loaded and a built-in type.
      EXPECT_NE(out.str().find("\nMIME: .new=video/x-new\n"), std::string::npos);
      EXPECT_NE(out.str().find("\nMIME: .html=text/html\n"), std::string::npos);
    }
    // Loading does not depend on the switch, so the type is there in the untraced cases as well.
    EXPECT_EQ(table.MimeTypeOfExtension("new"), "video/x-new");
  }
}

}  // namespace
}  // namespace kz
