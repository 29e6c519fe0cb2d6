// Request numbers of the request vocabulary, one group per request family.
// The request-mapping table pairs each number with its name (the HTTP path,
// given beside each constant); numbers without a path there cannot be sent
// by either protocol but are still served by number.
#pragma once

#include <cstdint>

namespace kz {

struct TRequests final {
  TRequests() = delete;

  struct Record final {
    static constexpr int32_t Add = 100;           // /record/add
    static constexpr int32_t Edit = 101;          // /record/edit
    static constexpr int32_t Read = 109;          // /record/read
    static constexpr int32_t Delete = 110;        // /record/delete
    static constexpr int32_t RemarkAdd = 111;     // /record/remark/add
    static constexpr int32_t RemarkDelete = 112;  // /record/remark/delete
    static constexpr int32_t RemarkRead = 113;    // /record/remark/read
    static constexpr int32_t Replace = 115;       // /record/replace
    static constexpr int32_t MarkRead = 116;      // /record/markread
    static constexpr int32_t Lock = 117;          // /record/lock
    static constexpr int32_t Unlock = 118;        // /record/unlock
    static constexpr int32_t Finalize = 119;      // /record/finalize
    static constexpr int32_t Get = 121;           // /record/get
    static constexpr int32_t QuerySelect = 131;   // /record/query/select
    static constexpr int32_t QueryInsert = 132;   // /record/query/insert
    static constexpr int32_t QueryUpdate = 133;   // /record/query/update
    static constexpr int32_t QueryDelete = 134;   // /record/query/delete
    static constexpr int32_t QueryExists = 135;   // /record/query/exists
    static constexpr int32_t QueryRunSQL = 136;   // /record/query/runsql
    static constexpr int32_t QueryRunProc = 137;  // /record/query/runproc
    static constexpr int32_t QuerySQLs = 138;     // /record/query/sqls
  };

  struct Document final {
    static constexpr int32_t Add = 151;           // /document/add
    static constexpr int32_t Edit = 152;          // /document/edit
    static constexpr int32_t Delete = 153;        // /document/delete
    static constexpr int32_t File = 154;          // /document/file
    static constexpr int32_t Files = 155;         // /document/files
    static constexpr int32_t Versions = 156;      // /document/versions
    static constexpr int32_t FileVersions = 157;  // /document/file/versions
    static constexpr int32_t CheckOut = 160;      // /document/checkout
    static constexpr int32_t CheckIn = 161;       // /document/checkin
    static constexpr int32_t UndoCheckOut = 162;  // /document/undocheckout
    static constexpr int32_t Finalize = 163;      // /document/finalize
    static constexpr int32_t Pack = 164;          // /document/pack
  };

  // Login, Logout and KeepAlive are the only requests served before a login.
  struct Grantee final {
    static constexpr int32_t Login = 201;           // /login
    static constexpr int32_t Logout = 202;          // /logout
    static constexpr int32_t RelationAdd = 207;     // /grantee/relation/add
    static constexpr int32_t RelationDelete = 209;  // /grantee/relation/delete
    static constexpr int32_t Read = 210;            // /grantee/read
    static constexpr int32_t Add = 211;             // /grantee/add
    static constexpr int32_t Edit = 212;            // /grantee/edit
    static constexpr int32_t Delete = 213;          // /grantee/delete
    static constexpr int32_t Members = 214;         // /grantee/members
    static constexpr int32_t MemberOf = 215;        // /grantee/memberof
    static constexpr int32_t PasswordChange = 216;  // /grantee/password/change
    static constexpr int32_t PasswordReset = 217;   // /grantee/password/reset
    static constexpr int32_t SessionsRead = 219;    // /sessions/read
    static constexpr int32_t KeepAlive = 220;       // /keepalive
    static constexpr int32_t LanguageChange = 221;  // /grantee/language/change
  };

  struct DataClass final {
    static constexpr int32_t Add = 302;             // /dataclass/add
    static constexpr int32_t Edit = 303;            // /dataclass/edit
    static constexpr int32_t Delete = 304;          // /dataclass/delete
    static constexpr int32_t Metadata = 305;        // /dataclass/metadata
    static constexpr int32_t MetadataSet = 306;     // /dataclass/metadata/set
    static constexpr int32_t DependencyEdit = 330;  // /dataclass/dependency/edit
    static constexpr int32_t DependencyRead = 331;  // /dataclass/dependency/read
    static constexpr int32_t Script = 332;          // /dataclass/script
  };

  struct Schema final {
    static constexpr int32_t Read = 360;   // /dataclass/schema/read
    static constexpr int32_t Write = 361;  // /dataclass/schema/write
    static constexpr int32_t DDL = 362;    // /dataclass/schema/ddl
  };

  struct Right final {
    static constexpr int32_t Grant = 701;   // /right/grant
    static constexpr int32_t Revoke = 702;  // /right/revoke
    static constexpr int32_t Read = 703;    // /right/read
  };

  struct Storage final {
    static constexpr int32_t Add = 1001;         // /storage/add
    static constexpr int32_t Edit = 1002;        // /storage/edit
    static constexpr int32_t Delete = 1003;      // /storage/delete
    static constexpr int32_t Read = 1004;        // /storage/read
    static constexpr int32_t BackupDB = 1006;    // /storage/backup/db
    static constexpr int32_t BackupFile = 1007;  // /storage/backup/file
    static constexpr int32_t TestDB = 1009;      // /storage/test/db
    static constexpr int32_t TestFile = 1010;    // /storage/test/file
  };

  struct ClassStorage final {
    static constexpr int32_t Attach = 1011;          // /classstorage/attach
    static constexpr int32_t Create = 1012;          // /classstorage/create
    static constexpr int32_t CreateDDL = 1013;       // /classstorage/createddl
    static constexpr int32_t AlterDDL = 1014;        // /classstorage/alterddl
    static constexpr int32_t Update = 1015;          // /classstorage/update
    static constexpr int32_t Detach = 1016;          // /classstorage/detach
    static constexpr int32_t Alter = 1018;           // /classstorage/alter
    static constexpr int32_t Drop = 1020;            // /classstorage/drop
    static constexpr int32_t Rebuild = 1022;         // /classstorage/rebuild
    static constexpr int32_t Verify = 1023;          // /classstorage/verify
    static constexpr int32_t DocumentSchema = 1024;  // /classstorage/documentschema
    static constexpr int32_t AccessSchema = 1025;    // /classstorage/accessschema
  };

  // Saved searches; none of these has a path.
  struct Search final {
    static constexpr int32_t Add = 1101;
    static constexpr int32_t Edit = 1102;
    static constexpr int32_t Delete = 1103;
    static constexpr int32_t Read = 1104;
    static constexpr int32_t GetDefinition = 1105;
    static constexpr int32_t SetDefinition = 1106;
  };

  struct Generator final {
    static constexpr int32_t Add = 1701;     // /generator/add
    static constexpr int32_t Edit = 1702;    // /generator/edit
    static constexpr int32_t Delete = 1703;  // /generator/delete
    static constexpr int32_t Read = 1704;    // /generator/read
    static constexpr int32_t Next = 1705;    // /generator/next
  };

  struct Transaction final {
    static constexpr int32_t Start = 2001;     // /transaction/start
    static constexpr int32_t Commit = 2002;    // /transaction/commit
    static constexpr int32_t Rollback = 2003;  // /transaction/rollback
  };

  // Mapped, but no request operation serves them.
  struct Mail final {
    static constexpr int32_t Check = 2101;  // /mail/check
    static constexpr int32_t Send = 2102;   // /mail/send
  };

  struct Stats final {
    static constexpr int32_t LockedRecords = 2201;  // /stats/lockedrecords
    static constexpr int32_t LoggedUsers = 2202;    // /stats/loggedusers
    static constexpr int32_t Logs = 2203;           // /stats/logs
  };

  struct Message final {
    static constexpr int32_t ServerMessage = 10000;  // /message
  };

  struct App final {
    static constexpr int32_t Run = 10051;             // /app (native only)
    static constexpr int32_t RunHTTP = 10052;         // /app/* (HTTP only)
    static constexpr int32_t ResetAppRunner = 10053;  // /resetapprunner
  };

  struct System final {
    static constexpr int32_t Restart = 11000;  // /restart
  };

  struct Web final {
    static constexpr int32_t Content = 12001;        // /* (every path no other row matches)
    static constexpr int32_t AcmeChallenge = 12002;  // /.well-known/acme-challenge/*
    static constexpr int32_t WebApp = 12003;         // /web/*
    static constexpr int32_t ClassScript = 12004;    // no path
    static constexpr int32_t Module = 12005;         // /module/*
  };

  struct Settings final {
    static constexpr int32_t Update = 13001;  // /settings/update
    static constexpr int32_t Delete = 13002;  // /settings/delete
    static constexpr int32_t Read = 13003;    // /settings/read
  };

  struct Scheduler final {
    static constexpr int32_t Check = 14001;  // /scheduler/check
  };
};

}  // namespace kz
