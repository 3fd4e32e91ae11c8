# Libraries found once for the whole tree; folders link the imported targets.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.8)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.11 libngtcp2_crypto_gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3.11 REQUIRED)
# Standalone Asio is header-only; it needs no Boost.
add_library(lumivar_asio INTERFACE)
target_compile_definitions(lumivar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(lumivar_asio INTERFACE Threads::Threads)
