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
# GCC's null-dereference analysis misreads Asio's type-erased executors (the
# executor comparison in any_executor and the scheduler behind it) wherever
# code runs them. Targets whose own sources drive Asio link this PRIVATE and
# go without that one warning; it does not travel up the link graph.
add_library(lumivar_asio_runner INTERFACE)
target_compile_options(lumivar_asio_runner INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>)

# The desktop client's libraries, each linked PRIVATE by the one folder that wraps it.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec>=61 libavutil libswscale libavdevice)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3>=1.4)
pkg_check_modules(SDL3 REQUIRED IMPORTED_TARGET sdl3)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk4>=4.16 libadwaita-1>=1.6)
# Avahi's embeddable mDNS responder, run inside the process by discovery.
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core>=0.8)
