/*
 * Checks how an object that scripts can call routes calls by name. An installed handler receives
 * the name, the arguments in order and the index of the last one, and its errors reach the caller
 * as they are; without a handler the call raises an Exception. Other tests cover the context and
 * instance slots, which leave the reference count alone, and the wrapping of an object in a
 * Variant, which raises it.
 */
#include "Common.ScriptObject.h"

#include <gtest/gtest.h>

namespace kz {
namespace {

// Stands in for a parameter list until that class exists: the message names
// the most derived class.
class TParameters : public Tv8Object {};

TEST(Tv8Object, CallsWithoutHandlersNameTheClass) {
  Ref<TParameters> params = New<TParameters>();
  const std::string message = "Object of class TParameters do not support IInvokable interface calls";
  // The exact message matters here, so a try block takes the place of EXPECT_THROW; FAIL leaves
  // the test at once when nothing is raised.
  try {
    params->Call2(u"Add", Variant(1), Variant(2));
    FAIL() << "expected the IInvokable error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
  EXPECT_THROW(params->Get(u"Count"), Exception);
  EXPECT_THROW(params->Call0(u"Clear"), Exception);
  EXPECT_FALSE(params->IsStrong());
  const Tv8Object* none = nullptr;
  EXPECT_EQ(Tv8Object::js_instance(none), nullptr);
}

TEST(Tv8Object, HandlersReceiveArgumentsInOrder) {
  Ref<Tv8Object> obj = New<Tv8Object>();
  std::vector<std::string> seen;
  // 99 differs from both expected values, 2 and -1, so a handler that did not run cannot pass.
  int64_t lastSeen = 99;
  obj->js_invoke_call([&](Tv8Object* self, const std::string& name, const Variant* args, int64_t last) {
    EXPECT_EQ(self, obj.get());
    lastSeen = last;
    // Replaces what an earlier call recorded. With last = -1 the loop below adds nothing and the
    // name stands alone.
    seen.assign({name});
    for (int64_t i = 0; i <= last; ++i) seen.push_back(VarToStr(args[i]));
    return Variant(static_cast<int32_t>(last + 1));
  });
  EXPECT_EQ(obj->Call3(u"Sum", Variant(1), Variant("two"), Variant(3.5)).AsInteger(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"Sum", "1", "two", "3.5"}));
  EXPECT_EQ(lastSeen, 2);
  obj->Call0(u"Näme");
  EXPECT_EQ(seen, std::vector<std::string>{"Näme"});
  EXPECT_EQ(lastSeen, -1);

  obj->js_invoke_get([](Tv8Object*, const std::string& name) { return Variant(name + "!"); });
  EXPECT_EQ(VarToStr(obj->Get(u"x")), "x!");
  obj->js_invoke_get(nullptr);
  EXPECT_THROW(obj->Get(u"x"), Exception) << "an empty handler removes it";

  obj->js_invoke_call([](Tv8Object*, const std::string&, const Variant*, int64_t) -> Variant {
    throw Exception("from the handler");
  });
  try {
    obj->Call1(u"f", Variant(1));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "from the handler") << "handler errors pass unchanged";
  }
}

TEST(Tv8Object, ScriptSideSlots) {
  TObject context;
  int instance = 0;
  Ref<Tv8Object> obj = New<Tv8Object>(&context, &instance);
  EXPECT_EQ(obj->js_context(), &context);
  EXPECT_EQ(Tv8Object::js_instance(obj.get()), &instance);
  *obj->js_instance_ptr() = nullptr;
  // The null was stored through the pointer, so js_instance_ptr must address the slot itself and
  // not a copy.
  EXPECT_EQ(obj->js_instance(), nullptr);
  EXPECT_EQ(obj->js_strong_counter(), 0);
  EXPECT_EQ(obj->GetRefCount(), 1) << "script slots take no count";
  TStackFrameInfo frame;
  EXPECT_EQ(frame._line, 0);
  EXPECT_EQ(frame._source, nullptr);
}

TEST(AsVariant, InterfaceKindOrUnassigned) {
  Ref<Tv8Object> obj = New<Tv8Object>();
  Variant v = obj->AsVariant();
  EXPECT_EQ(v.VarType(), varUnknown);
  EXPECT_EQ(obj->GetRefCount(), 2) << "the variant holds a counted reference";
  EXPECT_TRUE(SameObject(v.AsInterface(), obj));
  EXPECT_EQ(AsVariant(nullptr).VarType(), varEmpty);
}

}  // namespace
}  // namespace kz
