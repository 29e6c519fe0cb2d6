// Chooses the context class for a set of options; the one place that knows
// every form.
#include "Common.Serialization.Binary.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.XML.h"
#include "Common.Serialization.h"

namespace kz {

std::unique_ptr<TSerializationContext> TSerializationContext::Create(TSerializationOptions options) {
  if (options.Contains(TSerializationOption::soXML)) return std::make_unique<TOmniXMLSerializationContext>(options);
  if (options.Contains(TSerializationOption::soBinary)) return std::make_unique<TBINSerializationContext>(options);
  return std::make_unique<TJSONSerializationContext>(options);
}

}  // namespace kz
