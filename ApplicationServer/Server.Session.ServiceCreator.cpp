/*
 * Hands a session the services it works with. Most methods build a new service object on each call
 * and give it the session's server and a counted reference to the session, so nothing is cached
 * here. The lock and settings services are the exception: they belong to the server, and the
 * sessions of one server get them from there.
 */
#include "Server.Service.Data.h"
#include "Server.Service.Document.h"
#include "Server.Service.Generator.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Remark.h"
#include "Server.Service.Search.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.Log.h"
#include "Server.Service.Storage.h"
#include "Server.Service.SystemStatistics.h"
#include "Server.Service.h"
#include "Server.Session.h"

namespace kz {

// Wraps the session in a counted reference, so that a service given it can keep the session alive.
Ref<IServerSession> TServerServiceCreator::Session() const { return Ref<IServerSession>(fSession); }

Ref<IDocumentService> TServerServiceCreator::DocumentService() {
  // The temporary from New holds the object until the returned Ref has taken its own count; the
  // other building methods rely on this too.
  return Ref<IDocumentService>(kz::New<TDocumentService>(fSession->GetServer(), Session()).get());
}

Ref<IDataService> TServerServiceCreator::DataService() {
  return Ref<IDataService>(kz::New<TDataService>(fSession->GetServer(), Session()).get());
}

Ref<IDataClassService> TServerServiceCreator::DataClassService() {
  return Ref<IDataClassService>(kz::New<TDataClassService>(fSession->GetServer(), Session()).get());
}

Ref<IGeneratorService> TServerServiceCreator::GeneratorService() {
  return Ref<IGeneratorService>(kz::New<TGeneratorService>(fSession->GetServer(), Session()).get());
}

// Returns null when the session has no server, so callers test the result, as the session's
// destructor does. No reference to the session is made on this path.
Ref<ILockService> TServerServiceCreator::LockService() {
  const Ref<IkzServer> server = fSession->GetServer();
  return server ? server->GetLockService() : nullptr;
}

Ref<IStorageService> TServerServiceCreator::StorageService() {
  return Ref<IStorageService>(kz::New<TStorageService>(fSession->GetServer(), Session()).get());
}

Ref<IRemarkService> TServerServiceCreator::RemarkService() {
  return Ref<IRemarkService>(kz::New<TRemarkService>(fSession->GetServer(), Session()).get());
}

Ref<IGranteeService> TServerServiceCreator::GranteeService() {
  return Ref<IGranteeService>(kz::New<TGranteeService>(fSession->GetServer(), Session()).get());
}

Ref<ISearchService> TServerServiceCreator::SearchService() {
  return Ref<ISearchService>(kz::New<TSearchService>(fSession->GetServer(), Session()).get());
}

Ref<ISecurityManagementService> TServerServiceCreator::SecurityManagementService() {
  return Ref<ISecurityManagementService>(kz::New<TSecurityManagementService>(fSession->GetServer(), Session()).get());
}

Ref<ISystemStatisticsService> TServerServiceCreator::SystemStatisticsService() {
  return Ref<ISystemStatisticsService>(kz::New<TSystemStatisticsService>(fSession->GetServer(), Session()).get());
}

Ref<ILogService> TServerServiceCreator::LogService() {
  return Ref<ILogService>(kz::New<TLogService>(fSession->GetServer(), Session()).get());
}

// Null without a server, like LockService; the session turns a null into an error before using it.
Ref<ISettingsService> TServerServiceCreator::SettingsService() {
  const Ref<IkzServer> server = fSession->GetServer();
  return server ? server->GetSettingsService() : nullptr;
}

}  // namespace kz
