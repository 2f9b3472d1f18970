// The settings commands and the store's settings row.
#pragma once

#include "error.h"
#include "models/settings.h"
#include "storage/sqlite.h"

#include <functional>

namespace tarnwell {

// Reads the row 'app'. No row, or a document that cannot be decoded, gives the defaults; only
// a SQLite failure (a value that is not text included) is an error.
Result<AppSettings> load_settings(Database& db);
// Writes the settings document as the row 'app'.
Status save_settings(Database& db, const AppSettings& settings);
// Trims the four paths (an empty one becomes unset) and checks the rules in order; answers
// the trimmed settings or the first rule's validation error.
Result<AppSettings> validate_settings(AppSettings settings);

// get_settings: a copy of the current settings.
AppSettings get_settings(const SharedSettings& shared);
// update_settings: validates, stores, then publishes; answers the saved settings. On any
// failure the stored row and the shared settings keep their previous value. `after_store` runs
// between the store write and the publish (a seam for tests; the commands pass none).
Result<AppSettings> update_settings(Database& db, SharedSettings& shared, AppSettings settings,
                                    const std::function<void()>& after_store = {});

}  // namespace tarnwell
