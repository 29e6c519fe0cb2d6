// The command line of the program read and dispatched in-process, with
// stand-in actions that record what they were asked to do.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "Common.System.h"
#include "Server.Socket.Daemon.h"

namespace kz {
namespace {

// Checks the command line in two layers: the parser, the instance name rule and the usage text are
// called directly, and the dispatcher `RunCommandLine` runs through a fixture. Each fixture run
// hands the arguments, the recording actions and an output stream to the dispatcher, and the test
// then compares the exit status, the recorded calls and the printed text. The output is emptied
// before each run, but the recorded calls, the last settings and the count of secrets read persist
// through a test. A test that compares exact calls after several runs must therefore clear the
// list or account for the earlier ones.
TCommandLine Line(std::vector<std::string> arguments) { return TCommandLine(std::move(arguments)); }

// Exactly one leading dash is taken off and the rest must equal the name: "-debugger" and
// "--debug" both fail for "debug". The slash form counts only when the caller asks for it, so
// "/debug" gives true or false depending on `slashToo`.
TEST(TCommandLine, SwitchIsTheWholeArgumentInAnyCaseWithSlashOnlyWhereAllowed) {
  const struct {
    std::vector<std::string> arguments;
    const char* name;
    bool slashToo;
    bool want;
  } cases[] = {
      {{"-debug"}, "debug", true, true},
      {{"-DeBuG"}, "debug", true, true},
      {{"/DEBUG"}, "debug", true, true},
      {{"/debug"}, "debug", false, false},
      {{"-debugger"}, "debug", true, false},
      {{"--debug"}, "debug", true, false},
      {{"debug"}, "debug", true, false},
      {{"-HELP"}, "help", false, true},
      {{"/help"}, "help", false, false},
      {{"x", "-?"}, "?", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.arguments).Has(c.name, c.slashToo), c.want) << c.arguments.back() << " as " << c.name;
  }
}

TEST(TCommandLine, ValueSwitchTakesTheNextArgumentWhateverItIs) {
  // "-x" and "-port" look like switches but are still taken as values, so a password may begin
  // with a dash.
  const TCommandLine line = Line({"-dbpwd", "-x", "-NAME", "-port", "-archive"});
  EXPECT_EQ(line.Value("dbpwd"), "-x");
  EXPECT_EQ(line.Value("name"), "-port");
  EXPECT_EQ(line.Value("archive"), "") << "a value switch given last is present and empty";
  // An absent switch gives nullopt, a switch without a following argument gives "". `ValueOrEmpty`
  // drops that difference, so callers that need it must use `Value`.
  EXPECT_EQ(line.Value("dbname"), std::nullopt);
  EXPECT_EQ(line.ValueOrEmpty("dbname"), "");
}

// A leading switch hides a later name: {"-debug", "T1"} has no instance. With a slash it depends
// on the word: "/Stop" and "/debug" count as switches, while "/x" is taken as a name and left for
// the validity check to refuse.
TEST(TCommandLine, InstanceIsOnlyTheFirstArgumentAndNoSwitch) {
  const struct {
    std::vector<std::string> arguments;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"T1", "-debug"}, "T1"},
      {{"-debug", "T1"}, ""},
      {{"/debug", "T1"}, ""},
      {{"/Stop"}, ""},
      {{"/x"}, "/x"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.arguments).InstanceName(), c.want) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

// The empty name is valid because it is what `InstanceName` returns when none is given. The length
// limit lies between the 64 and 65 character rows, and a dot is accepted inside a name but not at
// its start.
TEST(IsValidInstanceName, AllowsOnlyNamesThatStayOneFileNamePart) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"", true},
      {"T1", true},
      {"node_2-a.b", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {".x", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"a*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidInstanceName(c.name), c.want) << c.name;
}

TEST(UsageText, MatchesTheGoldenFileByteForByte) {
  // Binary mode keeps line endings untranslated, so a change from "\n" to "\r\n" in the golden
  // file shows up as a difference.
  std::ifstream golden(KZ_USAGE_GOLDEN_FILE, std::ios::binary);
  ASSERT_TRUE(golden) << KZ_USAGE_GOLDEN_FILE;
  EXPECT_EQ(UsageText(), std::string(std::istreambuf_iterator<char>(golden), {}));
}

// Records every call of the actions; each answers `succeeds`.
class RunCommandLineTest : public ::testing::Test {
 protected:
  // The lambdas capture `this` and read the fixture when called, so a test can change `fSucceeds`
  // after construction and still affect every action that returns the result of `Record`.
  RunCommandLineTest() {
    fActions.InitDB = [this](const std::string& folder, bool overwrite) {
      return Record("InitDB " + folder + (overwrite ? " overwrite" : ""));
    };
    fActions.InitArchive = [this](const std::string& folder) { return Record("InitArchive " + folder); };
    fActions.ExportDB = [this](const std::string& folder, const std::vector<std::string>& classes) {
      std::string call = "ExportDB " + folder;
      // The brackets keep an empty class name visible: "A,,B" is recorded as "[A] [] [B]".
      for (const std::string& name : classes) call += " [" + name + "]";
      return Record(call);
    };
    fActions.ExportSystemDBAndArchive = [this] { return Record("ExportSystemDBAndArchive"); };
    fActions.ChangeUserPassword = [this](const std::string& user, const std::string& old, const std::string& now) {
      return Record("ChangeUserPassword " + user + " " + old + " " + now);
    };
    fActions.Configure = [this](const TConfigureSettings& s) {
      fConfigured = s;
      return Record("Configure");
    };
    // Ignores `fSucceeds` and answers 7, a value distinct from the 0 and 1 of the other paths, so
    // a test can tell that the status is passed through.
    fActions.Run = [this] {
      Record("Run");
      return 7;
    };
    // Counted apart from `fCalls`, so reading a secret does not disturb the comparisons of
    // recorded calls.
    fActions.ReadSecret = [this] {
      ++fSecretsRead;
      return std::string("from-input");
    };
  }

  bool Record(std::string call) {
    fCalls.push_back(std::move(call));
    return fSucceeds;
  }

  int Run(std::vector<std::string> arguments) {
    fOut.str("");
    return RunCommandLine(TCommandLine(std::move(arguments)), fActions, fOut);
  }

  TProgramActions fActions;
  bool fSucceeds = true;
  std::vector<std::string> fCalls;
  std::ostringstream fOut;
  TConfigureSettings fConfigured;
  int fSecretsRead = 0;
};

// Initialising the archive and the database is the pair that combines: both run, database first,
// even when "-initarchive" is given first. A missing parameter prints a message yet still ends
// with 0, and unknown switches fall through to `Run`.
TEST_F(RunCommandLineTest, DispatchesTheFirstMatchingSwitchOnly) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
    const char* out;
    int status;
  } cases[] = {
      {{"-h", "-initdatabase"}, {}, nullptr, 0},
      {{"-initdatabase", "-configure", "-name", "S", "-port", "1", "-dbkind", "firebird", "-dbname", "d", "-archive",
        "a"},
       {"InitDB dbinit"},
       "",
       0},
      {{"-initarchive", "-initdatabase"}, {"InitDB dbinit", "InitArchive dbinit"}, "", 0},
      {{"-import", "/in", "-exportsys"}, {"InitDB /in overwrite", "InitArchive /in"}, "", 0},
      {{"-import"}, {}, "Missing directory parameter.\n", 0},
      {{"-exportsys", "-export", "/out"}, {"ExportSystemDBAndArchive"}, "", 0},
      {{"-export", "/out", "-class", "A,,B"}, {"ExportDB /out [A] [] [B]"}, "", 0},
      {{"-export", "/out"}, {"ExportDB /out"}, "", 0},
      {{"-class", "A", "-export"}, {}, "Missing directory parameter.\n", 0},
      {{"-changepassword", "-user", "root", "-password", "old"}, {}, "Incorrect parameters.\n", 0},
      {{"-changepassword", "-user", "root", "-password", "old", "-newpassword", "new", "-debug"},
       {"ChangeUserPassword root old new"},
       "",
       0},
      {{"T1", "-debug"}, {"Run"}, "", 7},
      {{}, {"Run"}, "", 7},
      {{"-unknown", "value"}, {"Run"}, "", 7},
  };
  for (const auto& c : cases) {
    fCalls.clear();
    const std::string first = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(Run(c.arguments), c.status) << first;
    EXPECT_EQ(fCalls, c.calls) << first;
    // A null `out` leaves the text unchecked, as in the help row, whose output has a test of its
    // own.
    if (c.out) {
      EXPECT_EQ(fOut.str(), c.out) << first;
    }
  }
}

TEST_F(RunCommandLineTest, HelpInAnySpellingPrintsTheUsageText) {
  for (const char* help : {"-help", "-h", "-?", "-HELP", "-Help"}) {
    EXPECT_EQ(Run({"T1", help}), 0) << help;
    EXPECT_EQ(fOut.str(), UsageText()) << help;
  }
  EXPECT_TRUE(fCalls.empty());
}

// "/help" belongs here because help has no slash form: it is read as an instance name and then
// refused for its slash.
TEST_F(RunCommandLineTest, InvalidInstanceNameEndsBeforeAnyAction) {
  for (const char* name : {"../x", "a/b", ".x", "/help"}) {
    EXPECT_EQ(Run({name, "-debug"}), 1) << name;
    EXPECT_EQ(fOut.str(), "Invalid instance name.\n") << name;
  }
  EXPECT_TRUE(fCalls.empty());
}

TEST_F(RunCommandLineTest, ActionThatDoesNotSucceedEndsWithOne) {
  fSucceeds = false;
  // `Run` is left out because its own status is returned instead of a success flag.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-initdatabase"}, {"-initarchive"}, {"-import", "/in"}, {"-exportsys"},
        {"-export", "/out"}, {"-changepassword", "-user", "u", "-password", "p", "-newpassword", "n"}}) {
    EXPECT_EQ(Run(arguments), 1) << arguments[0];
  }
  // The archive import runs even when the database part did not succeed.
  fCalls.clear();
  Run({"-import", "/in"});
  EXPECT_EQ(fCalls, (std::vector<std::string>{"InitDB /in overwrite", "InitArchive /in"}));
}

TEST_F(RunCommandLineTest, ConfigureNamesTheFirstMissingValueAndCallsNothing) {
  std::vector<std::string> arguments = {"-configure"};
  const struct {
    const char* message;
    std::vector<std::string> adds;
  } steps[] = {
      {"System Name parameter is missing.", {"-name", "Sys"}},
      {"Server Port parameter is missing or incorect.", {"-port", "8090"}},
      {"Database Kind parameter is missing.", {"-dbkind", "firebird"}},
      {"Database Name parameter is missing.", {"-dbname", "/db/sys.fdb"}},
      {"Archive Path parameter is missing.", {"-archive", "/arch"}},
  };
  // Each pass runs with the values gathered so far and adds the missing one only afterwards, so
  // the first pass has "-configure" alone. After the loop `arguments` is complete and serves the
  // successful run below.
  for (const auto& step : steps) {
    EXPECT_EQ(Run(arguments), 0) << step.message;
    EXPECT_EQ(fOut.str(), std::string(step.message) + "\n");
    EXPECT_TRUE(fCalls.empty()) << step.message;
    arguments.insert(arguments.end(), step.adds.begin(), step.adds.end());
  }
  // An empty value (the switch given last) counts as missing.
  EXPECT_EQ(Run({"-configure", "-port", "1", "-dbkind", "k", "-dbname", "d", "-archive", "a", "-name"}), 0);
  EXPECT_EQ(fOut.str(), "System Name parameter is missing.\n");
  EXPECT_EQ(Run(arguments), 0);
  // The list was never cleared, so a single entry also proves that the run with the empty name
  // called nothing.
  EXPECT_EQ(fCalls, std::vector<std::string>{"Configure"});
}

TEST_F(RunCommandLineTest, ConfigurePassesEveryValueInItsPlace) {
  EXPECT_EQ(Run({"T1",        "-configure", "-name",          "Sys",    "-port",          "8090",   "-httpport",
                 "8080",      "-httpsport", "8443",           "-dbkind", "oracle",        "-dbhost", "dbhost",
                 "-dbname",   "ORCL",       "-dbuser",        "vlroot", "-dbpwd",         "-x",     "-archive",
                 "/arch",     "-loadbalancing", "n1;n2",      "-commandreadaccess", "/r", "-commandwriteaccess",
                 "/w",        "-mainserver", "main:8090",     "-mainserveruser", "root", "-mainserverpassword",
                 "secret"}),
            0);
  const TConfigureSettings& s = fConfigured;
  EXPECT_EQ(s.Name, "Sys");
  EXPECT_EQ((std::vector<int32_t>{s.Port, s.HttpPort, s.HttpsPort}), (std::vector<int32_t>{8090, 8080, 8443}));
  EXPECT_EQ((std::vector<std::string>{s.DatabaseKind, s.DatabaseHost, s.DatabaseName, s.DatabaseUser,
                                      s.DatabasePassword, s.ArchivePath, s.LoadBalancing, s.CommandReadAccess,
                                      s.CommandWriteAccess, s.MainServer, s.MainServerUser, s.MainServerPassword}),
            (std::vector<std::string>{"oracle", "dbhost", "ORCL", "vlroot", "-x", "/arch", "n1;n2", "/r", "/w",
                                      "main:8090", "root", "secret"}));
  // The password "-x" starts with a dash but is not the lone "-" that asks for input.
  EXPECT_EQ(fSecretsRead, 0);
}

TEST_F(RunCommandLineTest, ConfigureDefaultsFollowTheDatabaseKind) {
  const struct {
    const char* kind;
    const char* host;
  } cases[] = {{"firebird", ""}, {"FireBird", ""}, {"oracle", "localhost"}, {"mysql", "localhost"}};
  for (const auto& c : cases) {
    // `fConfigured` keeps the previous row's settings, so a failed run must stop the test before
    // stale values are compared.
    ASSERT_EQ(Run({"-configure", "-name", "S", "-port", "8090", "-dbkind", c.kind, "-dbname", "d", "-archive", "a"}),
              0);
    EXPECT_EQ(fConfigured.DatabaseHost, c.host) << c.kind;
    EXPECT_EQ(fConfigured.HttpPort, 0);
    EXPECT_EQ(fConfigured.HttpsPort, 0);
  }
}

TEST_F(RunCommandLineTest, PortThatIsNoWholeNumberRaisesBeforeAnythingIsWritten) {
  for (const char* port : {"abc", "80x", "8.5", ""}) {
    const std::vector<std::string> arguments = {"-configure", "-name",  "S", "-port", "8090", "-httpport",
                                                port,         "-dbkind", "k", "-dbname", "d", "-archive", "a"};
    // The empty string is the one port in the list that does not raise; it reaches `Configure`,
    // which accounts for the single call expected at the end.
    if (*port == 0) {
      EXPECT_EQ(Run(arguments), 0) << "an empty HTTP port becomes 0";
    } else {
      EXPECT_THROW(Run(arguments), Exception) << port;
    }
  }
  // The server port raises for text that is no number, whereas leaving it out only prints a
  // message.
  EXPECT_THROW(Run({"-configure", "-name", "S", "-port", "http", "-dbkind", "k", "-dbname", "d", "-archive", "a"}),
               Exception);
  EXPECT_EQ(fCalls, std::vector<std::string>{"Configure"});
}

TEST_F(RunCommandLineTest, SecretGivenAsDashIsReadFromInput) {
  ASSERT_EQ(Run({"-configure", "-name", "S", "-port", "1", "-dbkind", "k", "-dbname", "d", "-archive", "a", "-dbpwd",
                 "-", "-mainserverpassword", "-"}),
            0);
  EXPECT_EQ(fConfigured.DatabasePassword, "from-input");
  EXPECT_EQ(fConfigured.MainServerPassword, "from-input");
  // One read for each "-", so two secrets take two separate inputs.
  EXPECT_EQ(fSecretsRead, 2);

  fCalls.clear();
  EXPECT_EQ(Run({"-changepassword", "-user", "root", "-password", "-", "-newpassword", "-"}), 0);
  EXPECT_EQ(fCalls, std::vector<std::string>{"ChangeUserPassword root from-input from-input"});

  // An empty line read for a secret counts as missing.
  fActions.ReadSecret = [] { return std::string(); };
  fCalls.clear();
  // Only the new password comes from input here, so its emptiness alone causes the refusal.
  EXPECT_EQ(Run({"-changepassword", "-user", "root", "-password", "old", "-newpassword", "-"}), 0);
  EXPECT_EQ(fOut.str(), "Incorrect parameters.\n");
  EXPECT_TRUE(fCalls.empty());
}

}  // namespace
}  // namespace kz
