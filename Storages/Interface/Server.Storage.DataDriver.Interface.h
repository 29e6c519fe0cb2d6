// The binary interface between the server and every data-storage driver
// library: packed records, value-type codes, allocator callbacks and the 17
// exports, for x86-64 System V. Both sides compile against this header and
// nothing else; every size and offset is fixed by the static_asserts below.
//
// Ownership: each side frees only what it allocated. Texts are zero-terminated
// UTF-16; nil and a pointer to a zero unit both mean the empty text. No export
// may let an exception or signal escape: failures travel through results and
// error texts only. A driver writes every cell of every row it delivers
// (dvtNull or dvtUnknown when it has nothing), and the server keeps no
// pointer found in a cell past the next ReadSQLResult.
//
// Threads: CreateDriver and FreeDriver run once each, with no other call on
// that driver in flight. CreateTransaction, FreeTransaction and
// NextSequenceValue may run at once from several threads on one driver (a
// pooling driver serves every transaction at once). The calls on one
// transaction, and on the results and schemas it returned, come from one
// thread at a time but not always the same one; TransactionError is asked on
// the thread whose call failed, right after it. Calls on different
// transactions run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kz {

using PWideChar = const char16_t*;

// Allocator callbacks the server hands to a driver (zero-filled allocation,
// reallocation that may move the block, release).
using TDriverAllocMem = void* (*)(int64_t size);
using TDriverReallocMem = void* (*)(void* p, int64_t size);
using TDriverFreeMem = void (*)(void* p);

struct TDriverSyntax;

// The variant type codes, shared by Variant and every record of this
// interface that carries one.
using TVarType = uint16_t;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;  // int16
inline constexpr TVarType varInteger = 0x0003;   // int32
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;  // int64 scaled by 10000
inline constexpr TVarType varDate = 0x0007;      // TDateTime
inline constexpr TVarType varOleStr = 0x0008;    // wide text
inline constexpr TVarType varDispatch = 0x0009;
inline constexpr TVarType varError = 0x000A;  // int32 error code
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varVariant = 0x000C;   // array elements only
inline constexpr TVarType varUnknown = 0x000D;   // interface
inline constexpr TVarType varShortInt = 0x0010;  // int8
inline constexpr TVarType varByte = 0x0011;      // uint8
inline constexpr TVarType varWord = 0x0012;      // uint16
inline constexpr TVarType varUInt32 = 0x0013;
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUInt64 = 0x0015;
inline constexpr TVarType varObject = 0x0049;
inline constexpr TVarType varString = 0x0100;   // byte text
inline constexpr TVarType varUString = 0x0102;  // Unicode text
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;

// The variant record: the type code at offset 0, three reserved words, the
// value at offset 8. Only scalar kinds cross the interface; the binary form
// writes the same record.
struct TVarData {
  uint16_t VType;
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint16_t Reserved3;
  union {
    int16_t VSmallInt;
    int32_t VInteger;
    float VSingle;
    double VDouble;
    int64_t VCurrency;  // scaled by 10000
    double VDate;
    int32_t VError;
    uint16_t VBoolean;  // 0xFFFF true, 0 false
    int8_t VShortInt;
    uint8_t VByte;
    uint16_t VWord;
    uint32_t VUInt32;
    int64_t VInt64;
    uint64_t VUInt64;
    unsigned char VBytes[16];
  };
};
static_assert(sizeof(TVarData) == 24);
static_assert(offsetof(TVarData, VType) == 0);
static_assert(offsetof(TVarData, VInt64) == 8);
static_assert(std::is_trivially_copyable_v<TVarData>);

#pragma pack(push, 1)

// Handed to CreateDriver. The server keeps the record and the texts it
// points to valid for the driver object's whole life, but a driver must copy
// what it keeps: it may rely on the texts only during CreateDriver.
struct TDriverCreateParameters {
  TDriverAllocMem AllocMemory;
  TDriverReallocMem ReallocMemory;
  TDriverFreeMem FreeMemory;
  PWideChar Name;
  PWideChar Host;  // optionally followed by ":" and a port
  PWideChar User;
  PWideChar Password;
  PWideChar Charset;
  int32_t PoolSize;  // at least 1
  PWideChar Config;  // the driver's configuration file, or empty
};

// Bits of TDriverInfo.Flags. Bit 3 (8) is set by the SQL drivers and has no
// meaning to the server.
enum class TDriverInfoFlags : int32_t {
  PoolConnections = 1,  // one driver instance serves every transaction at once
  ReadSchema = 4,       // GetSchema reads table schemas from the database
};

// Filled by the driver during CreateDriver; the server clears Flags, Valid,
// Error and Syntax first.
struct TDriverInfo {
  char16_t Kind[20];  // zero-padded, not necessarily terminated
  int32_t Flags;
  bool Valid;
  PWideChar Error;              // owned by the driver, valid until it changes it
  const TDriverSyntax* Syntax;  // nil for a driver without SQL
};

// The dialect templates; an empty template means the dialect lacks the
// construct. "${NAME}" placeholders and the "%d" of the paging formats are
// filled by the SQL generators.
struct TDriverTable {
  PWideChar Grant;
  PWideChar Create;
  PWideChar Drop;
  PWideChar AddColumn;
  PWideChar DropColumn;
  PWideChar AddPrimaryKeyConstraint;
  PWideChar AddForeignKeyConstraint;
  PWideChar AddUniqueConstraint;
  PWideChar DropConstraint;
  PWideChar CreateUniqueIndex;
  PWideChar CreateIndex;
  PWideChar DropIndex;
  PWideChar SetDefault;
  PWideChar DropDefault;
  PWideChar SetNullable;
  PWideChar DropNullable;
};

struct TDriverTypes {
  PWideChar FixString;
  PWideChar VarString;
  PWideChar Integer;
  PWideChar Largeint;
  PWideChar Numeric;
  PWideChar Currency;
  PWideChar Float;
  PWideChar Double;
  PWideChar Date;
  PWideChar Time;
  PWideChar DateTime;
  PWideChar Boolean;
  PWideChar Clob;
  PWideChar Blob;
};

// Every driver fills these; the server writes its own referential clauses.
struct TDriverRules {
  PWideChar NoAction;
  PWideChar Restrict;
  PWideChar Cascade;
  PWideChar SetNull;
  PWideChar SetDefault;
};

struct TDriverFormats {
  PWideChar Date;
  PWideChar Time;
  PWideChar DateTime;
};

struct TDriverSequence {
  PWideChar Create;
  PWideChar AlterStart;
  PWideChar AlterIncrement;  // empty when the database cannot change it
  PWideChar Drop;
  PWideChar Grant;
};

struct TDriverOperators {
  PWideChar Containing;
  PWideChar ContainingCaseInsensitive;
  PWideChar StartsWith;
  PWideChar StartsWithCaseInsensitive;
  PWideChar EndsWith;
  PWideChar EndsWithCaseInsensitive;
};

// Lives inside the driver instance, unchanged until FreeDriver.
struct TDriverSyntax {
  PWideChar SelectOffset;
  PWideChar WhereOffset;
  PWideChar SelectLimit;
  PWideChar WhereLimit;
  TDriverTable Table;
  TDriverTypes Types;
  TDriverRules Rules;
  TDriverFormats Formats;
  TDriverSequence Sequence;
  TDriverOperators Operators;
  char16_t QuotedChar;
  bool MergeSupport;
};

struct TDateStamp {
  uint16_t Year, Month, Day;
};
struct TTimeStamp {
  uint16_t Hour, Minute, Second, Milliseconds;
};
struct TDateTimeStamp {
  uint16_t Year, Month, Day, Hour, Minute, Second, Milliseconds;
};

struct TAnsiString {
  uint32_t Size;     // bytes
  const char* Data;  // UTF-8, not terminated
};
struct TWideString {
  uint32_t Size;         // UTF-16 units
  const char16_t* Data;  // not necessarily terminated
};
struct TBytesValue {
  uint32_t Size;
  const void* Data;
};

struct TDriverGuid {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
};

enum TDriverValueType : uint16_t {
  dvtNull = 0,
  dvtInt8 = 1,
  dvtInt16 = 2,
  dvtInt32 = 3,
  dvtInt64 = 4,
  dvtCurrency = 8,
  dvtBoolean = 16,
  dvtUInt8 = 17,
  dvtUInt16 = 18,
  dvtUInt32 = 19,
  dvtUInt64 = 20,
  dvtFloat = 32,
  dvtDouble = 33,
  dvtDate = 34,
  dvtTime = 35,
  dvtDateTime = 36,
  dvtAnsiString = 256,
  dvtWideString = 257,
  dvtBytes = 2560,
  dvtGuid = 2561,
  dvtUnknown = 65535,  // a value the sending side cannot represent
};

// One typed cell: Type names the union member that holds the value.
struct TValue {
  uint16_t Type;
  union {
    uint16_t AsBool;  // 0 false, 0xFFFF true; any non-zero reads as true
    int8_t AsInt8;
    uint8_t AsUInt8;
    int16_t AsInt16;
    uint16_t AsUInt16;
    int32_t AsInt32;
    uint32_t AsUInt32;
    int64_t AsInt64;
    uint64_t AsUInt64;
    int64_t AsCurrency;  // the amount times 10000
    float AsFloat;
    double AsDouble;
    TDateStamp AsDate;
    TTimeStamp AsTime;
    TDateTimeStamp AsDateTime;
    TAnsiString AsAnsiString;
    TWideString AsWideString;
    TBytesValue AsBytes;
    const TDriverGuid* AsGuid;
  };
};

enum TDriverParameterKind : uint8_t { dpkInput = 0, dpkOutput = 1, dpkInputOutput = 2 };

struct TDriverParameter {
  PWideChar Name;  // as written in the SQL text, without the colon
  uint8_t Kind;    // TDriverParameterKind
  TValue Value;    // the driver writes output values here
};

struct TFieldInfo {
  PWideChar Name;
  uint16_t Type;  // TDriverValueType
};

// Out-record of ExecuteSQL and ExecuteProcedure; the server zeroes it first.
struct TDriverResult {
  int32_t FieldCount;
  const TFieldInfo* Fields;  // owned by the result handle
  int32_t Fetched;           // rows ReadSQLResult will deliver
  PWideChar Error;           // empty on success
};

struct TDriverTableField {
  char16_t Name[128];
  char16_t Description[256];
  uint8_t Type;  // TDataClassField data type code
  int32_t Size;
  int32_t Scale;
  bool Nullable;
  TVarData DefaultValue;
};

struct TDriverTableIndex {
  char16_t Name[30];
  char16_t Fields[256];  // comma-separated
  bool IsUnique;
};

struct TDriverTableConstraint {
  char16_t Name[30];
  char16_t TableName[30];
  char16_t FieldName[256];  // comma-separated
  bool IsPrimaryKey;
  bool IsForeignKey;
  bool IsUniqueKey;
  char16_t RefTableName[30];
  char16_t RefFieldName[256];  // comma-separated
  uint8_t UpdateRule;
  uint8_t DeleteRule;
};

#pragma pack(pop)

// The exports, bound by these names. Handles are opaque to the server.
extern "C" {
using TCreateDriverFunc = void* (*)(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info);
using TFreeDriverFunc = void (*)(void* driver);
using TCreateTransactionFunc = void* (*)(void* driver);
using TFreeTransactionFunc = void (*)(void* transaction);
using TStartTransactionFunc = int32_t (*)(void* transaction);  // 0 on failure
using TCommitTransactionPhase1Func = bool (*)(void* transaction);
using TCommitTransactionPhase2Func = bool (*)(void* transaction);
using TRollbackTransactionFunc = bool (*)(void* transaction);
using TTransactionErrorFunc = PWideChar (*)(void* transaction);
using TExecuteSQLFunc = void* (*)(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                  int32_t parametersCount, TDriverResult* info);
using TExecuteProcedureFunc = void* (*)(void* transaction, PWideChar proc, TDriverParameter* parameters,
                                        int32_t parametersCount, TDriverResult* info);
using TExecuteDDLFunc = void (*)(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                 int32_t parametersCount);
using TReadSQLResultFunc = void (*)(void* sqlResult, TValue* data, int32_t* fetched);
using TFreeSQLResultFunc = void (*)(void* sqlResult);
using TNextSequenceValueFunc = TVarData (*)(void* driver, PWideChar name);
using TGetSchemaFunc = void* (*)(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fieldsCount,
                                 TDriverTableIndex** indices, int32_t* indicesCount,
                                 TDriverTableConstraint** constraints, int32_t* constraintsCount);
using TFreeSchemaFunc = void (*)(void* schema);

// Optional exports. A library without them still loads; the server then
// does without what they serve and says so in its log.
//
// Names the branch of `transaction` after the coordinator's global
// transaction identifier (printable ASCII, at most 64 bytes), before
// StartTransaction. The branch carries it from then on and through its
// prepare, so that a branch left in doubt by a crash can be matched to the
// coordinator's decision. False (and the transaction's error) when the
// identifier is refused.
using TSetTransactionGlobalIDFunc = bool (*)(void* transaction, PWideChar globalID);
// The in-doubt branches of the driver's database (prepared, neither
// committed nor rolled back) whose global identifier starts with `prefix`.
// True with *text set to one line per branch, "<branch>\t<global id>" and a
// line feed, an empty text for none; false with *text set to the error. The
// text belongs to the driver and stays valid until the next call on it.
using TInDoubtTransactionsFunc = bool (*)(void* driver, PWideChar prefix, PWideChar* text);
// Commits (`commit` true) or rolls back the in-doubt branch `branch`, as
// InDoubtTransactions named it. True when done; false with *text set to the
// error, as above.
using TResolveInDoubtTransactionFunc = bool (*)(void* driver, PWideChar branch, bool commit, PWideChar* text);
// True once the driver knows its database connection is lost: the client
// library reported a lost connection and it could not be re-established.
// The pool may ask while another thread runs a transaction of the driver, so
// the answer comes from a flag and touches nothing else.
using TConnectionLostFunc = bool (*)(void* driver);
}

static_assert(sizeof(PWideChar) == 8 && sizeof(TDriverAllocMem) == 8);

static_assert(sizeof(TDriverCreateParameters) == 76);
static_assert(offsetof(TDriverCreateParameters, AllocMemory) == 0);
static_assert(offsetof(TDriverCreateParameters, ReallocMemory) == 8);
static_assert(offsetof(TDriverCreateParameters, FreeMemory) == 16);
static_assert(offsetof(TDriverCreateParameters, Name) == 24);
static_assert(offsetof(TDriverCreateParameters, Host) == 32);
static_assert(offsetof(TDriverCreateParameters, User) == 40);
static_assert(offsetof(TDriverCreateParameters, Password) == 48);
static_assert(offsetof(TDriverCreateParameters, Charset) == 56);
static_assert(offsetof(TDriverCreateParameters, PoolSize) == 64);
static_assert(offsetof(TDriverCreateParameters, Config) == 68);

static_assert(sizeof(TDriverInfo) == 61);
static_assert(offsetof(TDriverInfo, Kind) == 0);
static_assert(offsetof(TDriverInfo, Flags) == 40);
static_assert(offsetof(TDriverInfo, Valid) == 44);
static_assert(offsetof(TDriverInfo, Error) == 45);
static_assert(offsetof(TDriverInfo, Syntax) == 53);

static_assert(sizeof(TDriverTable) == 128);
static_assert(offsetof(TDriverTable, Grant) == 0);
static_assert(offsetof(TDriverTable, DropNullable) == 120);
static_assert(sizeof(TDriverTypes) == 112);
static_assert(offsetof(TDriverTypes, Blob) == 104);
static_assert(sizeof(TDriverRules) == 40);
static_assert(sizeof(TDriverFormats) == 24);
static_assert(sizeof(TDriverSequence) == 40);
static_assert(sizeof(TDriverOperators) == 48);

static_assert(sizeof(TDriverSyntax) == 427);
static_assert(offsetof(TDriverSyntax, SelectOffset) == 0);
static_assert(offsetof(TDriverSyntax, WhereOffset) == 8);
static_assert(offsetof(TDriverSyntax, SelectLimit) == 16);
static_assert(offsetof(TDriverSyntax, WhereLimit) == 24);
static_assert(offsetof(TDriverSyntax, Table) == 32);
static_assert(offsetof(TDriverSyntax, Types) == 160);
static_assert(offsetof(TDriverSyntax, Rules) == 272);
static_assert(offsetof(TDriverSyntax, Formats) == 312);
static_assert(offsetof(TDriverSyntax, Sequence) == 336);
static_assert(offsetof(TDriverSyntax, Operators) == 376);
static_assert(offsetof(TDriverSyntax, QuotedChar) == 424);
static_assert(offsetof(TDriverSyntax, MergeSupport) == 426);

static_assert(sizeof(TDateStamp) == 6 && sizeof(TTimeStamp) == 8 && sizeof(TDateTimeStamp) == 14);
static_assert(sizeof(TAnsiString) == 12 && offsetof(TAnsiString, Data) == 4);
static_assert(sizeof(TWideString) == 12 && offsetof(TWideString, Data) == 4);
static_assert(sizeof(TBytesValue) == 12 && offsetof(TBytesValue, Data) == 4);
static_assert(sizeof(TDriverGuid) == 16);

static_assert(sizeof(TValue) == 16);
static_assert(offsetof(TValue, Type) == 0);
static_assert(offsetof(TValue, AsBool) == 2);
static_assert(offsetof(TValue, AsInt64) == 2);
static_assert(offsetof(TValue, AsDateTime) == 2);
static_assert(offsetof(TValue, AsWideString) == 2);
static_assert(offsetof(TValue, AsGuid) == 2);

static_assert(sizeof(TDriverParameter) == 25);
static_assert(offsetof(TDriverParameter, Name) == 0);
static_assert(offsetof(TDriverParameter, Kind) == 8);
static_assert(offsetof(TDriverParameter, Value) == 9);

static_assert(sizeof(TFieldInfo) == 10);
static_assert(offsetof(TFieldInfo, Name) == 0);
static_assert(offsetof(TFieldInfo, Type) == 8);

static_assert(sizeof(TDriverResult) == 24);
static_assert(offsetof(TDriverResult, FieldCount) == 0);
static_assert(offsetof(TDriverResult, Fields) == 4);
static_assert(offsetof(TDriverResult, Fetched) == 12);
static_assert(offsetof(TDriverResult, Error) == 16);

static_assert(sizeof(TDriverTableField) == 802);
static_assert(offsetof(TDriverTableField, Name) == 0);
static_assert(offsetof(TDriverTableField, Description) == 256);
static_assert(offsetof(TDriverTableField, Type) == 768);
static_assert(offsetof(TDriverTableField, Size) == 769);
static_assert(offsetof(TDriverTableField, Scale) == 773);
static_assert(offsetof(TDriverTableField, Nullable) == 777);
static_assert(offsetof(TDriverTableField, DefaultValue) == 778);

static_assert(sizeof(TDriverTableIndex) == 573);
static_assert(offsetof(TDriverTableIndex, Name) == 0);
static_assert(offsetof(TDriverTableIndex, Fields) == 60);
static_assert(offsetof(TDriverTableIndex, IsUnique) == 572);

static_assert(sizeof(TDriverTableConstraint) == 1209);
static_assert(offsetof(TDriverTableConstraint, Name) == 0);
static_assert(offsetof(TDriverTableConstraint, TableName) == 60);
static_assert(offsetof(TDriverTableConstraint, FieldName) == 120);
static_assert(offsetof(TDriverTableConstraint, IsPrimaryKey) == 632);
static_assert(offsetof(TDriverTableConstraint, IsForeignKey) == 633);
static_assert(offsetof(TDriverTableConstraint, IsUniqueKey) == 634);
static_assert(offsetof(TDriverTableConstraint, RefTableName) == 635);
static_assert(offsetof(TDriverTableConstraint, RefFieldName) == 695);
static_assert(offsetof(TDriverTableConstraint, UpdateRule) == 1207);
static_assert(offsetof(TDriverTableConstraint, DeleteRule) == 1208);

}  // namespace kz
