/*
 * Feeds a table of request numbers and HTTP paths to the process-wide mapping registry, and
 * configures a socket server before it starts to listen. The table is built on first use, so the
 * static initializer here and every later caller work with the same rows, and a once flag keeps a
 * repeated install from doing anything. The socket front gives its base class a factory that makes
 * connections bound to the server object. Its start copies the configuration through the base's
 * setters and calls the base's start last, so a setting changed while it runs takes effect at the
 * next start.
 */
#include "Server.Socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "Common.Log.h"
#include "Common.RequestConsts.h"
#include "Server.Socket.ServerConnection.h"

namespace kz {

namespace {

// The rows with a fixed path use this set, the rows that end in an asterisk the empty one. Both
// are constexpr and so exist before the static initializer builds the table from them.
constexpr TRequestMappingOptions kDecodeBody{TRequestMappingOption::rmoDecodeBodyToParams};
// The pattern rows: their bodies reach the request operation as they came.
constexpr TRequestMappingOptions kBodyUntouched{};

// Installs the rows before main whenever this object file is linked in
// (see the header for how the program makes sure it is).
const bool gInstalledAtStart = (InstallServerRequestMappings(), true);

}  // namespace

std::span<const TRequestMapping> ServerRequestMappings() {
  // A static inside the function is built on the first call, and only once even with several
  // threads. At namespace scope, below gInstalledAtStart, the table could still be unbuilt when
  // that initializer reads it.
  static const TRequestMapping rows[] = {
      {TRequests::Record::Add, "/record/add", kDecodeBody},
      {TRequests::Record::Edit, "/record/edit", kDecodeBody},
      {TRequests::Record::Read, "/record/read", kDecodeBody},
      {TRequests::Record::Delete, "/record/delete", kDecodeBody},
      {TRequests::Record::RemarkAdd, "/record/remark/add", kDecodeBody},
      {TRequests::Record::RemarkDelete, "/record/remark/delete", kDecodeBody},
      {TRequests::Record::RemarkRead, "/record/remark/read", kDecodeBody},
      {TRequests::Record::Replace, "/record/replace", kDecodeBody},
      {TRequests::Record::MarkRead, "/record/markread", kDecodeBody},
      {TRequests::Record::Lock, "/record/lock", kDecodeBody},
      {TRequests::Record::Unlock, "/record/unlock", kDecodeBody},
      {TRequests::Record::Finalize, "/record/finalize", kDecodeBody},
      {TRequests::Record::Get, "/record/get", kDecodeBody},
      {TRequests::Record::QuerySelect, "/record/query/select", kDecodeBody},
      {TRequests::Record::QueryInsert, "/record/query/insert", kDecodeBody},
      {TRequests::Record::QueryUpdate, "/record/query/update", kDecodeBody},
      {TRequests::Record::QueryDelete, "/record/query/delete", kDecodeBody},
      {TRequests::Record::QueryExists, "/record/query/exists", kDecodeBody},
      {TRequests::Record::QueryRunSQL, "/record/query/runsql", kDecodeBody},
      {TRequests::Record::QueryRunProc, "/record/query/runproc", kDecodeBody},
      {TRequests::Record::QuerySQLs, "/record/query/sqls", kDecodeBody},
      {TRequests::Document::Add, "/document/add", kDecodeBody},
      {TRequests::Document::Edit, "/document/edit", kDecodeBody},
      {TRequests::Document::Delete, "/document/delete", kDecodeBody},
      {TRequests::Document::File, "/document/file", kDecodeBody},
      {TRequests::Document::Files, "/document/files", kDecodeBody},
      {TRequests::Document::Versions, "/document/versions", kDecodeBody},
      {TRequests::Document::FileVersions, "/document/file/versions", kDecodeBody},
      {TRequests::Document::CheckOut, "/document/checkout", kDecodeBody},
      {TRequests::Document::CheckIn, "/document/checkin", kDecodeBody},
      {TRequests::Document::UndoCheckOut, "/document/undocheckout", kDecodeBody},
      {TRequests::Document::Finalize, "/document/finalize", kDecodeBody},
      {TRequests::Document::Pack, "/document/pack", kDecodeBody},
      {TRequests::Grantee::Login, "/login", kDecodeBody},
      {TRequests::Grantee::Logout, "/logout", kDecodeBody},
      {TRequests::Grantee::RelationAdd, "/grantee/relation/add", kDecodeBody},
      {TRequests::Grantee::RelationDelete, "/grantee/relation/delete", kDecodeBody},
      {TRequests::Grantee::Read, "/grantee/read", kDecodeBody},
      {TRequests::Grantee::Add, "/grantee/add", kDecodeBody},
      {TRequests::Grantee::Edit, "/grantee/edit", kDecodeBody},
      {TRequests::Grantee::Delete, "/grantee/delete", kDecodeBody},
      {TRequests::Grantee::Members, "/grantee/members", kDecodeBody},
      {TRequests::Grantee::MemberOf, "/grantee/memberof", kDecodeBody},
      {TRequests::Grantee::PasswordChange, "/grantee/password/change", kDecodeBody},
      {TRequests::Grantee::PasswordReset, "/grantee/password/reset", kDecodeBody},
      {TRequests::Grantee::SessionsRead, "/sessions/read", kDecodeBody},
      {TRequests::Grantee::KeepAlive, "/keepalive", kDecodeBody},
      {TRequests::Grantee::LanguageChange, "/grantee/language/change", kDecodeBody},
      {TRequests::DataClass::Add, "/dataclass/add", kDecodeBody},
      {TRequests::DataClass::Edit, "/dataclass/edit", kDecodeBody},
      {TRequests::DataClass::Delete, "/dataclass/delete", kDecodeBody},
      {TRequests::DataClass::Metadata, "/dataclass/metadata", kDecodeBody},
      {TRequests::DataClass::MetadataSet, "/dataclass/metadata/set", kDecodeBody},
      {TRequests::DataClass::DependencyEdit, "/dataclass/dependency/edit", kDecodeBody},
      {TRequests::DataClass::DependencyRead, "/dataclass/dependency/read", kDecodeBody},
      {TRequests::DataClass::Script, "/dataclass/script", kDecodeBody},
      {TRequests::Schema::Read, "/dataclass/schema/read", kDecodeBody},
      {TRequests::Schema::Write, "/dataclass/schema/write", kDecodeBody},
      {TRequests::Schema::DDL, "/dataclass/schema/ddl", kDecodeBody},
      {TRequests::Right::Grant, "/right/grant", kDecodeBody},
      {TRequests::Right::Revoke, "/right/revoke", kDecodeBody},
      {TRequests::Right::Read, "/right/read", kDecodeBody},
      {TRequests::Storage::Add, "/storage/add", kDecodeBody},
      {TRequests::Storage::Edit, "/storage/edit", kDecodeBody},
      {TRequests::Storage::Delete, "/storage/delete", kDecodeBody},
      {TRequests::Storage::Read, "/storage/read", kDecodeBody},
      {TRequests::Storage::BackupDB, "/storage/backup/db", kDecodeBody},
      {TRequests::Storage::BackupFile, "/storage/backup/file", kDecodeBody},
      {TRequests::Storage::TestDB, "/storage/test/db", kDecodeBody},
      {TRequests::Storage::TestFile, "/storage/test/file", kDecodeBody},
      {TRequests::ClassStorage::Attach, "/classstorage/attach", kDecodeBody},
      {TRequests::ClassStorage::Create, "/classstorage/create", kDecodeBody},
      {TRequests::ClassStorage::CreateDDL, "/classstorage/createddl", kDecodeBody},
      {TRequests::ClassStorage::AlterDDL, "/classstorage/alterddl", kDecodeBody},
      {TRequests::ClassStorage::Update, "/classstorage/update", kDecodeBody},
      {TRequests::ClassStorage::Detach, "/classstorage/detach", kDecodeBody},
      {TRequests::ClassStorage::Alter, "/classstorage/alter", kDecodeBody},
      {TRequests::ClassStorage::Drop, "/classstorage/drop", kDecodeBody},
      {TRequests::ClassStorage::Rebuild, "/classstorage/rebuild", kDecodeBody},
      {TRequests::ClassStorage::Verify, "/classstorage/verify", kDecodeBody},
      {TRequests::ClassStorage::DocumentSchema, "/classstorage/documentschema", kDecodeBody},
      {TRequests::ClassStorage::AccessSchema, "/classstorage/accessschema", kDecodeBody},
      {TRequests::Generator::Add, "/generator/add", kDecodeBody},
      {TRequests::Generator::Edit, "/generator/edit", kDecodeBody},
      {TRequests::Generator::Delete, "/generator/delete", kDecodeBody},
      {TRequests::Generator::Read, "/generator/read", kDecodeBody},
      {TRequests::Generator::Next, "/generator/next", kDecodeBody},
      {TRequests::Transaction::Start, "/transaction/start", kDecodeBody},
      {TRequests::Transaction::Commit, "/transaction/commit", kDecodeBody},
      {TRequests::Transaction::Rollback, "/transaction/rollback", kDecodeBody},
      {TRequests::Mail::Check, "/mail/check", kDecodeBody},
      {TRequests::Mail::Send, "/mail/send", kDecodeBody},
      {TRequests::Stats::LockedRecords, "/stats/lockedrecords", kDecodeBody},
      {TRequests::Stats::LoggedUsers, "/stats/loggedusers", kDecodeBody},
      {TRequests::Stats::Logs, "/stats/logs", kDecodeBody},
      {TRequests::Message::ServerMessage, "/message", kDecodeBody},
      {TRequests::App::Run, "/app", kDecodeBody},
      {TRequests::App::RunHTTP, "/app/*", kBodyUntouched},
      {TRequests::App::ResetAppRunner, "/resetapprunner", kDecodeBody},
      {TRequests::System::Restart, "/restart", kDecodeBody},
      {TRequests::Web::Content, "/*", kBodyUntouched},
      {TRequests::Web::AcmeChallenge, "/.well-known/acme-challenge/*", kBodyUntouched},
      {TRequests::Web::WebApp, "/web/*", kBodyUntouched},
      {TRequests::Web::Module, "/module/*", kBodyUntouched},
      {TRequests::Settings::Update, "/settings/update", kDecodeBody},
      {TRequests::Settings::Delete, "/settings/delete", kDecodeBody},
      {TRequests::Settings::Read, "/settings/read", kDecodeBody},
      {TRequests::Scheduler::Check, "/scheduler/check", kDecodeBody},
  };
  // The array converts to a span that carries its length, so no count has to be adjusted here when
  // a row is added.
  return rows;
}

// Concurrent callers wait until the first one has finished, so on return the rows are installed
// whoever did the work.
void InstallServerRequestMappings() {
  // The flag has a constexpr constructor and is therefore usable during static initialization, in
  // whatever order the object files are initialized.
  static std::once_flag installed;
  // If InitMappings throws, the flag stays unset and the next call tries again. An exception
  // during the static initializer has no handler, though, and ends the process before main.
  std::call_once(installed, [] { TRequestMappings::InitMappings(ServerRequestMappings()); });
}

}  // namespace kz

// ---------------------------------------------------------------------------
// The socket front

namespace kz {

namespace {
// Makes the factory that is used when the caller gives none. It captures the server by reference,
// which relies on the server outliving the socket front and its connections' creation.
TSocketServerConnections::TFactory ConnectionsOf(TKzServer& server) {
  return [&server](TSocketServerConnections* connections) -> Ref<TSocketServerConnection> {
    return New<TKzSocketServerConnection>(connections, &server);
  };
}
}  // namespace

// The factory is tested before it is moved from, so the default is built only in place of an empty
// one. The default takes the parameter and not fServer, because the base class is initialized
// before the members.
TKzSocketServer::TKzSocketServer(TKzServer& server, TSocketServerConnections::TFactory factory)
    : TSocketServer(factory ? std::move(factory) : ConnectionsOf(server)), fServer(server) {}

// If a step before the base's start throws, the base is never started. A setting behind a
// condition keeps the value this object already holds when the condition fails; the others are
// overwritten at every start.
void TKzSocketServer::Start() {
  IkzServerConfiguration& configuration = fServer.Configuration();
  SetPort(configuration.Port());
  SetWebResponseHeaders(configuration.WebResponseHeaders());
  // One port above 0 is enough to pass both on: with HTTP at 0 and HTTPS at 8443 the 0 is set as
  // well. With both at 0 neither setter is called.
  if (configuration.HttpPort() > 0 || configuration.HttpsPort() > 0) {
    SetHttpPort(configuration.HttpPort());
    // Written before the base's start runs, so this line in the log does not prove that the port
    // could be bound.
    if (GetHttpPort() != 0) Log()->Log(fmt::format("Starting HTTP interface at {}.", GetHttpPort()));
    SetHttpsPort(configuration.HttpsPort());
    if (GetHttpsPort() != 0) Log()->Log(fmt::format("Starting HTTPS interface at {}.", GetHttpsPort()));
  }
  // The session time-out doubles as the idle limit of a connection and is handed over without
  // conversion, so both have to count in the same unit.
  SetIdleConnectionTimeout(configuration.SessionTimeout());
  // The certificate settings are passed on even when they are empty, so one removed from the
  // configuration does not linger from an earlier start.
  SetCert(configuration.Cert());
  SetCertKey(configuration.CertKey());
  SetCertPassword(configuration.CertPassword());
  SetRootCert(configuration.RootCert());
  // An empty address is not passed on; the base keeps the one it has.
  if (!configuration.BindAddress().empty()) SetBindAddress(configuration.BindAddress());
  // A configuration that was never read holds 0 for the limits; a limit of
  // 0 would refuse every connection and every frame, so the socket
  // server's own values stay then.
  if (configuration.MaxConnections() > 0) SetMaxConnections(configuration.MaxConnections());
  if (configuration.MaxConnectionsPerAddress() > 0)
    SetMaxConnectionsPerAddress(configuration.MaxConnectionsPerAddress());
  // The three frame settings count together or not at all: with a frame size and a payload size
  // but a payload count of 0, none of them is applied. This keeps a zero out of the limits that
  // are handed over as one set.
  if (configuration.MaxFrameSize() > 0 && configuration.MaxFramePayloads() > 0 &&
      configuration.MaxFramePayloadSize() > 0) {
    TFrameLimits limits;
    // The length field has 32 bits. A setting of 3000000000 is cut to 2147483647, where a bare
    // cast would give -1294967296.
    limits.MaxJsonLength = static_cast<int32_t>(std::min<int64_t>(configuration.MaxFrameSize(), INT32_MAX));
    limits.MaxItems = static_cast<int32_t>(std::min<int64_t>(configuration.MaxFramePayloads(), INT32_MAX));
    limits.MaxPayload = configuration.MaxFramePayloadSize();
    // The second argument carries the frame size without the cut to 32 bits. As the JSON limit
    // comes from the same setting, the JSON text alone may be as long as a whole frame.
    SetFrameLimits(limits, configuration.MaxFrameSize());
  }
  // Starts from the struct's defaults at each start, so nothing of an earlier configuration
  // survives in it: a proxy or origin taken off its list is gone after the next start.
  THttpSettings http;
  // A limit of 0 counts as not set and leaves the default body size.
  if (configuration.MaxHttpBodySize() > 0) http.MaxBodySize = configuration.MaxHttpBodySize();
  http.TrustedProxies = SplitSettingList(configuration.TrustedProxies());
  http.AllowedOrigins = SplitSettingList(configuration.AllowedOrigins());
  SetHttpSettings(std::move(http));
  // The class name is needed, since a plain Start would call this override again without end. The
  // call stands last so that the base starts with all the settings above in place.
  TSocketServer::Start();
}

}  // namespace kz
