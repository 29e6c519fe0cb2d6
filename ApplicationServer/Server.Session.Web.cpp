// Web retrieve of TServerSession: the local path of one file of a stored
// app, either the archived file itself or a file of the app's package
// unpacked into the web cache (Server.WebCache.h).
//
// The version ID names a folder, and it comes from stored data: only 32
// hexadecimal digits are taken, so no row can point the cache elsewhere.
#include <fmt/format.h>

#include <optional>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
#include "Common.Variant.h"
#include "Server.Service.Document.h"
#include "Server.Session.h"
#include "Server.WebCache.h"

namespace kz {

namespace {

constexpr const char* kAppClass = "SYS$APP";
constexpr int64_t kCompressedFlag = 2;

TWebPackageLimits WebPackageLimits(IkzServer& server) {
  const Ref<IkzServerConfiguration> configuration = server.GetConfiguration();
  TWebPackageLimits limits;
  limits.MaxPackageSize = configuration->MaxWebPackageSize();
  limits.MaxUnpackedSize = configuration->MaxWebPackageUnpackedSize();
  limits.MaxEntries = configuration->MaxWebPackageEntries();
  return limits;
}

}  // namespace

TWebRetrieveResult TServerSession::WebRetrieve(const Ref<ITransaction>& callersTransaction, const std::string& appName,
                                               const std::string& fileName, bool checkRights, std::string& appID,
                                               std::string& filePath) {
  appID.clear();
  filePath.clear();
  const Ref<ITransaction> transaction = CheckTransaction(callersTransaction);
  const Ref<IkzServer> server = GetServer();
  const std::vector<Ref<IStorage>> system{server->GetSystemStorage()};
  const Ref<IData> app =
      IDataArrayHelper::First(transaction->Query(system, kAppClass, "", true)
                                  ->Join("SYS$DATA", "", "inner join")
                                  ->On("SYS$APP.ID", "SYS$DATA.ID")
                                  ->Where("SYS$APP.NAME", TConditionOperator::coEqual, Variant(appName), {})
                                  ->Select({"SYS$DATA.ID", "SYS$DATA.WVER", "SYS$DATA.VER"}));
  if (!app || app->GetRecordsCount() == 0) return TWebRetrieveResult::wrrNone;
  appID = V2Str(app->GetValueByName(0, "ID"));
  std::string version = V2Str(app->GetValueByName(0, "WVER"));
  if (version.empty()) version = V2Str(app->GetValueByName(0, "VER"));

  const Ref<IDataClass> appClass = server->GetDataClasses()->GetByName(kAppClass);
  if (!appClass) throw EServerError(fmt::format("Data class {} does not exist!", kAppClass));
  if (checkRights) CheckAccessRight(transaction, appClass, appID);
  if (!IsHexID(version)) throw EServerError(fmt::format("App {} has an invalid version id", appName));

  TWebRetrieveResult result = TWebRetrieveResult::wrrAppExists;
  const std::optional<std::string> relative = WebRelativePath(fileName);
  if (!relative) return result;

  const Ref<IData> files =
      IDataArrayHelper::First(transaction->Query(system, "SYS$DATA$F", "", true)
                                  ->Where("VER", TConditionOperator::coEqual, Variant(version), {})
                                  ->And()
                                  ->OpenBracket("NAME", TConditionOperator::coEqual, Variant(fileName), {})
                                  ->Or("NAME", TConditionOperator::coEqual, Variant(std::string()), {})
                                  ->Or("NAME", TConditionOperator::coIsNull, Variant(), {})
                                  ->CloseBracket()
                                  ->Select({"NAME", "ARCHID", "FLAG"}));
  if (!files || files->GetRecordsCount() == 0) return result;
  const std::string directory = WebCacheDirectory(version);
  for (int32_t row = 0; row < files->GetRecordsCount(); ++row) {
    const std::string archiveID = V2Str(files->GetValueByName(row, "ARCHID"));
    // The document service hands out the archived file's own path only
    // into an empty text; a filled one it takes as a copy's destination.
    filePath.clear();
    std::string unusedExtension;
    TDocumentFileFlags unusedFlags;
    Service()->New()->DocumentService()->FileRetrieve(transaction, appClass, appClass->GetPrimaryStorage(), archiveID,
                                                      filePath, false, unusedExtension, false, unusedFlags);
    if (ValueAsInteger(files->GetValueByName(row, "FLAG"), 0) & kCompressedFlag) {
      UnpackWebPackage(filePath, archiveID, directory, WebPackageLimits(*server));
      filePath = directory + *relative;
      // Nothing in the cache is a link, but a path that resolves elsewhere
      // is never handed out.
      if (!LiesWithin(directory, filePath)) {
        filePath.clear();
        return TWebRetrieveResult::wrrAppExists;
      }
    }
    result = TWebRetrieveResult::wrrAppAndFileExist;
  }
  return result;
}

}  // namespace kz
