# Builds the Rust charset shim (encoding_rs behind a C ABI) offline into a
# static library, from Debian's packaged crates.
find_program(CARGO cargo HINTS $ENV{HOME}/.cargo/bin /root/.cargo/bin REQUIRED)

set(CHARSET_DIR ${PROJECT_SOURCE_DIR}/converter/charset-rs)
set(CHARSET_TARGET_DIR ${CMAKE_BINARY_DIR}/charset-rs)
set(CHARSET_LIB ${CHARSET_TARGET_DIR}/release/libcharset_rs.a)

add_custom_command(
  OUTPUT ${CHARSET_LIB}
  COMMAND ${CARGO} build --release --offline --quiet --target-dir ${CHARSET_TARGET_DIR}
  WORKING_DIRECTORY ${CHARSET_DIR}
  DEPENDS ${CHARSET_DIR}/Cargo.toml ${CHARSET_DIR}/src/lib.rs
  COMMENT "Building the charset shim with cargo"
  VERBATIM)
add_custom_target(charset_rs_build DEPENDS ${CHARSET_LIB})

add_library(charset_rs STATIC IMPORTED GLOBAL)
set_target_properties(charset_rs PROPERTIES
  IMPORTED_LOCATION ${CHARSET_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${CHARSET_DIR}/include
  INTERFACE_LINK_LIBRARIES "dl;Threads::Threads")
add_dependencies(charset_rs charset_rs_build)
