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

namespace kz {

std::string VariantToString(const Variant& value, TSerializationOptions options) {
  if (value.VarType() == varUnknown) {
    // The object behind the interface, when it is one of ours.
    const Ref<IInterface> intf = value.AsInterface();
    auto* base = dynamic_cast<IBaseInterface*>(intf.get());
    return base ? ObjectToString(base->_obj(), options) : std::string();
  }
  const TJsonStyle style =
      options.Contains(TSerializationOption::soPrettyJSON) ? TJsonStyle::jsIndented : TJsonStyle::jsCompact;
  return TJSONSerializationContext(options).VariantToJson(value).ToString(style);
}

}  // namespace kz
