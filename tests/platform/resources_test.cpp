/*
 * Looks up embedded bytes by type and name, in differing letter case, first in one table and then
 * through the tables registered for the program.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include "resources/test_resources.h"

namespace nimbrel::platform {
namespace {

TEST(Resources, EmbeddedFileIsFoundByTypeAndName) {
  const auto& table = resources::test_resources();
  auto bytes = table.find("rcdata", "Sample");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "hello resource\n");
  EXPECT_EQ((*bytes).data()[bytes->size()], '\0');
  EXPECT_FALSE(table.find("RCDATA", "MISSING").has_value());

  registerProgramResources(table);
  // A second registration of the same table must not disturb the lookup.
  registerProgramResources(table);
  EXPECT_EQ(findProgramResource("RCDATA", "SAMPLE"), bytes);
}

}  // namespace
}  // namespace nimbrel::platform
