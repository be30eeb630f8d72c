# OpenSSL's libcrypto 3, for the package's signature: SHA-256 on the CPU's
# SHA instructions, BLAKE2b-512 and Ed25519. Debian's libssl-dev serves the
# native and the i386 build alike (multiarch). Debian has no mingw-w64 build
# of it, so the Windows build makes a static libcrypto from Debian's source
# package, which scripts/setup.sh fetches into the build tree beside
# OpenNI's and libdeflate's.
if(WIN32)
  set(OPENSSL_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/openssl-src" CACHE PATH
    "OpenSSL's unpacked source (scripts/setup.sh puts it there)")
  if(NOT EXISTS "${OPENSSL_SOURCE_DIR}/.patched")
    message(FATAL_ERROR "No OpenSSL source in ${OPENSSL_SOURCE_DIR}: run scripts/setup.sh")
  endif()
  set(qu_openssl_build ${PROJECT_BINARY_DIR}/openssl)
  add_custom_command(OUTPUT ${qu_openssl_build}/libcrypto.a
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/openssl_mingw.sh ${OPENSSL_SOURCE_DIR} ${qu_openssl_build}
      ${QU_MINGW_TRIPLET}- 4
    DEPENDS ${OPENSSL_SOURCE_DIR}/.patched ${CMAKE_CURRENT_LIST_DIR}/openssl_mingw.sh
    COMMENT "Building libcrypto for Windows from Debian's openssl source"
    VERBATIM)
  add_custom_target(openssl_crypto_build DEPENDS ${qu_openssl_build}/libcrypto.a)
  # the headers that its configuration generates exist once it is built
  file(MAKE_DIRECTORY ${qu_openssl_build}/include)
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${qu_openssl_build}/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${qu_openssl_build}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
  add_dependencies(OpenSSL::Crypto openssl_crypto_build)
  return()
endif()

# found as libdeflate is, in the library folder of the target's architecture
# (the i386 toolchain file names it); pkg-config would give the build
# machine's
find_path(OPENSSL_CRYPTO_INCLUDE_DIR openssl/evp.h REQUIRED)
find_library(OPENSSL_CRYPTO_LIBRARY crypto REQUIRED)
add_library(OpenSSL::Crypto UNKNOWN IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${OPENSSL_CRYPTO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_CRYPTO_INCLUDE_DIR}")
