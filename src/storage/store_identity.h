// The id that names this data folder's store to what it shares with other data folders: the
// items it writes to the OS credential store carry it.
#pragma once

#include "error.h"
#include "storage/sqlite.h"

#include <string>

namespace tarnwell {

// Made once, on first use, and kept in the settings table under "credential_store_id".
Result<std::string> credential_store_id(Database& db);

}  // namespace tarnwell
