# Build-time settings of the application context: the update manifest's address and the minisign
# public key that verifies update packages. Empty means no update source is configured.
set(TARNWELL_UPDATE_ENDPOINT "" CACHE STRING "HTTPS address of the update manifest (/releases/update.json)")
set(TARNWELL_UPDATE_PUBKEY "" CACHE STRING "minisign public key (Base64 of the key file) for update packages")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/app_context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TARNWELL_UPDATE_ENDPOINT="${TARNWELL_UPDATE_ENDPOINT}" TARNWELL_UPDATE_PUBKEY="${TARNWELL_UPDATE_PUBKEY}")
