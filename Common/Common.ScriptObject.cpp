/*
 * Forwards access by name to the two installed handlers, converting each name from UTF-16 to UTF-8
 * on the way. The forms with a fixed number of arguments pack them into a local array and go
 * through Call, so the handler check and the conversion happen in one place.
 */
#include "Common.ScriptObject.h"

#include <initializer_list>
#include <vector>

#include "Common.Text.h"

namespace kz {

namespace {
// A null name becomes an empty one, so a handler gets a valid string either way.
std::string NameText(const char16_t* name) { return name ? Utf16ToUtf8(name) : std::string(); }
}  // namespace

void Tv8Object::RaiseNotSupported() const {
  throw Exception("Object of class " + ClassName() + " do not support IInvokable interface calls");
}

Variant Tv8Object::Get(const char16_t* name) {
  if (!_js_invoke_get) RaiseNotSupported();
  return _js_invoke_get(this, NameText(name));
}

Variant Tv8Object::Call(const char16_t* name, const Variant* args, int64_t lastIndex) {
  if (!_js_invoke_call) RaiseNotSupported();
  return _js_invoke_call(this, NameText(name), args, lastIndex);
}

Variant Tv8Object::Call0(const char16_t* name) { return Call(name, nullptr, -1); }

Variant Tv8Object::Call1(const char16_t* name, const Variant& a1) {
  const Variant args[] = {a1};
  return Call(name, args, 0);
}

// The array lives only until Call returns, so a handler must copy arguments it wants to keep. Two
// arguments give the last index 1.
Variant Tv8Object::Call2(const char16_t* name, const Variant& a1, const Variant& a2) {
  const Variant args[] = {a1, a2};
  return Call(name, args, 1);
}

Variant Tv8Object::Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) {
  const Variant args[] = {a1, a2, a3};
  return Call(name, args, 2);
}

Variant Tv8Object::Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                         const Variant& a4) {
  const Variant args[] = {a1, a2, a3, a4};
  return Call(name, args, 3);
}

Variant Tv8Object::Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                         const Variant& a4, const Variant& a5) {
  const Variant args[] = {a1, a2, a3, a4, a5};
  return Call(name, args, 4);
}

}  // namespace kz
