// Placeholder until the storage loading lands.
#include <stdexcept>

#include "Server.Storage.h"

namespace kz {

void TStorages::Init() { throw std::logic_error("not built yet"); }
Ref<IStorage> TStorages::AddSystemStorage() { throw std::logic_error("not built yet"); }

}  // namespace kz
