// Installing a verified package over the running program's executable.
#pragma once

#include "error.h"
#include "updater/fetch.h"
#include "updater/manifest.h"
#include "updater/signature.h"

#include <string>

namespace tarnwell::updater {

// Downloads the offered package, verifies it with the key, writes it beside the executable,
// syncs it and renames it over the executable in one step. The signature's trusted comment must
// name the offered version ("version:1.2.3", among tab- or space-separated items). Nothing is
// changed unless all of it succeeds; an executable this user cannot replace is refused before
// the download.
Status install_update(const UpdateOffer& offer, const PublicKey& key,
                      const std::string& executable_path, const FetchOptions& options = {});

}  // namespace tarnwell::updater
