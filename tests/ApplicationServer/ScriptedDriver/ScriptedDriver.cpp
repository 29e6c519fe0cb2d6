// A data-storage driver library for tests, driven by an INI script. Config
// is either the INI text itself (when it starts with "[") or the path of an
// INI file. Keys:
//
//   [Driver]  Kind=<text>  Flags=<int>  Valid=0|1  Error=<text>
//             LogFile=<path>   every call is also appended to this file, and
//                              "Unload" when the library is unloaded
//   [Sequence] Start=<int64>   first value NextSequenceValue hands out
//   [Syntax]   QuotedChar=<c>  SequenceCreate=, SequenceAlterStart=,
//              SequenceAlterIncrement=, SequenceDrop=, SequenceGrant=
//   [Transaction] CreateFails=1  CreateError=<text>  StartError=<text>
//              Phase1Error=<text>  Phase2Error=<text>  RollbackError=<text>
//              (a step with an error text fails with it)
//   [DDL]      Error=<text>  Fail=<text>   a DDL statement containing Fail
//              fails with Error
//   [Statement<anything>]  one scripted statement or procedure:
//              Text=<SQL text or procedure name; runs of blanks and line
//              ends compare as one blank>
//              Fields=<names, comma-separated>  Types=<per field: Int32,
//              Int64, Double, WideString, AnsiString, DateTime>
//              Row<n>=<cells, comma-separated; NULL for SQL NULL, SKIP
//              for a cell the driver leaves as it finds it>
//              Error=<text>   Output=<value written to every output
//              parameter>  OutputType=<Int16, Int32 (the default), Int64,
//              Boolean (0 false, else true), WideString>
//              When=<texts, comma-separated>  the section answers only a
//              call in which each text is the value of some parameter;
//              sections with the same Text are tried in key order, and a
//              call no section answers succeeds without a result
//   [Driver]   LogValues=1   the call log gives each parameter's value too
//              ("Name:type:kind=value"), "***" for parameters named PWD
//              LosesConnection=1   running it loses the driver's database
//              connection: it fails (with Error, else "connection to the
//              database lost"), ConnectionLost reports true from then on,
//              and every later step, statement or DDL of any transaction on
//              that driver fails with that text
//   Statements not in the script succeed without a result.
//
// Every export but ConnectionLost (which the pool asks at every acquisition)
// appends one line to a library-wide call log, which the control export
// ScriptedDriverCallLog hands back (and empties). Built without the optional
// exports (KZ_SCRIPTED_WITHOUT_OPTIONAL) or without GetSchema
// (KZ_SCRIPTED_WITHOUT_GETSCHEMA) from this same source.
//
// Self-contained on purpose: it carries no copy of the server's library,
// whose globals would otherwise exist twice in the test process.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Server.Storage.DataDriver.Interface.h"

#define KZ_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kz;

namespace {

constexpr char kConnectionLost[] = "connection to the database lost";

// Texts here are ASCII: units map to bytes one to one.
std::string Narrow(PWideChar text) {
  std::string out;
  if (text)
    for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// section.key (lower case) -> value
using TScript = std::map<std::string, std::string>;

TScript ParseScript(const std::string& text) {
  TScript script;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Lower(line.substr(1, line.size() - 2));
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      script.emplace(section + "." + Lower(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)));
    }
  }
  return script;
}

std::string Value(const TScript& script, const std::string& key, const std::string& fallback = {}) {
  const auto it = script.find(key);
  return it == script.end() ? fallback : it->second;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(Trim(part));
  if (text.back() == separator) parts.emplace_back();
  return parts;
}

// Runs of blanks, tabs and line ends as one blank, none at the ends: a
// generated statement spans lines, a script's Text is one line.
std::string Collapsed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text of a parameter value, for When conditions and the call log.
std::string ValueText(const TValue& value) {
  switch (value.Type) {
    case dvtInt16: return std::to_string(value.AsInt16);
    case dvtInt32: return std::to_string(value.AsInt32);
    case dvtInt64: return std::to_string(value.AsInt64);
    case dvtWideString: return std::string(value.AsWideString.Data, value.AsWideString.Data + value.AsWideString.Size);
    case dvtAnsiString: return std::string(value.AsAnsiString.Data, value.AsAnsiString.Size);
    default: return "?";
  }
}

// The section prefix ("statement1.") of the statement scripted for `text`,
// compared with blanks collapsed, whose When texts the parameters hold.
std::string FindStatement(const TScript& script, const std::string& text, const TDriverParameter* parameters,
                          int32_t count) {
  const std::string wanted = Collapsed(text);
  const auto holds = [&](const std::string& expected) {
    for (int32_t i = 0; parameters && i < count; ++i)
      if (parameters[i].Kind != dpkOutput && ValueText(parameters[i].Value) == expected) return true;
    return false;
  };
  for (const auto& [key, value] : script) {
    if (key.rfind("statement", 0) != 0 || key.size() <= 5 || key.compare(key.size() - 5, 5, ".text") != 0 ||
        Collapsed(value) != wanted)
      continue;
    const std::string section = key.substr(0, key.size() - 4);
    const std::vector<std::string> conditions = Split(Value(script, section + "when"), ',');
    if (std::all_of(conditions.begin(), conditions.end(), holds)) return section;
  }
  return {};
}

std::mutex gLogMutex;
std::vector<std::string> gCallLog;
// Read by the unload hook, which runs after the library's static objects are
// destroyed: hence plain storage.
char gUnloadLogFile[4096];

void AppendLine(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << '\n';
}

void Record(const std::string& line, const std::string& logFile = {}) {
  std::lock_guard lock(gLogMutex);
  gCallLog.push_back(line);
  if (!logFile.empty()) {
    std::snprintf(gUnloadLogFile, sizeof gUnloadLogFile, "%s", logFile.c_str());
    AppendLine(logFile, line);
  }
}

__attribute__((destructor)) void OnUnload() {
  if (std::FILE* file = gUnloadLogFile[0] ? std::fopen(gUnloadLogFile, "a") : nullptr) {
    std::fputs("Unload\n", file);
    std::fclose(file);
  }
}

struct TDriver {
  std::string Name;  // the storage name, copied during CreateDriver
  TScript Script;
  std::string LogFile;
  bool LogValues = false;
  std::u16string Templates[6];  // QuotedChar is read separately
  TDriverSyntax Syntax{};
  std::u16string Error;
  std::atomic<int64_t> NextSequence{1};
  // Read by ConnectionLost while other threads run transactions.
  std::atomic<bool> Lost{false};
  void Log(const std::string& call) const noexcept {
    try {
      Record(call + "(" + Name + ")", LogFile);
    } catch (...) {
    }
  }
};

struct TTransaction {
  TDriver* Driver;
  std::u16string Error;
  std::u16string OutputText;  // what WideString outputs point to
  int32_t Id = 0;
  // Fails the step when the script gives it an error text or the
  // connection is lost.
  bool Step(const char* call, const std::string& errorKey) {
    Driver->Log(call);
    Error = Widen(Driver->Lost ? kConnectionLost : Value(Driver->Script, "transaction." + errorKey));
    return Error.empty();
  }
};

// Rows of one result; the texts of the current row live until the next read.
struct TResult {
  std::vector<TFieldInfo> Fields;
  std::vector<std::u16string> Names;
  std::vector<std::string> Types;
  std::vector<std::vector<std::string>> Rows;
  std::size_t Next = 0;
  std::vector<std::u16string> WideCells;
  std::vector<std::string> AnsiCells;
};

void FillCell(TValue& cell, const std::string& type, const std::string& text, std::u16string& wide, std::string& ansi) {
  if (text == "SKIP") {
    return;
  } else if (text == "NULL") {
    cell.Type = dvtNull;
  } else if (type == "Int32") {
    cell.Type = dvtInt32;
    cell.AsInt32 = std::stoi(text);
  } else if (type == "Int64") {
    cell.Type = dvtInt64;
    cell.AsInt64 = std::stoll(text);
  } else if (type == "Double") {
    cell.Type = dvtDouble;
    cell.AsDouble = std::stod(text);
  } else if (type == "AnsiString") {
    ansi = text;
    cell.Type = dvtAnsiString;
    cell.AsAnsiString = {static_cast<uint32_t>(ansi.size()), ansi.data()};
  } else if (type == "DateTime") {  // yyyy-mm-dd hh:nn:ss
    cell.Type = dvtDateTime;
    cell.AsDateTime = {static_cast<uint16_t>(std::stoi(text.substr(0, 4))),
                       static_cast<uint16_t>(std::stoi(text.substr(5, 2))),
                       static_cast<uint16_t>(std::stoi(text.substr(8, 2))),
                       static_cast<uint16_t>(std::stoi(text.substr(11, 2))),
                       static_cast<uint16_t>(std::stoi(text.substr(14, 2))),
                       static_cast<uint16_t>(std::stoi(text.substr(17, 2))),
                       0};
  } else {
    wide = Widen(text);
    cell.Type = dvtWideString;
    cell.AsWideString = {static_cast<uint32_t>(wide.size()), wide.data()};
  }
}

std::string DescribeParameters(const TDriverParameter* parameters, int32_t count, bool withValues = false) {
  if (!parameters) return count == 0 ? " | nil" : " | nil with count " + std::to_string(count);
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = Narrow(parameters[i].Name);
    text += " | " + name + ":" + std::to_string(parameters[i].Value.Type) + ":" + std::to_string(parameters[i].Kind);
    if (withValues) text += "=" + (Lower(name) == "pwd" ? std::string("***") : ValueText(parameters[i].Value));
  }
  return text;
}

// Runs a scripted statement or procedure: its error, its outputs, its rows.
void* Execute(TTransaction* t, const std::string& text, TDriverParameter* parameters, int32_t count,
              TDriverResult* info) {
  t->Error.clear();
  const TScript& script = t->Driver->Script;
  const std::string statement = FindStatement(script, text, parameters, count);
  if (t->Driver->Lost) {
    t->Error = Widen(kConnectionLost);
  } else if (statement.empty()) {
    return nullptr;
  } else if (Value(script, statement + "losesconnection") == "1") {
    t->Driver->Lost = true;
    t->Error = Widen(Value(script, statement + "error", kConnectionLost));
  } else {
    t->Error = Widen(Value(script, statement + "error"));
  }
  if (!t->Error.empty()) {
    info->Error = t->Error.c_str();
    return nullptr;
  }
  if (const std::string output = Value(script, statement + "output"); !output.empty()) {
    const std::string type = Value(script, statement + "outputtype", "Int32");
    t->OutputText = Widen(output);
    for (int32_t i = 0; i < count; ++i) {
      if (parameters[i].Kind == dpkInput) continue;
      TValue& value = parameters[i].Value;
      if (type == "Int16") {
        value.Type = dvtInt16;
        value.AsInt16 = static_cast<int16_t>(std::stoi(output));
      } else if (type == "Int64") {
        value.Type = dvtInt64;
        value.AsInt64 = std::stoll(output);
      } else if (type == "Boolean") {
        value.Type = dvtBoolean;
        value.AsBool = std::stoi(output) != 0 ? 0xFFFF : 0;
      } else if (type == "WideString") {
        value.Type = dvtWideString;
        value.AsWideString = {static_cast<uint32_t>(t->OutputText.size()), t->OutputText.data()};
      } else {
        value.Type = dvtInt32;
        value.AsInt32 = std::stoi(output);
      }
    }
  }
  const std::vector<std::string> fields = Split(Value(script, statement + "fields"), ',');
  if (fields.empty()) return nullptr;
  auto result = std::make_unique<TResult>();
  result->Types = Split(Value(script, statement + "types"), ',');
  result->Types.resize(fields.size(), "WideString");
  for (const auto& field : fields) result->Names.push_back(Widen(field));
  for (const auto& name : result->Names) result->Fields.push_back({name.c_str(), dvtWideString});
  for (int row = 1;; ++row) {
    const auto it = script.find(statement + "row" + std::to_string(row));
    if (it == script.end()) break;
    result->Rows.push_back(Split(it->second, ','));
    result->Rows.back().resize(fields.size(), "NULL");
  }
  result->WideCells.resize(fields.size());
  result->AnsiCells.resize(fields.size());
  info->FieldCount = static_cast<int32_t>(fields.size());
  info->Fields = result->Fields.data();
  info->Fetched = static_cast<int32_t>(result->Rows.size());
  return result.release();
}

}  // namespace

KZ_EXPORT void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info) {
  try {
    auto driver = std::make_unique<TDriver>();
    driver->Name = Narrow(name);
    std::string config = Narrow(parameters->Config);
    if (!config.empty() && config.front() != '[') {
      std::ifstream file(config);
      config.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const TScript script = ParseScript(config);
    driver->Script = script;
    driver->LogFile = Value(script, "driver.logfile");
    driver->LogValues = Value(script, "driver.logvalues") == "1";
    const char* templates[] = {"syntax.sequencecreate", "syntax.sequencealterstart", "syntax.sequencealterincrement",
                               "syntax.sequencedrop", "syntax.sequencegrant"};
    for (int i = 0; i < 5; ++i) driver->Templates[i] = Widen(Value(script, templates[i]));
    TDriverSequence& sequence = driver->Syntax.Sequence;
    sequence.Create = driver->Templates[0].c_str();
    sequence.AlterStart = driver->Templates[1].c_str();
    sequence.AlterIncrement = driver->Templates[2].c_str();
    sequence.Drop = driver->Templates[3].c_str();
    sequence.Grant = driver->Templates[4].c_str();
    driver->Syntax.QuotedChar = static_cast<char16_t>(Value(script, "syntax.quotedchar", "\"")[0]);
    info->Syntax = &driver->Syntax;
    driver->Error = Widen(Value(script, "driver.error"));
    driver->NextSequence = std::stoll(Value(script, "sequence.start", "1"));
    const std::u16string kind = Widen(Value(script, "driver.kind", "Scripted"));
    std::memcpy(info->Kind, kind.data(), std::min(kind.size(), std::size(info->Kind)) * sizeof(char16_t));
    info->Flags = std::stoi(Value(script, "driver.flags", "12"));
    info->Valid = Value(script, "driver.valid", "1") != "0";
    info->Error = driver->Error.c_str();
    driver->Log("CreateDriver");
    return driver.release();
  } catch (...) {
    return nullptr;
  }
}

KZ_EXPORT void FreeDriver(void* driver) {
  if (!driver) return;
  auto* d = static_cast<TDriver*>(driver);
  d->Log("FreeDriver");
  delete d;
}

KZ_EXPORT void* CreateTransaction(void* driver) {
  auto* d = static_cast<TDriver*>(driver);
  d->Log("CreateTransaction");
  if (Value(d->Script, "transaction.createfails") == "1") return nullptr;
  auto* t = new (std::nothrow) TTransaction{d, {}, {}, 0};
  if (t) t->Error = Widen(Value(d->Script, "transaction.createerror"));
  return t;
}

KZ_EXPORT void FreeTransaction(void* transaction) {
  if (!transaction) return;
  auto* t = static_cast<TTransaction*>(transaction);
  t->Driver->Log("FreeTransaction");
  delete t;
}

KZ_EXPORT int32_t StartTransaction(void* transaction) {
  auto* t = static_cast<TTransaction*>(transaction);
  return t->Step("StartTransaction", "starterror") ? t->Id = 7 : 0;
}

KZ_EXPORT bool CommitTransactionPhase1(void* transaction) {
  return static_cast<TTransaction*>(transaction)->Step("CommitTransactionPhase1", "phase1error");
}

KZ_EXPORT bool CommitTransactionPhase2(void* transaction) {
  return static_cast<TTransaction*>(transaction)->Step("CommitTransactionPhase2", "phase2error");
}

KZ_EXPORT bool RollbackTransaction(void* transaction) {
  return static_cast<TTransaction*>(transaction)->Step("RollbackTransaction", "rollbackerror");
}

KZ_EXPORT PWideChar TransactionError(void* transaction) {
  return static_cast<TTransaction*>(transaction)->Error.c_str();
}

KZ_EXPORT void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                           TDriverResult* info) {
  try {
    auto* t = static_cast<TTransaction*>(transaction);
    t->Driver->Log("ExecuteSQL " + Narrow(sql) + DescribeParameters(parameters, count, t->Driver->LogValues));
    return Execute(t, Narrow(sql), parameters, count, info);
  } catch (...) {
    return nullptr;
  }
}

KZ_EXPORT void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters, int32_t count,
                                 TDriverResult* info) {
  try {
    auto* t = static_cast<TTransaction*>(transaction);
    t->Driver->Log("ExecuteProcedure " + Narrow(proc) + DescribeParameters(parameters, count, t->Driver->LogValues));
    return Execute(t, Narrow(proc), parameters, count, info);
  } catch (...) {
    return nullptr;
  }
}

KZ_EXPORT void ReadSQLResult(void* sqlResult, TValue* data, int32_t* fetched) {
  auto* r = static_cast<TResult*>(sqlResult);
  *fetched = static_cast<int32_t>(r->Rows.size());
  if (r->Next >= r->Rows.size()) return;
  try {
    const auto& row = r->Rows[r->Next++];
    for (std::size_t j = 0; j < row.size(); ++j)
      FillCell(data[j], r->Types[j], row[j], r->WideCells[j], r->AnsiCells[j]);
  } catch (...) {
    for (std::size_t j = 0; j < r->Fields.size(); ++j) data[j].Type = dvtUnknown;
  }
}

KZ_EXPORT void FreeSQLResult(void* sqlResult) { delete static_cast<TResult*>(sqlResult); }

KZ_EXPORT void FreeSchema(void*) {}

#ifndef KZ_SCRIPTED_WITHOUT_GETSCHEMA
KZ_EXPORT void* GetSchema(void* transaction, PWideChar table, TDriverTableField**, int32_t*, TDriverTableIndex**,
                          int32_t*, TDriverTableConstraint**, int32_t*) {
  static_cast<TTransaction*>(transaction)->Driver->Log("GetSchema " + Narrow(table));
  return nullptr;
}
#endif

#ifndef KZ_SCRIPTED_WITHOUT_OPTIONAL
KZ_EXPORT void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) {
  auto* t = static_cast<TTransaction*>(transaction);
  t->Error.clear();
  const std::string text = Narrow(sql);
  t->Driver->Log("ExecuteDDL " + text + DescribeParameters(parameters, count));
  const std::string fail = Value(t->Driver->Script, "ddl.fail");
  if (t->Driver->Lost)
    t->Error = Widen(kConnectionLost);
  else if (!fail.empty() && text.find(fail) != std::string::npos)
    t->Error = Widen(Value(t->Driver->Script, "ddl.error"));
}

KZ_EXPORT TVarData NextSequenceValue(void* driver, PWideChar name) {
  auto* d = static_cast<TDriver*>(driver);
  d->Log("NextSequenceValue " + Narrow(name));
  TVarData result{};
  result.VType = 20;  // Int64
  result.VInt64 = d->NextSequence++;
  return result;
}

KZ_EXPORT bool ConnectionLost(void* driver) { return static_cast<TDriver*>(driver)->Lost; }
#endif

// The calls recorded since the previous call, one per line; valid until the
// next call.
KZ_EXPORT const char* ScriptedDriverCallLog() {
  static std::string text;
  std::lock_guard lock(gLogMutex);
  text.clear();
  for (const auto& line : gCallLog) text += line + "\n";
  gCallLog.clear();
  return text.c_str();
}
