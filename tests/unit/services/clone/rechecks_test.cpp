// The destination's last-moment checks and the object summary.
#include "services/clone/rechecks.h"
#include "services/clone/clone_inspection.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Builds an inventory that holds only tables, named by index: objects(3) gives t0, t1, t2. A count
// of zero gives an empty inventory, which is how the case without objects below is made.
ObjectInventory objects(std::size_t tables) {
  ObjectInventory inventory;
  for (std::size_t i = 0; i < tables; ++i) inventory.tables.push_back("t" + std::to_string(i));
  return inventory;
}

TEST(SummarizeObjects, ListsKindsInOrderAndCountsTheRest) {
  ObjectInventory mixed;
  mixed.tables = {"orders"};
  mixed.views = {"v"};
  mixed.procedures = {"p"};
  mixed.functions = {"f"};
  mixed.triggers = {"tr"};
  mixed.events = {"e"};
  // Six objects against a maximum of 50 leave nothing to cut, so this checks only the word for
  // each kind and the order in which the kinds are listed.
  EXPECT_EQ(summarize_objects(mixed, 50),
            (std::vector<std::string>{"table orders", "view v", "procedure p", "function f",
                                      "trigger tr", "event e"}));
  struct Case {
    std::size_t objects;
    std::size_t max;
    std::size_t lines;
    std::string last;
  };
  // The line that counts the rest comes on top of the maximum: 25 objects with a maximum of 20
  // give 20 names plus one line, 21 in all, and 25 - 20 = 5 are counted. Exactly 20 objects need
  // no such line. A maximum of 0 leaves only the count, and no objects give no line at all.
  const Case cases[] = {
      {25, 20, 21, "\u2026 and 5 more"},
      {20, 20, 20, "table t19"},
      {3, 0, 1, "\u2026 and 3 more"},
      {0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto lines = summarize_objects(objects(c.objects), c.max);
    ASSERT_EQ(lines.size(), c.lines);
    // The case without objects has no last line, and back() on an empty vector is undefined.
    if (!lines.empty()) EXPECT_EQ(lines.back(), c.last);
  }
}

TEST(RecheckDestinationEmpty, NamesWhatItFoundAndWhatTheRunHadDone) {
  // An empty inventory passes; the mode matters only for the text of a refusal.
  EXPECT_TRUE(recheck_destination_empty(ObjectInventory{}, DestinationMode::create_new));
  ObjectInventory found;
  found.tables = {"a"};
  found.views = {"v"};
  const std::string start = "The destination database is no longer empty (table a, view v). ";
  struct Case {
    DestinationMode mode;
    std::string end;
  };
  const Case cases[] = {
      {DestinationMode::import_into_empty, "The import was not started and nothing was changed."},
      {DestinationMode::create_new,
       "The import was not started, but this operation had already created the database."},
      {DestinationMode::replace_local,
       "The import was not started, but this operation had already dropped and re-created the "
       "database."},
  };
  for (const Case& c : cases) {
    auto refused = recheck_destination_empty(found, c.mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::safety);
    EXPECT_EQ(refused.error().message, start + c.end);
    EXPECT_FALSE(refused.error().details.has_value());
  }
  // The message cuts its list at 20 names, so t0 to t19 are written out and the other 5 of the 25
  // tables are counted just before the closing bracket.
  auto many = recheck_destination_empty(objects(25), DestinationMode::import_into_empty);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().message.find("t19, \u2026 and 5 more)"), std::string::npos);
}

TEST(ReverifyLocalDestination, RefusesInOrderAndAnswersTheName) {
  ServerInfo server;
  server.server_uuid = "AB-12";
  ObjectInventory inventory;
  inventory.tables = {"orders"};
  LocalityReport local{true, "local", {}};
  LocalityReport remote{false, "remote", {}};
  // Same table plus one view, so its fingerprint must differ from the confirmed one below.
  ObjectInventory changed = inventory;
  changed.views = {"new_view"};
  // These two values play the part of what validation recorded. Each case passes them unchanged
  // and varies only the state found now.
  const std::string identity = server_identity_key(server);
  const std::string fingerprint = database_fingerprint(inventory);
  ServerInfo other = server;
  other.server_uuid = "cd-34";

  struct Case {
    const char* name;
    const LocalityReport& locality;
    const ServerInfo& server;
    std::string typed;
    const ObjectInventory& inventory;
    std::string message;
  };
  // Two cases break two things at once to fix the order of the checks: another server together
  // with a wrong name is answered with the server, and a wrong name together with a changed
  // inventory is answered with the name.
  const Case cases[] = {
      {"no longer local, all else equal", remote, server, "shop", inventory,
       "The destination can no longer be verified as a local MySQL server. It is now treated as "
       "remote and will not be wiped."},
      {"other server, wrong name", local, other, "Shop", inventory,
       "The destination server identity changed since validation. Re-run validation before "
       "replacing any data."},
      {"letter case of the name", local, server, "Shop", changed,
       "The confirmed database name does not match the destination database"},
      {"a new object", local, server, "shop", changed,
       "The destination database changed since you confirmed the replacement. Nothing was "
       "deleted; re-run validation and confirm again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = reverify_local_destination(
        {identity, fingerprint, c.typed, c.server, c.locality, c.inventory, "shop"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::safety);
    EXPECT_EQ(refused.error().message, c.message);
  }
  auto name =
      reverify_local_destination({identity, fingerprint, "shop", server, local, inventory, "shop"});
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "shop");
}

}  // namespace
}  // namespace tarnwell
