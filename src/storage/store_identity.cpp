/*
 * Offers a fresh UUID to the settings table, which takes it only when the key has no row yet, then
 * answers whatever value the row holds, so repeated calls give the same id.
 */
#include "storage/store_identity.h"

#include "util/uuid.h"

namespace tarnwell {

Result<std::string> credential_store_id(Database& db) {
  // Made before the lock, so the mutex is not held while the UUID is generated.
  TW_TRY(const std::string fresh, try_new_uuid_v4());
  auto connection = db.lock();
  TW_TRY(Statement insert, prepare(connection,
                                   "INSERT INTO settings (key, value) VALUES "
                                   "('credential_store_id', ?1) ON CONFLICT (key) DO NOTHING"));
  TW_CHECK(insert.bind(1, fresh));
  TW_CHECK(insert.execute());
  TW_TRY(Statement select,
         prepare(connection, "SELECT value FROM settings WHERE key = 'credential_store_id'"));
  TW_TRY(const bool row, select.step());
  if (!row) return storage_error("the credential store id was not kept");
  return select.text("value");
}

}  // namespace tarnwell
