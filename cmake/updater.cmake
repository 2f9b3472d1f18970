# The update source is set at configure time, so a build that could never verify or find an
# update fails here rather than on the user's first check: the manifest on an https server at
# /releases/update.json, and the key as Base64 of a minisign public-key file (152 characters).
# Both are given, or neither.
if(TARNWELL_UPDATE_ENDPOINT AND NOT TARNWELL_UPDATE_ENDPOINT MATCHES "^https://[^/?#@]+/releases/update\\.json$")
  message(FATAL_ERROR "TARNWELL_UPDATE_ENDPOINT must be https://<host>/releases/update.json, not '${TARNWELL_UPDATE_ENDPOINT}'")
endif()
if(TARNWELL_UPDATE_PUBKEY)
  string(LENGTH "${TARNWELL_UPDATE_PUBKEY}" tarnwell_pubkey_length)
  if(NOT tarnwell_pubkey_length EQUAL 152 OR NOT TARNWELL_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "TARNWELL_UPDATE_PUBKEY must be the 152 Base64 characters of a minisign public-key file")
  endif()
endif()
if((TARNWELL_UPDATE_ENDPOINT AND NOT TARNWELL_UPDATE_PUBKEY) OR (TARNWELL_UPDATE_PUBKEY AND NOT TARNWELL_UPDATE_ENDPOINT))
  message(FATAL_ERROR "TARNWELL_UPDATE_ENDPOINT and TARNWELL_UPDATE_PUBKEY are set together")
endif()
