# The web interface: `npm ci` when ui/node_modules is missing or older than the lock file,
# `npm run build` into ui/dist, then every built file Brotli-compressed into a generated source
# of tarnwell_core. npm runs through scripts/with-node, so that the Node.js it and the page's
# tools run on is the one scripts/install-deps chose.
find_program(TARNWELL_NPM npm REQUIRED)
set(TARNWELL_WITH_NODE ${CMAKE_CURRENT_SOURCE_DIR}/scripts/with-node)
set(TARNWELL_UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
file(GLOB_RECURSE TARNWELL_UI_INPUTS CONFIGURE_DEPENDS
  ${TARNWELL_UI_DIR}/src/* ${TARNWELL_UI_DIR}/public/*)
list(APPEND TARNWELL_UI_INPUTS ${TARNWELL_UI_DIR}/index.html ${TARNWELL_UI_DIR}/package.json
  ${TARNWELL_UI_DIR}/package-lock.json ${TARNWELL_UI_DIR}/vite.config.ts
  ${TARNWELL_UI_DIR}/tsconfig.json)

set(TARNWELL_UI_STAMP ${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp)
add_custom_command(
  OUTPUT ${TARNWELL_UI_STAMP}
  COMMAND sh -c "[ -f node_modules/.package-lock.json ] && [ ! package-lock.json -nt node_modules/.package-lock.json ] || '${TARNWELL_WITH_NODE}' '${TARNWELL_NPM}' ci --no-audit --no-fund"
  COMMAND ${TARNWELL_WITH_NODE} ${TARNWELL_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${TARNWELL_UI_STAMP}
  WORKING_DIRECTORY ${TARNWELL_UI_DIR}
  DEPENDS ${TARNWELL_UI_INPUTS}
  COMMENT "Building the web interface"
  VERBATIM)

add_executable(tarnwell_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(tarnwell_embed_assets PRIVATE PkgConfig::DEPS)

set(TARNWELL_ASSETS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${TARNWELL_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND tarnwell_embed_assets ${TARNWELL_ASSETS_SOURCE} ${TARNWELL_UI_DIR}/dist
  DEPENDS ${TARNWELL_UI_STAMP} tarnwell_embed_assets
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(tarnwell_core PRIVATE ${TARNWELL_ASSETS_SOURCE})
