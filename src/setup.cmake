# Setup downloads. The model server's executable is code that the program runs
# later, so its download must match a digest pinned at build time before it
# may replace the file in place. Empty means no digest is known: every sidecar
# download is then refused rather than run unchecked.
set(ZELKA_SIDECAR_SHA256 "" CACHE STRING "SHA-256 (64 hex digits) that a downloaded model server executable must match")
if(NOT ZELKA_SIDECAR_SHA256 STREQUAL "" AND NOT ZELKA_SIDECAR_SHA256 MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "ZELKA_SIDECAR_SHA256 must be 64 hexadecimal digits, got \"${ZELKA_SIDECAR_SHA256}\"")
endif()
string(LENGTH "${ZELKA_SIDECAR_SHA256}" zelka_sidecar_sha256_length)
if(NOT zelka_sidecar_sha256_length EQUAL 0 AND NOT zelka_sidecar_sha256_length EQUAL 64)
  message(FATAL_ERROR "ZELKA_SIDECAR_SHA256 must be 64 hexadecimal digits, got ${zelka_sidecar_sha256_length}")
endif()
string(TOLOWER "${ZELKA_SIDECAR_SHA256}" zelka_sidecar_sha256_lower)

# Only the download code sees the pin, so changing it rebuilds one file.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/setup/downloads.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS ZELKA_SIDECAR_SHA256="${zelka_sidecar_sha256_lower}")

find_package(OpenSSL REQUIRED)
target_link_libraries(zelka_core PRIVATE OpenSSL::Crypto)
