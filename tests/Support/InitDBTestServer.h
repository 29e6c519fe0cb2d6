// The server side of whole InitDB runs in tests: a root session
// (FakeServerSession, logging to the process log) whose storage service
// answers a small system schema and no storage rows.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Variant.h"
#include "Common.Query.Schema.h"
#include "Common.Text.h"
#include "FakeServer.h"
#include "Server.Scheduler.h"
#include "Server.h"

namespace kz::testing {

using enum TDataClassField::DataType;

// The system tables of these runs: a few columns of the real ones, enough
// for the version rows, the storage rows, the loaders, the shipped
// package's rows, which use only columns the tables' layouts name, and the
// tables the script's procedures name.
// Tables named in `leaveOut` are passed over: a fixture that lays them out
// itself names them there.
inline Ref<ISchema> TestSystemSchema(const Ref<ISchema>& schema, TSchemaKinds kinds,
                                     const std::vector<std::string_view>& leaveOut = {}) {
  struct TColumn {
    const char* name;
    TDataClassField::DataType type;
    int32_t size;
  };
  static const struct {
    const char* table;
    const char* key;
    std::vector<TColumn> columns;
  } kTables[] = {
      {"SYS$META", "NAME", {{"NAME", dtVarString, 40}, {"VAL", dtVarString, 255}}},
      {"SYS$STORAGE", "ID",
       {{"ID", dtVarString, 32},         {"TYP", dtVarString, 1},         {"NAME", dtVarString, 40},
        {"LABEL", dtVarString, 80},      {"DESCRIPTION", dtVarString, 255}, {"REPLG", dtVarString, 1},
        {"READONLY", dtVarString, 1},    {"OPT", dtVarString, 255},        {"DSNAME", dtVarString, 255},
        {"DSHOST", dtVarString, 255},    {"DSUSER", dtVarString, 80},      {"DSPWD", dtVarString, 255},
        {"DSCHARSET", dtVarString, 20},  {"DSUTC", dtVarString, 1},        {"DSDRIVER", dtVarString, 80},
        {"DSPOOL_SIZE", dtInteger, 0},   {"FSNAME", dtVarString, 255},     {"FSHOST", dtVarString, 255},
        {"FSUSER", dtVarString, 80},     {"FSPWD", dtVarString, 255},      {"FSDRIVER", dtVarString, 80},
        {"FSPOOL_SIZE", dtInteger, 0},   {"APS", dtDateTime, 0}}},
      {"SYS$GRANTEE", "ID",
       {{"ID", dtVarString, 32},          {"TYP", dtInteger, 0},          {"NAME", dtVarString, 80},
        {"LABEL", dtVarString, 80},       {"DSDN", dtVarString, 255},     {"ENABLED", dtVarString, 1},
        {"DESCRIPTION", dtVarString, 255}, {"OCCUPATION", dtVarString, 80}, {"TITLE", dtVarString, 80},
        {"EMAIL", dtVarString, 80},       {"LOCKPER", dtInteger, 0},      {"PWD", dtVarString, 255}}},
      {"SYS$GRANTEE_RELATION", "", {{"GRANTEE", dtVarString, 32}, {"GRANTEE_PARENT", dtVarString, 32}}},
      {"SYS$CLASS_STORAGE", "",
       {{"CLS", dtVarString, 32}, {"STORAGE", dtVarString, 32}, {"ACTV", dtVarString, 1}, {"STATE", dtVarString, 1},
        {"VERIFY", dtVarString, 512}, {"NOTE", dtVarString, 80}}},
      {"SYS$DEPENDENCY", "",
       {{"CLASS_NAME", dtVarString, 40}, {"FIELD_NAME", dtVarString, 40}, {"REF_CLASS_NAME", dtVarString, 40},
        {"REF_FIELD_NAME", dtVarString, 40}, {"LABEL", dtVarString, 80}, {"JS", dtVarString, 80},
        {"REF_TYPE", dtInteger, 0}, {"POS", dtInteger, 0}}},
      {"SYS$GRANTEE_RIGHTS", "", {{"GRANTEE", dtFixString, 32}, {"ID", dtFixString, 32}}},
      {"SYS$ACL", "ID", {{"ID", dtFixString, 32}, {"ACL", dtVarString, 1024}}},
      {"SYS$DATA", "ID",
       {{"ID", dtFixString, 32}, {"CLS", dtVarString, 40}, {"OUSR", dtFixString, 32}, {"CUSR", dtFixString, 32},
        {"CDAT", dtDateTime, 0}, {"MUSR", dtFixString, 32}, {"MDAT", dtDateTime, 0}, {"STATUS", dtInteger, 0},
        {"VER", dtFixString, 32}, {"VERC", dtFixString, 32}, {"VERD", dtDateTime, 0}, {"WVER", dtFixString, 32},
        {"WVERC", dtFixString, 32}, {"WVERD", dtDateTime, 0}, {"MAJOR", dtInteger, 0}, {"MINOR", dtInteger, 0}}},
      // What the script's check-out procedures read and write.
      {"SYS$DATA$V", "VER",
       {{"ID", dtFixString, 32}, {"VER", dtFixString, 32}, {"MAJOR", dtInteger, 0}, {"MINOR", dtInteger, 0},
        {"CMNT", dtVarString, 255}, {"VERC", dtFixString, 32}, {"VERCD", dtDateTime, 0}, {"VERD", dtDateTime, 0}}},
      {"SYS$DATA$F", "",
       {{"ID", dtFixString, 32}, {"VER", dtFixString, 32}, {"LINKC", dtVarString, 20}, {"LINKD", dtFixString, 32},
        {"NAME", dtVarString, 255}, {"BUILD", dtInteger, 0}, {"ARCHID", dtVarString, 64}, {"FSIZE", dtLargeint, 0},
        {"FHASH", dtVarString, 64}, {"SHASH", dtVarString, 64}, {"FLAG", dtInteger, 0}, {"SDAT", dtDateTime, 0},
        {"LWT", dtDateTime, 0}}},
      {"SYS$BINARIES", "", {{"ID", dtFixString, 32}, {"TYP", dtInteger, 0}, {"BIN", dtMemo, 0}}},
      {"SYS$CLASS", "ID",
       {{"ID", dtFixString, 32}, {"BASE", dtVarString, 40}, {"NAME", dtVarString, 40}, {"LABEL", dtVarString, 80},
        {"FLAGS", dtInteger, 0}}},
      {"SYS$APP", "ID",
       {{"ID", dtFixString, 32}, {"NAME", dtVarString, 120}, {"BASE", dtVarString, 120}, {"PARENT", dtFixString, 32}}},
  };
  for (const auto& table : kTables) {
    if (std::find(leaveOut.begin(), leaveOut.end(), std::string_view(table.table)) != leaveOut.end()) continue;
    // Like the real schema, every table is in every call: without sdkTable
    // as an entry to alter.
    Ref<ISchemaTable> altered;
    if (kinds.Contains(TSchemaKind::sdkTable)) {
      const Ref<ISchemaTable> created = schema->AddCreateTable(table.table);
      for (const TColumn& column : table.columns)
        created->AddField(column.name, column.type, column.size, 0, std::string_view(column.name) == table.key,
                          Variant());
    } else {
      altered = schema->AddAlterTable(table.table);
    }
    if (kinds.Contains(TSchemaKind::sdkPrimaryKeys) && *table.key)
      (altered ? altered : schema->AddAlterTable(table.table))
          ->AddConstraint(std::string("PK_") + table.table, table.table, table.key, true, false, false, "", "",
                          TSchemaConstraintUpdateRule::scrUpdateNoAction,
                          TSchemaConstraintDeleteRule::scrDeleteNoAction);
  }
  return schema;
}

// What AUTHENTICATE_GRANTEE answers for the login name: the stored PWD,
// "<null>" for none.
inline std::string AuthenticateGrantee(const Ref<IDataDriverTransaction>& transaction, const char* name) {
  const Ref<IParameters> params = ParametersFromArray({{"NAME", Variant(name)}});
  params->Add("PWD", Variant::Null(), "out");
  transaction->ExecuteProcedure("AUTHENTICATE_GRANTEE", params);
  const Variant value = params->Get("PWD")->GetValue();
  return value.IsNull() || value.IsEmpty() ? std::string("<null>") : VarToStr(value);
}

// Answers the root session's class rows and definitions from the system
// database, as the data-class service does: the SYS$CLASS rows and their
// SYS$BINARIES definitions (TYP 0).
inline void ReadStoredClasses(FakeServerSession& session, IkzServer& server) {
  const Ref<ITransaction> transaction = session.AcquireTransaction();
  const std::vector<Ref<IStorage>> system{server.GetSystemStorage()};
  session.fDataClassService->fClassRows =
      transaction->ExecuteSQL(system, "select ID, BASE, NAME, LABEL, FLAGS from SYS$CLASS order by ID", nullptr);
  const Ref<IData> definitions = transaction->ExecuteSQL(
      system, "select c.NAME, b.BIN from SYS$CLASS c join SYS$BINARIES b on b.ID = c.ID where b.TYP = 0", nullptr);
  session.fMetadata.clear();
  for (int32_t row = 0; row < definitions->GetRecordsCount(); ++row)
    session.fMetadata[VarToStr(definitions->GetValue(row, 0))] = VarToStr(definitions->GetValue(row, 1));
}

// "<column>=<value>" for every column of every row, "<null>" for nulls.
inline std::vector<std::string> RowTexts(const Ref<IData>& rows) {
  std::vector<std::string> texts;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
    std::string text;
    for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) {
      const Variant value = rows->GetValue(row, field);
      text += (field ? " " : "") + AsciiUpperCase(rows->GetFields()[field]) + "=" +
              (value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value));
    }
    texts.push_back(text);
  }
  return texts;
}

// The console output of a whole run of the shipped package read from
// `package` (ending in "/"): the golden file with "<package>" filled in.
inline std::string ShippedPackageRunOutput(const std::string& goldenDir, const std::string& package) {
  std::ifstream in(goldenDir + "/initdb-shipped-package.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string output = text.str();
  const std::string placeholder = "<package>";
  for (std::size_t at = output.find(placeholder); at != std::string::npos; at = output.find(placeholder, at))
    output.replace(at, placeholder.size(), package), at += package.size();
  return output;
}

// What a database initialised from the shipped package holds, asked through
// plain SQL, each statement on a new transaction of `driver` (Firebird and
// MariaDB alike). Changes a few rows at its end to probe the views and
// AUTHENTICATE_GRANTEE.
inline void ExpectTheShippedPackageLoaded(const std::function<Ref<IDataDriverTransaction>()>& driver) {
  using Lines = std::vector<std::string>;
  const auto rows = [&](const std::string& sql) { return RowTexts(driver()->ExecuteSQL(sql, nullptr)); };
  const std::string zeros(30, '0');

  // The administration, saved-search and application classes; the saved
  // searches carry record security (0x400), the applications files (0x200).
  EXPECT_EQ(rows("select ID, NAME, BASE, FLAGS from SYS$CLASS where ID in ('" + zeros + "04', '" + zeros + "05', '" +
                 zeros + "12') order by ID"),
            (Lines{"ID=" + zeros + "04 NAME=SYS$GRANTEE BASE=<null> FLAGS=0",
                   "ID=" + zeros + "05 NAME=SYS$SEARCH BASE=SYS$DATA FLAGS=1024",
                   "ID=" + zeros + "12 NAME=SYS$APP BASE=SYS$DATA FLAGS=512"}));
  // Each class record is a document of SYS$CLASS with its common row and
  // a stored definition; the two bootstrap classes store the definition
  // files the registry starts from, byte for byte.
  EXPECT_EQ(rows("select c.NAME from SYS$CLASS c where not exists (select d.ID from SYS$DATA d where d.ID = c.ID and "
                 "d.CLS = 'SYS$CLASS')"),
            Lines{});
  EXPECT_EQ(rows("select c.NAME from SYS$CLASS c where not exists (select b.ID from SYS$BINARIES b where b.ID = c.ID "
                 "and b.TYP = 0) order by c.NAME"),
            Lines{});
  for (const auto& [id, file] : {std::pair{"00", "$class.def"}, std::pair{"02", "$data.def"}}) {
    std::ifstream in(Environment().ApplicationDir() + file, std::ios::binary);
    std::ostringstream shipped;
    shipped << in.rdbuf();
    EXPECT_EQ(rows("select BIN from SYS$BINARIES where TYP = 0 and ID = '" + zeros + id + "'"),
              Lines{"BIN=" + shipped.str()})
        << file;
  }
  EXPECT_EQ(rows("select b.ID from SYS$BINARIES b where not exists (select d.ID from SYS$DATA d where d.ID = b.ID)"),
            Lines{});
  // Every class is attached, active, to the system storage: without it the
  // server would start with classes no record can be read from.
  EXPECT_EQ(rows("select c.NAME from SYS$CLASS c where not exists (select s.CLS from SYS$CLASS_STORAGE s where s.CLS "
                 "= c.ID and s.STORAGE = '" + zeros + "00' and s.ACTV = 'T') order by c.NAME"),
            Lines{});
  EXPECT_EQ(rows("select CLASS_NAME, FIELD_NAME, REF_CLASS_NAME from SYS$DEPENDENCY order by CLASS_NAME, FIELD_NAME"),
            (Lines{"CLASS_NAME=HOLIDAY FIELD_NAME=COUNTRY REF_CLASS_NAME=COUNTRY",
                   "CLASS_NAME=PARTNR FIELD_NAME=COUNTRY REF_CLASS_NAME=COUNTRY",
                   "CLASS_NAME=PARTNR FIELD_NAME=CURRENCY REF_CLASS_NAME=CURRENCY",
                   "CLASS_NAME=SYS$APP FIELD_NAME=ID REF_CLASS_NAME=SYS$DATA",
                   "CLASS_NAME=SYS$CLASS FIELD_NAME=ID REF_CLASS_NAME=SYS$DATA",
                   "CLASS_NAME=SYS$SEARCH FIELD_NAME=ID REF_CLASS_NAME=SYS$DATA"}));
  EXPECT_EQ(rows("select CLASS_NAME from SYS$DEPENDENCY d where not exists (select c.ID from SYS$CLASS c where c.NAME "
                 "= d.CLASS_NAME) or not exists (select c.ID from SYS$CLASS c where c.NAME = d.REF_CLASS_NAME)"),
            Lines{});
  EXPECT_EQ(rows("select NAME from SYS$CLASS where NAME like 'LOG$%'"), Lines{}) << "no change-log class ships";

  // The all-users group holds the basic access on the administration class
  // and no right on anything else.
  EXPECT_EQ(rows("select GRANTEE, ID from SYS$GRANTEE_RIGHTS"),
            Lines{"GRANTEE=" + zeros + "0E ID=" + zeros + "04"});
  EXPECT_EQ(rows("select a.ACL, g.NAME from SYS$ACL a, SYS$GRANTEE g where g.ID = '" + zeros + "0E'"),
            Lines{"ACL=everyone: NAME=everyone"})
      << "the one ACL names the group by its stored name, with no right beyond access";

  // The application the scheduler runs, a record of SYS$APP under the name
  // and ID the scheduler knows.
  EXPECT_EQ(rows(std::string("select a.ID, d.CLS from SYS$APP a join SYS$DATA d on d.ID = a.ID where a.NAME = '") +
                 TSchedulerLoop::kApplicationName + "'"),
            Lines{std::string("ID=") + TSchedulerLoop::kApplicationID + " CLS=SYS$APP"});

  // The classes the system export reads: tables and rows.
  EXPECT_EQ(rows("select CODE, NAME from COUNTRY where CODE in ('DE', 'US') order by CODE"),
            (Lines{"CODE=DE NAME=Germany", "CODE=US NAME=United States"}));
  EXPECT_EQ(rows("select CODE from CURRENCY where CODE = 'EUR'"), Lines{"CODE=EUR"});
  for (const char* table : {"HOLIDAY", "DEPART", "PARTNR"})
    EXPECT_EQ(rows(std::string("select ID from ") + table), Lines{}) << table;

  // The membership views and the login lookup; a self relation is no
  // membership.
  const std::string group = zeros + "0C";
  const std::string root = zeros + "0A";
  EXPECT_EQ(rows("select NAME from V_GRANTEE_MEMBERS where GRANTEE_PARENT = '" + group + "'"), Lines{"NAME=root"});
  EXPECT_EQ(rows("select NAME, TYP from V_GRANTEE_MEMBER_OF where MEMBER_OF = '" + root + "'"),
            Lines{"NAME=admin TYP=2"});
  driver()->ExecuteSQL("insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('" + group + "', '" +
                              group + "')",
                          nullptr);
  EXPECT_EQ(rows("select NAME from V_GRANTEE_MEMBERS where GRANTEE_PARENT = '" + group + "'"), Lines{"NAME=root"});
  EXPECT_EQ(rows("select NAME from V_GRANTEE_MEMBER_OF where MEMBER_OF = '" + group + "'"), Lines{});
  EXPECT_EQ(rows("select NAME from V_GRANTEE_MEMBER_OF where MEMBER_OF = '" + zeros + "0B'"), Lines{})
      << "anonymous is in no group: the all-users group's access reaches it only when granted to it";
  // The rights view pairs a record with the grantee a rights row names and
  // with the members of a group it names, once each, with the record's ACL.
  const std::string record = std::string(31, '0') + "R";
  driver()->ExecuteSQL("insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('" + root + "', '" +
                           zeros + "0E')",
                       nullptr);
  for (const std::string& holder : {root, group, zeros + "0E"})
    driver()->ExecuteSQL("insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values ('" + holder + "', '" + record + "')",
                         nullptr);
  driver()->ExecuteSQL("insert into SYS$ACL (ID, ACL) values ('" + record + "', 'root:Full')", nullptr);
  EXPECT_EQ(rows("select GRANTEE, ACL from V_RIGHTS where ID = '" + record + "' order by GRANTEE"),
            (Lines{"GRANTEE=" + root + " ACL=root:Full", "GRANTEE=" + group + " ACL=root:Full",
                   "GRANTEE=" + zeros + "0E ACL=root:Full"}))
      << "root holds the record itself and through two groups: one row";
  EXPECT_EQ(rows("select ID from V_RIGHTS where GRANTEE = '" + zeros + "0B'"), Lines{});
  EXPECT_EQ(AuthenticateGrantee(driver(), "nobody"), "<null>");
  driver()->ExecuteSQL("update SYS$GRANTEE set ENABLED = 'F', PWD = 'x' where NAME = 'admin'", nullptr);
  EXPECT_EQ(AuthenticateGrantee(driver(), "admin"), "<null>") << "a disabled grantee has no password to check";
}

// The factories of a TKzServer whose runs use TestSystemSchema. With
// `storedClasses` the root session's classes are those the run loaded.
inline TKzServer::TFactories InitDBTestFactories(bool storedClasses = false) {
  TKzServer::TFactories factories;
  factories.Sessions = [](IkzServer& server) { return Ref<IServerSessions>(kz::New<FakeServerSessions>(&server)); };
  factories.RootSession = [storedClasses](IkzServer& server) {
    // The root session writes its SQL records to the process log.
    const Ref<FakeServerSession> root = kz::New<FakeServerSession>(&server, Log());
    FakeServerSession* session = root.get();  // owns the service that holds this
    root->fStorageService->fOnSystemSchema = [session](const Ref<IStorage>& storage, TSchemaKinds kinds) {
      return TestSystemSchema(session->AcquireTransaction()->Schema(storage, nullptr), kinds);
    };
    if (storedClasses)
      root->fDataClassService->fOnClassesRead = [session, &server] { ReadStoredClasses(*session, server); };
    root->fStorageService->fRows = NewRecordSet({"ID"}, {});
    return Ref<IServerSession>(root.get());
  };
  return factories;
}

}  // namespace kz::testing
