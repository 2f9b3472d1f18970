/*
 * Checks that server_label puts the product name before the version and drops a MariaDB marker
 * already inside it.
 */
#include "models/inspection.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(ServerLabelTest, NamesTheProductOnce) {
  struct Case {
    ServerFlavor flavor;
    const char* version;
    const char* label;
  };
  // The marker goes together with one hyphen, in either spelling: "11.4.2-MariaDB-log" leaves
  // "11.4.2-log", and "11.4.2-mariadb" leaves no trailing hyphen.
  const Case cases[] = {
      {ServerFlavor::mariadb, "10.11.19-MariaDB-0+deb12u1", "MariaDB 10.11.19-0+deb12u1"},
      {ServerFlavor::mariadb, "11.4.2-MariaDB-log", "MariaDB 11.4.2-log"},
      {ServerFlavor::mariadb, "11.4.2-mariadb", "MariaDB 11.4.2"},
      {ServerFlavor::mysql, "8.0.36-0ubuntu0.22.04.1", "MySQL 8.0.36-0ubuntu0.22.04.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_label(c.flavor, c.version), c.label) << c.version;
}

}  // namespace
}  // namespace tarnwell
