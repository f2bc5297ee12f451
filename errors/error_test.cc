// The error core on its own: variants of the test's own, declared outside
// any area's header, need nothing but the core.
#include "errors/error.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::errors::error_test {
namespace {

// Variants of a test's own, outside the service's namespace.
struct LocalFault {
  std::string display() const { return "local fault"; }
};
struct LocalFaultWithField {
  int code;
  std::string display() const { return "local fault " + std::to_string(code); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("code", code); }
};
// A variant with fields must describe them for the debug form.
struct FieldsWithoutDebugForm {
  int code;
  std::string display() const { return "no debug form"; }
};
static_assert(svc_error::Variant<LocalFault>);
static_assert(!svc_error::Variant<FieldsWithoutDebugForm>);
static_assert(!svc_error::Variant<std::string>);

TEST(SvcFileErrorCore, NameIsTheTypesOwnWhereverItIsDeclared) {
  const SvcFileError local = LocalFault{};
  EXPECT_EQ(local.name(), "LocalFault");
  EXPECT_EQ(local.debug(), "LocalFault");
  const SvcFileError with_field = LocalFaultWithField{-7};
  EXPECT_EQ(with_field.name(), "LocalFaultWithField");
  EXPECT_EQ(with_field.debug(), "LocalFaultWithField { code: -7 }");
  EXPECT_TRUE(local.is<LocalFault>());
  EXPECT_FALSE(local.is<LocalFaultWithField>());
  EXPECT_FALSE(with_field.is<LocalFault>());
}

}  // namespace
}  // namespace qm::errors::error_test
