// Building and upgrading the system database from a database package: the
// run of TKzServer::InitDB with its steps, the database scripts and update
// folders, and the version numbers.
//
// Members: Server.InitDB.cpp holds TKzServer::InitDB, the version
// functions and the run's own steps (session, connection, version rows,
// scripts and update folders); Server.InitDB.Tables.cpp holds the system-
// and class-table steps and the storage rows.
//
// Threads: a run is one call on the administrative process's main thread;
// it takes no locks of its own. The free functions keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Server.Interfaces.h"

namespace kz {

class TKzServer;

// The schema version of this program.
inline constexpr std::string_view kSystemSchemaVersion = "1.3.18";

// "major.minor[.more]" as the digits of major followed by minor written with
// at least two digits ("1.3.18" gives 103, "10.5" 1005, "1.123" 1123); only
// the first two parts are read. Raises kz::Exception for a text that does not
// begin with two dot-separated unsigned integers.
int32_t _VersionStrToInt(std::string_view text);
// version div 100 "." version mod 100 (1005 gives "10.5").
std::string _VersionIntToStr(int32_t version);

// [Error, Operation, Info] when an argument is "-debug" in any letter case,
// else [Error].
TLogLevels InitDBLogLevels(const std::vector<std::string>& arguments);
// The program's arguments without its own path.
std::vector<std::string> ReadProcessArguments();

// One run of InitDB: the state its steps share and the steps.
class TInitDBRun {
 public:
  // `arguments` are the program's, read for "-debug".
  TInitDBRun(TKzServer& server, std::string directory, bool overwrite, std::vector<std::string> arguments);
  virtual ~TInitDBRun();
  TInitDBRun(const TInitDBRun&) = delete;
  TInitDBRun& operator=(const TInitDBRun&) = delete;

  // The whole run; never raises. False when a step failed.
  bool Execute();

  // Progress lines on standard output (when the process has a console).
  void Print(std::string_view line);
  // Marks the run failed and logs the error.
  void Fail(std::string_view message, std::string_view description = {});

  void _InitSession();
  void _TestConnection();
  int32_t _InstalledVersion();
  void _WriteCurrentVersion();
  // The update folders above `installedVersion`, ascending (equal numbers
  // by folder name), each ending with "/". A folder whose name after
  // "update" is no version raises.
  std::vector<std::string> _getUpdateDDLPaths(int32_t installedVersion);
  // Runs "<lower-case kind>.sql" of `directory` when there is one: one
  // fresh driver transaction and one ExecuteDDL per statement; a failed
  // statement marks the run failed and the next one runs.
  void _RunDDLs(const std::string& directory);
  // The statements of one script, placeholders replaced. A placeholder
  // value that could change a statement (quote, semicolon, backslash,
  // control character) raises EServerError naming its setting.
  std::vector<std::string> _getDDLs(const std::string& scriptPath);

  // The system- and class-table steps and the storage rows.
  virtual void _InitSysTables();
  virtual void _InitSysTableKeys();
  virtual void _InitSysTableConstraints();
  virtual void _LoadSysTables(const std::string& path, bool overwrite);
  virtual void _InitDataClassesTables();
  virtual void _InitDataClassesTableKeys();
  virtual void _InitDataClassesTableConstraints();
  virtual void _LoadDataClassesData(const std::string& path, bool overwrite);
  // One record-set file into one table of the system storage, in a load
  // transaction of its own.
  virtual void _LoadDataClassData(const std::string& file, const std::string& table,
                                  const std::vector<std::string>& keys, bool overwrite);
  virtual void _InitStorages();
  // Gives "root" its first password when its stored PWD is empty: the
  // value of KORVELLA_ADMIN_PASSWORD, else a random one that is printed
  // once and written to "<data folder>initial-root-password" (mode 0600).
  // Stored as an Argon2id text; the password is never logged.
  void _InitRootPassword();

  // Whether the load transaction finds a row of `table` whose key columns
  // hold the row's values; false without keys.
  bool _Exists(const std::string& table, const std::vector<std::string>& keys, const Ref<IParameters>& row);
  // Inserts the row, or (with `overwrite`) updates the stored row of its
  // keys with every column of the row. A row that lacks a key value or
  // names a column the table does not have is refused; a refused or failed
  // row is logged with its keys and does not fail the run.
  void _UpdateOrInsert(const std::string& table, const std::vector<std::string>& keys, const Ref<IParameters>& row,
                       bool overwrite);
  void _UpdateOrInsert(const std::string& table, const std::vector<std::string>& keys,
                       const std::vector<TParameterRec>& row, bool overwrite);

  // The run state.
  TKzServer& fServer;
  bool fVersionRowFound = false;
  bool fVersionWrittenAtCreation = false;
  Ref<ITransaction> fLoadTransaction;
  bool fFailed = false;
  std::string fAction = "Initializing";
  std::string fBasePath;
  Ref<IData> fDependencyRows;
  std::vector<Ref<IDataClass>> fClassOrder;
  int32_t fInstalledVersion = 0;
  const std::string fDirectory;
  const bool fOverwrite;
  const std::vector<std::string> fArguments;

 private:
  Ref<IServerDataStorage> SystemDataStorage();
  Ref<IServerSession> RootSession();
  void WriteSystemSchema(TSchemaKinds kinds, std::string_view step);
  // Loads the storages and data classes, reads the dependency rows and
  // orders the classes.
  void PrepareClassOrder();
  // The class-table loop of the three class schema steps.
  void WriteClassSchemas(TSchemaKinds kinds, std::string_view suffix, bool failRun);
  // The columns of a table of the system storage as the database has them
  // (upper case), read once per table and run; empty when it has none.
  const std::vector<std::string>& TableColumns(const std::string& table);
  std::map<std::string, std::vector<std::string>> fTableColumns;
};

}  // namespace kz
