// The last word on a clone: the destination must hold exactly the objects the export creates,
// and every table as many rows as the export carries and as the server said it inserted (a
// system-versioned table counting all its versions, since the export carries its history as
// rows).
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "services/mysql/mysql_session.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class OperationContext;
struct SharedRunState;

struct RestoreExpectation {
  std::string database;
  const ObjectInventory& inventory;  // what the export creates
  const std::map<std::string, std::uint64_t>& export_rows;
  const std::map<std::string, std::uint64_t>& reported_rows;  // what the server reported
  // The destination's lower_case_table_names: with 1 the server stores the database, table and
  // view names folded, so they are looked up as its server folds them.
  std::optional<std::uint32_t> lower_case_table_names;
  // Events of the export that the server dropped as the import created them, having ended: not
  // expected on the destination.
  std::vector<std::string> events_ended = {};
};

// Appends "Missing ..." lines for expected names not present, then "Unexpected ..." lines.
void diff_object_list(std::string_view word, const std::vector<std::string>& expected,
                      const std::vector<std::string>& actual, std::vector<std::string>& problems);
void diff_inventories(const ObjectInventory& expected, const ObjectInventory& actual,
                      std::vector<std::string>& problems);

// Counts and compares on the import session, releases the import lock, closes the session and
// decides. A listing or count error is returned as it is (the session then goes unreleased:
// dropping it frees the lock on the server).
Status verify_restore(const OperationContext& context, MysqlSession session,
                      const RestoreExpectation& expected, SharedRunState& state);

}  // namespace tarnwell
