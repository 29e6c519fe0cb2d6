// The part of the ODPI-C 5 interface the Oracle driver uses, declared from
// its documented types and calls. The driver does not link the library: it
// loads it at run time (OdpiApi) so that the driver builds and runs where no
// Oracle client is installed, and so that the tests can hand it a fake.
//
// The records mirror ODPI-C's C layout member for member. The create-
// parameter records are only ever filled by the library's own init calls and
// then changed in their first members; the driver passes them inside blocks
// with spare room behind them (TCommonCreateParamsBlock, TPoolCreateParamsBlock)
// so that a library whose records grew at the end never writes past them.
#pragma once

#include <cstdint>
#include <string>

namespace kz::odpi {

constexpr int DPI_SUCCESS = 0;
constexpr int DPI_FAILURE = -1;

// The interface version the driver asks for.
constexpr unsigned int DPI_MAJOR_VERSION = 5;
constexpr unsigned int DPI_MINOR_VERSION = 1;

using dpiOracleTypeNum = uint32_t;
using dpiNativeTypeNum = uint32_t;
using dpiStatementType = uint16_t;
using dpiExecMode = uint32_t;
using dpiFetchMode = uint16_t;
using dpiCreateMode = uint32_t;
using dpiPoolGetMode = uint8_t;
using dpiTpcBeginFlags = uint32_t;

constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NONE = 2000;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_VARCHAR = 2001;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NVARCHAR = 2002;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_CHAR = 2003;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NCHAR = 2004;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_ROWID = 2005;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_RAW = 2006;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NATIVE_FLOAT = 2007;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NATIVE_DOUBLE = 2008;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NATIVE_INT = 2009;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NUMBER = 2010;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_DATE = 2011;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_TIMESTAMP = 2012;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_TIMESTAMP_TZ = 2013;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_TIMESTAMP_LTZ = 2014;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_INTERVAL_DS = 2015;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_INTERVAL_YM = 2016;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_CLOB = 2017;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NCLOB = 2018;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_BLOB = 2019;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_BFILE = 2020;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_STMT = 2021;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_BOOLEAN = 2022;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_OBJECT = 2023;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_LONG_VARCHAR = 2024;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_LONG_RAW = 2025;
constexpr dpiOracleTypeNum DPI_ORACLE_TYPE_NATIVE_UINT = 2026;

constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_INT64 = 3000;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_UINT64 = 3001;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_FLOAT = 3002;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_DOUBLE = 3003;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_BYTES = 3004;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_TIMESTAMP = 3005;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_INTERVAL_DS = 3006;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_INTERVAL_YM = 3007;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_LOB = 3008;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_OBJECT = 3009;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_STMT = 3010;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_BOOLEAN = 3011;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_ROWID = 3012;
constexpr dpiNativeTypeNum DPI_NATIVE_TYPE_NULL = 3016;

constexpr dpiStatementType DPI_STMT_TYPE_UNKNOWN = 0;
constexpr dpiStatementType DPI_STMT_TYPE_SELECT = 1;
constexpr dpiStatementType DPI_STMT_TYPE_UPDATE = 2;
constexpr dpiStatementType DPI_STMT_TYPE_DELETE = 3;
constexpr dpiStatementType DPI_STMT_TYPE_INSERT = 4;
constexpr dpiStatementType DPI_STMT_TYPE_CREATE = 5;
constexpr dpiStatementType DPI_STMT_TYPE_DROP = 6;
constexpr dpiStatementType DPI_STMT_TYPE_ALTER = 7;
constexpr dpiStatementType DPI_STMT_TYPE_BEGIN = 8;
constexpr dpiStatementType DPI_STMT_TYPE_DECLARE = 9;
constexpr dpiStatementType DPI_STMT_TYPE_CALL = 10;
constexpr dpiStatementType DPI_STMT_TYPE_MERGE = 16;

constexpr dpiExecMode DPI_MODE_EXEC_DEFAULT = 0;
constexpr dpiExecMode DPI_MODE_EXEC_DESCRIBE_ONLY = 16;
constexpr dpiExecMode DPI_MODE_EXEC_COMMIT_ON_SUCCESS = 32;

constexpr dpiFetchMode DPI_MODE_FETCH_NEXT = 2;
constexpr dpiFetchMode DPI_MODE_FETCH_FIRST = 4;
constexpr dpiFetchMode DPI_MODE_FETCH_LAST = 8;

constexpr dpiCreateMode DPI_MODE_CREATE_THREADED = 1;
constexpr dpiPoolGetMode DPI_MODE_POOL_GET_WAIT = 0;
constexpr dpiTpcBeginFlags DPI_TPC_BEGIN_NEW = 1;

// The statement attribute holding the cursor's current row (1-based).
constexpr uint32_t DPI_OCI_ATTR_CURRENT_POSITION = 164;

struct dpiContext;
struct dpiPool;
struct dpiConn;
struct dpiStmt;
struct dpiVar;
struct dpiLob;
struct dpiObjectType;
struct dpiAccessToken;
struct dpiAnnotation;
struct dpiContextCreateParams;
struct dpiConnCreateParams;

struct dpiErrorInfo {
  int32_t code;  // the OCI error code; 0 for ODPI-C's own errors
  uint16_t offset16;
  const char* message;
  uint32_t messageLength;
  const char* encoding;
  const char* fnName;
  const char* action;
  const char* sqlState;
  int isRecoverable;
  int isWarning;
  uint32_t offset;
};

struct dpiCommonCreateParams {
  dpiCreateMode createMode;
  const char* encoding;
  const char* nencoding;
  const char* edition;
  uint32_t editionLength;
  const char* driverName;
  uint32_t driverNameLength;
  int sodaMetadataCache;
  uint32_t stmtCacheSize;
  dpiAccessToken* accessToken;
};

using dpiAccessTokenCallback = int (*)(void* context, dpiAccessToken* accessToken);

struct dpiPoolCreateParams {
  uint32_t minSessions;
  uint32_t maxSessions;
  uint32_t sessionIncrement;
  int pingInterval;
  int pingTimeout;
  int homogeneous;
  int externalAuth;
  dpiPoolGetMode getMode;
  const char* outPoolName;
  uint32_t outPoolNameLength;
  uint32_t timeout;
  uint32_t waitTimeout;
  uint32_t maxLifetimeSession;
  const char* plsqlFixupCallback;
  uint32_t plsqlFixupCallbackLength;
  uint32_t maxSessionsPerShard;
  dpiAccessTokenCallback accessTokenCallback;
  void* accessTokenCallbackContext;
};

// Spare room behind the records a library's init call fills.
struct TCommonCreateParamsBlock {
  dpiCommonCreateParams Params;
  unsigned char Spare[256];
};
struct TPoolCreateParamsBlock {
  dpiPoolCreateParams Params;
  unsigned char Spare[256];
};

struct dpiBytes {
  char* ptr;
  uint32_t length;
  const char* encoding;
};

struct dpiTimestamp {
  int16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint32_t fsecond;  // nanoseconds
  int8_t tzHourOffset;
  int8_t tzMinuteOffset;
};

struct dpiIntervalDS {
  int32_t days;
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  int32_t fseconds;  // nanoseconds
};

struct dpiIntervalYM {
  int32_t years;
  int32_t months;
};

union dpiDataBuffer {
  int asBoolean;
  uint8_t asUint8;
  uint16_t asUint16;
  uint32_t asUint32;
  int64_t asInt64;
  uint64_t asUint64;
  float asFloat;
  double asDouble;
  char* asString;
  void* asRaw;
  dpiBytes asBytes;
  dpiTimestamp asTimestamp;
  dpiIntervalDS asIntervalDS;
  dpiIntervalYM asIntervalYM;
  dpiLob* asLOB;
  void* spare[5];  // the members the driver does not use (JSON, objects ...)
};

struct dpiData {
  int isNull;
  dpiDataBuffer value;
};

struct dpiDataTypeInfo {
  dpiOracleTypeNum oracleTypeNum;
  dpiNativeTypeNum defaultNativeTypeNum;
  uint16_t ociTypeCode;
  uint32_t dbSizeInBytes;
  uint32_t clientSizeInBytes;
  uint32_t sizeInChars;
  int16_t precision;
  int8_t scale;
  uint8_t fsPrecision;
  dpiObjectType* objectType;
  int isJson;
  const char* domainSchema;
  uint32_t domainSchemaLength;
  const char* domainName;
  uint32_t domainNameLength;
  uint32_t numAnnotations;
  dpiAnnotation* annotations;
  int isOson;
  uint32_t vectorDimensions;
  uint8_t vectorFormat;
  uint8_t vectorFlags;
};

struct dpiQueryInfo {
  const char* name;
  uint32_t nameLength;
  dpiDataTypeInfo typeInfo;
  int nullOk;
};

struct dpiStmtInfo {
  int isQuery;
  int isPLSQL;
  int isDDL;
  int isDML;
  dpiStatementType statementType;
  int isReturning;
};

struct dpiXid {
  long formatId;
  const char* globalTransactionId;
  uint32_t globalTransactionIdLength;
  const char* branchQualifier;
  uint32_t branchQualifierLength;
};

// The calls, by their library names. The fake library of the tests defines
// them with exactly these types.
extern "C" {
int dpiContext_createWithParams(unsigned int majorVersion, unsigned int minorVersion, dpiContextCreateParams* params,
                                dpiContext** context, dpiErrorInfo* errorInfo);
int dpiContext_destroy(dpiContext* context);
void dpiContext_getError(const dpiContext* context, dpiErrorInfo* info);
int dpiContext_initCommonCreateParams(const dpiContext* context, dpiCommonCreateParams* params);
int dpiContext_initPoolCreateParams(const dpiContext* context, dpiPoolCreateParams* params);
int dpiPool_create(const dpiContext* context, const char* userName, uint32_t userNameLength, const char* password,
                   uint32_t passwordLength, const char* connectString, uint32_t connectStringLength,
                   const dpiCommonCreateParams* commonParams, dpiPoolCreateParams* createParams, dpiPool** pool);
int dpiPool_release(dpiPool* pool);
int dpiPool_acquireConnection(dpiPool* pool, const char* userName, uint32_t userNameLength, const char* password,
                              uint32_t passwordLength, dpiConnCreateParams* params, dpiConn** conn);
int dpiConn_release(dpiConn* conn);
int dpiConn_tpcBegin(dpiConn* conn, dpiXid* xid, uint32_t transactionTimeout, uint32_t flags);
int dpiConn_tpcPrepare(dpiConn* conn, dpiXid* xid, int* commitNeeded);
int dpiConn_tpcCommit(dpiConn* conn, dpiXid* xid, int onePhase);
int dpiConn_tpcRollback(dpiConn* conn, dpiXid* xid);
int dpiConn_prepareStmt(dpiConn* conn, int scrollable, const char* sql, uint32_t sqlLength, const char* tag,
                        uint32_t tagLength, dpiStmt** stmt);
int dpiConn_newVar(dpiConn* conn, dpiOracleTypeNum oracleTypeNum, dpiNativeTypeNum nativeTypeNum,
                   uint32_t maxArraySize, uint32_t size, int sizeIsBytes, int isArray, dpiObjectType* objType,
                   dpiVar** var, dpiData** data);
int dpiStmt_getInfo(dpiStmt* stmt, dpiStmtInfo* info);
int dpiStmt_bindByName(dpiStmt* stmt, const char* name, uint32_t nameLength, dpiVar* var);
int dpiStmt_execute(dpiStmt* stmt, dpiExecMode mode, uint32_t* numQueryColumns);
int dpiStmt_scroll(dpiStmt* stmt, dpiFetchMode mode, int32_t offset, int32_t rowCountOffset);
int dpiStmt_getOciAttr(dpiStmt* stmt, uint32_t attribute, dpiDataBuffer* value, uint32_t* valueLength);
int dpiStmt_getQueryInfo(dpiStmt* stmt, uint32_t pos, dpiQueryInfo* info);
int dpiStmt_fetch(dpiStmt* stmt, int* found, uint32_t* bufferRowIndex);
int dpiStmt_getQueryValue(dpiStmt* stmt, uint32_t pos, dpiNativeTypeNum* nativeTypeNum, dpiData** data);
int dpiStmt_release(dpiStmt* stmt);
int dpiVar_setFromBytes(dpiVar* var, uint32_t pos, const char* value, uint32_t valueLength);
int dpiVar_release(dpiVar* var);
int dpiLob_setFromBytes(dpiLob* lob, const char* value, uint64_t valueLength);
int dpiLob_getSize(dpiLob* lob, uint64_t* size);
int dpiLob_getBufferSize(dpiLob* lob, uint64_t sizeInChars, uint64_t* sizeInBytes);
int dpiLob_readBytes(dpiLob* lob, uint64_t offset, uint64_t amount, char* value, uint64_t* valueLength);
}

// The calls of a loaded library.
struct TOdpiApi {
#define KZ_ODPI_CALL(name) decltype(&::kz::odpi::name) name = nullptr;
#define KZ_ODPI_CALLS(X)                                                                                       \
  X(dpiContext_createWithParams) X(dpiContext_destroy) X(dpiContext_getError) X(dpiContext_initCommonCreateParams) \
  X(dpiContext_initPoolCreateParams) X(dpiPool_create) X(dpiPool_release) X(dpiPool_acquireConnection)           \
  X(dpiConn_release) X(dpiConn_tpcBegin) X(dpiConn_tpcPrepare) X(dpiConn_tpcCommit) X(dpiConn_tpcRollback)        \
  X(dpiConn_prepareStmt) X(dpiConn_newVar) X(dpiStmt_getInfo) X(dpiStmt_bindByName) X(dpiStmt_execute)           \
  X(dpiStmt_scroll) X(dpiStmt_getOciAttr) X(dpiStmt_getQueryInfo) X(dpiStmt_fetch) X(dpiStmt_getQueryValue)       \
  X(dpiStmt_release) X(dpiVar_setFromBytes) X(dpiVar_release) X(dpiLob_setFromBytes) X(dpiLob_getSize)             \
  X(dpiLob_getBufferSize) X(dpiLob_readBytes)
  KZ_ODPI_CALLS(KZ_ODPI_CALL)
#undef KZ_ODPI_CALL
};

// The environment variable naming the ODPI-C library to load; without it
// the driver loads "libodpic.so" through the dynamic loader's search path.
constexpr const char* kOdpiLibraryVariable = "KORVELLA_ODPIC_LIBRARY";

// The calls of the ODPI-C library, loaded at the first use and kept for the
// process's life. Nil when it cannot be loaded or lacks a call; `error` then
// says why, and the next use tries again. Thread-safe.
const TOdpiApi* OdpiApi(std::string& error);

}  // namespace kz::odpi
