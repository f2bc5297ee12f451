#include "desktop/managed_state.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::desktop {
namespace {

struct Counter {
  int value = 0;
};
struct NeverRegistered {};

TEST(ManagedStateTest, FindsEachObjectByItsTypeAndNeverReplacesIt) {
  ManagedState state;
  EXPECT_EQ(state.try_get<Counter>(), nullptr);
  ASSERT_TRUE(state.emplace<Counter>(Counter{7}));
  ASSERT_TRUE(state.emplace<std::string>("text"));

  Counter& counter = state.get<Counter>();
  EXPECT_EQ(counter.value, 7);
  EXPECT_EQ(state.get<std::string>(), "text");

  // A second registration of the type is refused; the first object stays.
  EXPECT_FALSE(state.emplace<Counter>(Counter{9}));
  EXPECT_EQ(&state.get<Counter>(), &counter);
  EXPECT_EQ(state.get<Counter>().value, 7);
}

TEST(ManagedStateTest, TypeNamesAreDemangled) {
  EXPECT_EQ(type_name(typeid(Counter)), "qm::desktop::(anonymous namespace)::Counter");
  EXPECT_EQ(type_name(typeid(int)), "int");
}

TEST(ManagedStateDeathTest, LookingUpAnUnregisteredTypeIsFatalAndNamesIt) {
  ManagedState state;
  state.emplace<Counter>();
  EXPECT_EXIT(state.get<NeverRegistered>(), ::testing::ExitedWithCode(1),
              "\\[quillmark\\] fatal: managed state lookup of "
              "qm::desktop::\\(anonymous namespace\\)::NeverRegistered, a type that was never "
              "registered");
}

}  // namespace
}  // namespace qm::desktop
