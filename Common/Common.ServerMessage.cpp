/*
 * Converts a server message to and from JSON by handing the object itself to the serializer, which
 * works from the property table in GetClassInfo.
 */
#include "Common.ServerMessage.h"

namespace kz {

// The list must exist before any reading: "_params" is published without a setter, so FromString
// can only fill it.
TServerMessage::TServerMessage() : fParams(New<TParameters>()) {}

TServerMessage::TServerMessage(uint32_t type, std::string message)
    : fType(type), fMessage(std::move(message)), fParams(New<TParameters>()) {}

void TServerMessage::FromString(std::string_view text) { StringToObject(text, this, kJsonReadOptions); }

std::string TServerMessage::ToString() { return ObjectToString(this, kJsonWriteOptions); }

const TClassInfo* TServerMessage::GetClassInfo() const {
  using M = TServerMessage;
  // Built on the first call, then shared by all messages.
  static const TClassInfo info(nullptr, {
                                            Published<M>("_type", &M::GetType, &M::SetType),
                                            Published<M>("_message", &M::GetMessage, &M::SetMessage),
                                            Published<M>("_params", &M::GetParams),
                                        });
  return &info;
}

}  // namespace kz
