// A message pushed to a session or a connection: a type code, a text and a
// parameter list, travelling as a JSON object with the keys "_type",
// "_message" and "_params". What a type code means belongs to its sender
// (100001, for example, makes the server drop the target session).
//
// Not thread-safe: a message is built by one thread and then sent. Its
// parameter list is counted and may outlive it when a receiver keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Classes.h"
#include "Common.Parameters.h"
#include "Common.Serialization.h"

namespace kz {

class IServerMessage : public virtual IBaseInterface {
 public:
  virtual uint32_t Type() = 0;
  virtual std::string Message() = 0;
  virtual Ref<IParameters> Params() = 0;
  // Reads type and text from the JSON object (what the text leaves out
  // becomes 0 or empty) and, when it has "_params", replaces the entries of
  // the message's own parameter list.
  virtual void FromString(std::string_view text) = 0;
  // Type 0, an empty text and an empty list are left out.
  virtual std::string ToString() = 0;
};

class TServerMessage final : public TInterfacedObject, public IServerMessage {
 public:
  TServerMessage();
  TServerMessage(uint32_t type, std::string message);

  uint32_t Type() override { return fType; }
  std::string Message() override { return fMessage; }
  Ref<IParameters> Params() override { return Ref<IParameters>(fParams.get()); }
  void FromString(std::string_view text) override;
  std::string ToString() override;

  const TClassInfo* GetClassInfo() const override;

 private:
  uint32_t GetType() const { return fType; }
  void SetType(uint32_t type) { fType = type; }
  const std::string& GetMessage() const { return fMessage; }
  void SetMessage(std::string message) { fMessage = std::move(message); }
  // Read-only for the serializer: a text is read into this list.
  Ref<TParameters> GetParams() const { return fParams; }

  uint32_t fType = 0;
  std::string fMessage;
  Ref<TParameters> fParams;
};

}  // namespace kz
