# The front end is built with Vite and embedded into the program, compressed with Brotli and
# with gzip at build time so that the shell never compresses while a request waits.
# The table is regenerated whenever a file under web/ (outside node_modules and dist) changes.
set(ORRERIUM_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(ORRERIUM_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(ORRERIUM_EMBEDDED_ASSETS_CPP ${ORRERIUM_GENERATED_DIR}/embedded_assets.cpp)
# Each build folder has its own copy of the built front end, so two builds never race.
set(ORRERIUM_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI ZLIB::ZLIB)
target_compile_features(embed_assets PRIVATE cxx_std_23)

file(GLOB_RECURSE ORRERIUM_WEB_INPUTS CONFIGURE_DEPENDS
  ${ORRERIUM_WEB_DIR}/src/*
  ${ORRERIUM_WEB_DIR}/public/*)
list(APPEND ORRERIUM_WEB_INPUTS
  ${ORRERIUM_WEB_DIR}/index.html
  ${ORRERIUM_WEB_DIR}/package.json
  ${ORRERIUM_WEB_DIR}/vite.config.ts)
list(FILTER ORRERIUM_WEB_INPUTS EXCLUDE REGEX "\\.test\\.ts$")

find_program(NPM_FOR_BUILD npm REQUIRED)
add_custom_command(
  OUTPUT ${ORRERIUM_EMBEDDED_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E env ORRERIUM_CHECKIN_ORIGIN=${ORRERIUM_CHECKIN_ORIGIN} ORRERIUM_SUPPORT_EMAIL=${ORRERIUM_SUPPORT_EMAIL}
          ${NPM_FOR_BUILD} --prefix ${ORRERIUM_WEB_DIR} run --silent build -- --outDir ${ORRERIUM_WEB_DIST} --emptyOutDir --logLevel warn
  COMMAND $<TARGET_FILE:embed_assets> ${ORRERIUM_WEB_DIST} ${ORRERIUM_EMBEDDED_ASSETS_CPP}
  DEPENDS embed_assets ${ORRERIUM_WEB_INPUTS}
  WORKING_DIRECTORY ${ORRERIUM_WEB_DIR}
  COMMENT "Building and embedding the front end"
  VERBATIM)
