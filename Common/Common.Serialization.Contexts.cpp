// Chooses the context class for a set of options; the one place that knows
// every form.
#include "Common.Serialization.h"

#if __has_include("Common.Serialization.JSON.h")
#include "Common.Serialization.JSON.h"
#define KZ_HAS_JSON 1
#endif
#if __has_include("Common.Serialization.Binary.h")
#include "Common.Serialization.Binary.h"
#define KZ_HAS_BINARY 1
#endif
#if __has_include("Common.Serialization.XML.h")
#include "Common.Serialization.XML.h"
#define KZ_HAS_XML 1
#endif

namespace kz {

std::unique_ptr<TSerializationContext> TSerializationContext::Create(TSerializationOptions options) {
  if (options.Contains(TSerializationOption::soXML)) {
#ifdef KZ_HAS_XML
    return std::make_unique<TOmniXMLSerializationContext>(options);
#endif
  } else if (options.Contains(TSerializationOption::soBinary)) {
#ifdef KZ_HAS_BINARY
    return std::make_unique<TBINSerializationContext>(options);
#endif
  } else {
#ifdef KZ_HAS_JSON
    return std::make_unique<TJSONSerializationContext>(options);
#endif
  }
  throw Exception("No serialization context for these options");
}

}  // namespace kz
