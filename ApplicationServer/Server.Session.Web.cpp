// Web retrieve of TServerSession: the local path of one file of a stored
// app. Until its work is built, it raises EServerError naming itself.
#include "Server.Session.h"

namespace kz {

TWebRetrieveResult TServerSession::WebRetrieve(const Ref<ITransaction>&, const std::string&, const std::string&,
                                               bool, std::string&, std::string&) {
  NotAvailable("WebRetrieve");
}

}  // namespace kz
