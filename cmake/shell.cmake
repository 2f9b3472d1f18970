# Build-time settings of the application context: the update manifest's address and the minisign
# public key that verifies update packages. Empty means no update source is configured.
set(TARNWELL_UPDATE_ENDPOINT "" CACHE STRING "HTTPS address of the update manifest (/releases/update.json)")
set(TARNWELL_UPDATE_PUBKEY "" CACHE STRING "minisign public key (Base64 of the key file) for update packages")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/app_context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TARNWELL_UPDATE_ENDPOINT="${TARNWELL_UPDATE_ENDPOINT}" TARNWELL_UPDATE_PUBKEY="${TARNWELL_UPDATE_PUBKEY}")
# The page's bridge script and the content security policy are files of their own, read as they
# are by the browser tests; both are compiled in as texts.
set(TARNWELL_PAGE_TEXTS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/csp.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNWELL_PAGE_TEXTS}
  ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/embedded_texts.h.in)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js TARNWELL_BRIDGE_JS)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/csp.txt TARNWELL_CSP)
string(STRIP "${TARNWELL_CSP}" TARNWELL_CSP)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/shell/embedded_texts.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_texts.h @ONLY)
