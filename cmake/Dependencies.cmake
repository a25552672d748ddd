# Every outside library is found once, here, and named by its imported target.
if(NIMBAR_STATIC_PROGRAMS)
  # Static archives only, so a static link never meets a shared object.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(SQLite3 REQUIRED)
if(NIMBAR_JOURNALD)
  pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)
endif()
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

# Standalone Asio is header-only.
add_library(nimbar_asio INTERFACE)
# Asio does not detect coroutine support under clang 14 with libstdc++; both compilers have it in C++20.
target_compile_definitions(nimbar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
target_link_libraries(nimbar_asio INTERFACE Threads::Threads)

if(NIMBAR_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
if(NIMBAR_BENCH)
  find_package(benchmark REQUIRED)
endif()
