// TKzServer::ChangeUserPassword: the administrative -changepassword, on the
// system database alone and without a login.
#include <exception>
#include <iostream>
#include <string>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.Storage.h"
#include "Server.h"

namespace kz {

namespace {

// Changes a stored password with one select and one update in a single transaction on the system
// storage, and tells the outcome as a Boolean instead of an exception. The stored text is looked
// up by the lower-cased name and checked against the current password; only a match leads to the
// update with a new hash. A refusal still commits, then is logged and printed. An exception raised
// after the start is rolled back and passed to the outer handler, which prints and logs it.
constexpr const char* kFailed = "User password change failed";

// The stored text of field 0 of row 0: empty for no value and for a value
// that has no text.
std::string StoredText(const Ref<IData>& rows) {
  try {
    return VarToDisplayText(rows->GetValue(0, 0));
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

bool TKzServer::ChangeUserPassword(const std::string& user, const std::string& password,
                                   const std::string& newPassword) {
  try {
    InitAdministrativeSession();
    const Ref<IStorage> storage = GetSystemStorage();
    if (!storage) throw EServerError("The server has no system storage.");
    const Ref<IServerDataStorage> dataStorage = Supports<IServerDataStorage>(storage->GetDataStorage());
    if (!dataStorage) throw EServerError("The system storage has no data storage.");
    const Ref<IDataDriverTransaction> transaction = dataStorage->AcquireTransaction(Log());
    // Only ASCII letters are folded, so "Admin" looks up "admin". The refusal texts keep the name
    // as it was typed.
    const std::string name = AsciiLowerCase(user);
    bool changed = false;
    transaction->Start();
    try {
      const Ref<IData> rows = transaction->ExecuteSQL("select PWD from SYS$GRANTEE where NAME = :NAME",
                                                      ParametersFromArray({{"NAME", Variant(name)}}));
      std::string refusal;
      if (!rows || rows->GetRecordsCount() == 0) {
        refusal = "User " + user + " does not exist.";
      } else if (!VerifyStoredPassword(password, StoredText(rows))) {
        refusal = "Current password for user " + user + " is incorrect.";
      } else {
        const Ref<IParameters> params =
            ParametersFromArray({{"PWD", Variant(HashPassword(newPassword))}, {"NAME", Variant(name)}});
        params->Get("PWD")->SetSecret(true);
        transaction->ExecuteSQL("update SYS$GRANTEE set PWD = :PWD where NAME = :NAME", params);
        changed = true;
      }
      // Ends the refused case too, in which only the select ran. The refusal is reported after
      // this line, so a commit that fails is reported as an error and not as a refusal.
      transaction->Commit();
      if (!changed) {
        Log()->LogError(kFailed, refusal);
        PrintToConsole(std::string(kFailed) + ": " + refusal);
      }
    } catch (...) {
      try {
        transaction->Rollback();
      } catch (...) {
        // The first failure is the one to report.
      }
      throw;
    }
    return changed;
  } catch (...) {
    const std::string message = MessageOf(std::current_exception());
    PrintToConsole("Error: " + message);
    Log()->LogError(message, "");
    return false;
  }
}

}  // namespace kz
