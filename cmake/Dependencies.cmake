# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Freetype REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(CLI11 REQUIRED IMPORTED_TARGET CLI11)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-ft)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)

add_library(zelvo_deps INTERFACE)
target_include_directories(zelvo_deps INTERFACE ${PROJECT_SOURCE_DIR} ${RAPIDJSON_INCLUDE_DIR})
target_link_libraries(zelvo_deps INTERFACE
  Threads::Threads fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json
  CURL::libcurl ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto Freetype::Freetype PNG::PNG JPEG::JPEG
  PkgConfig::LIBEVENT PkgConfig::UUID PkgConfig::MINIZIP PkgConfig::LIBARCHIVE PkgConfig::LWS PkgConfig::HTTPLIB PkgConfig::MHD PkgConfig::CLI11 PkgConfig::CAIRO
  prometheus-cpp::pull prometheus-cpp::core
  ${CMAKE_DL_LIBS})
target_compile_definitions(zelvo_deps INTERFACE SPDLOG_FMT_EXTERNAL)
