// The profiles table: reading rows into ConnectionProfile, listing, loading one, the upsert and
// the delete. Each function takes the store mutex for its statement only.
#pragma once

#include "error.h"
#include "models/profile.h"
#include "storage/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Maps the current row of a "SELECT * FROM profiles" statement. Unknown enumeration texts take
// their defaults; the SSH block exists only for ssh_tunnel rows.
Result<ConnectionProfile> profile_from_row(const Statement& row);

// Every profile, ordered by name without regard to letter case.
Result<std::vector<ConnectionProfile>> query_profiles(Database& db);

// not_found "Connection profile not found" when no row has the id.
Result<ConnectionProfile> load_profile(Database& db, std::string_view id);

// The three stored-secret flags of a profile row.
struct SecretFlags {
  bool mysql_password = false;
  bool ssh_password = false;
  bool ssh_passphrase = false;
};

// Inserts the row or updates it in place (keeping created_at and server_version and clearing
// the last test result); now is written as updated_at and, for a new row, created_at.
Status upsert_profile(Database& db, std::string_view id, const ProfileFields& fields,
                      SecretFlags flags, std::string_view now);
// Updates an existing row the same way; not_found "Connection profile not found" when no row
// has the id, so a deleted profile is never written back.
Status update_profile(Database& db, std::string_view id, const ProfileFields& fields,
                      SecretFlags flags, std::string_view now);

// Records a MySQL test of the profile: now, the outcome, and the server version when given (an
// absent version keeps the stored one). An unknown id changes nothing.
Status record_test_result(Database& db, std::string_view id, bool ok,
                          const std::optional<std::string>& server_version);

// Deletes the row; answers the number of rows deleted.
Result<std::int64_t> delete_profile_row(Database& db, std::string_view id);

}  // namespace tarnwell
