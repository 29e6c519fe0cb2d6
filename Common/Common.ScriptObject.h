// Tv8Object: the base of objects a script engine may see and call by name
// (parameter lists, sort descriptions, attributes, queries, schemas, record
// sets). The server hosts no engine, so without installed handlers every
// IInvokable call fails with "Object of class <name> do not support
// IInvokable interface calls". The script-side fields neither keep the object
// alive nor are released by it; only the two handlers are owned.
//
// Not thread-safe: like the objects derived from it, one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common.Classes.h"
#include "Common.Variant.h"

namespace kz {

// The late-bound call surface. Names are zero-terminated UTF-16 texts, as an
// engine passes them; `lastIndex` is the index of the last argument (-1 for
// none).
class IInvokable : public virtual IInterface {
 public:
  virtual Variant Get(const char16_t* name) = 0;
  virtual Variant Call(const char16_t* name, const Variant* args, int64_t lastIndex) = 0;
  virtual Variant Call0(const char16_t* name) = 0;
  virtual Variant Call1(const char16_t* name, const Variant& a1) = 0;
  virtual Variant Call2(const char16_t* name, const Variant& a1, const Variant& a2) = 0;
  virtual Variant Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) = 0;
  virtual Variant Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                        const Variant& a4) = 0;
  virtual Variant Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                        const Variant& a4, const Variant& a5) = 0;

 protected:
  ~IInvokable() = default;
};

class Tv8Object;
using Tv8InvokeGetProc = std::function<Variant(Tv8Object* obj, const std::string& name)>;
using Tv8InvokeCallProc =
    std::function<Variant(Tv8Object* obj, const std::string& name, const Variant* args, int64_t lastIndex)>;

// A frame of a script's call stack; the server never fills one.
struct TStackFrameInfo {
  int32_t _frame = 0;
  int32_t _line = 0;
  int32_t _column = 0;
  const char16_t* _source_line = nullptr;
  const char16_t* _source_url = nullptr;
  const char16_t* _source = nullptr;
};

class Tv8Object : public TInterfacedObject, public IInvokable {
 public:
  Tv8Object() = default;
  // `context` is the engine's context object or a session object; not owned.
  explicit Tv8Object(TObject* context, void* instance = nullptr) noexcept
      : _js_context(context), _js_instance(instance) {}

  void js_context(TObject* value) noexcept { _js_context = value; }
  TObject* js_context() const noexcept { return _js_context; }
  void js_instance(void* value) noexcept { _js_instance = value; }
  void* js_instance() const noexcept { return _js_instance; }
  // Lets an engine clear its handle when the script-side twin goes.
  void** js_instance_ptr() noexcept { return &_js_instance; }
  static void* js_instance(const Tv8Object* obj) noexcept { return obj ? obj->_js_instance : nullptr; }
  void js_class_template(void* value) noexcept { _js_class_template = value; }
  void* js_class_template() const noexcept { return _js_class_template; }
  int32_t js_strong_counter() const noexcept { return _js_strong_counter; }
  bool IsStrong() const noexcept { return _js_strong_counter > 0; }
  // An empty handler removes the installed one.
  void js_invoke_get(Tv8InvokeGetProc value) { _js_invoke_get = std::move(value); }
  void js_invoke_call(Tv8InvokeCallProc value) { _js_invoke_call = std::move(value); }

  Variant Get(const char16_t* name) override;
  Variant Call(const char16_t* name, const Variant* args, int64_t lastIndex) override;
  Variant Call0(const char16_t* name) override;
  Variant Call1(const char16_t* name, const Variant& a1) override;
  Variant Call2(const char16_t* name, const Variant& a1, const Variant& a2) override;
  Variant Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) override;
  Variant Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                const Variant& a4) override;
  Variant Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                const Variant& a5) override;

 private:
  [[noreturn]] void RaiseNotSupported() const;

  TObject* _js_context = nullptr;  // not owned: the engine or the session keeps it
  void* _js_instance = nullptr;
  void* _js_class_template = nullptr;
  int32_t _js_strong_counter = 0;
  Tv8InvokeGetProc _js_invoke_get;
  Tv8InvokeCallProc _js_invoke_call;
};

}  // namespace kz
