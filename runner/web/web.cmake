# smdhost's web server as its own library: the status board, the JSON API, the metrics and the
# HTTP server, with the page's files (runner/web/page/) built in.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

# Chart.js as Debian installs it; smdhost serves this file, so the page needs no internet.
set(SMDHOST_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js" CACHE FILEPATH
    "The Chart.js file smdhost serves to its status page")

set(web_files ${CMAKE_CURRENT_SOURCE_DIR}/web/page/index.html ${CMAKE_CURRENT_SOURCE_DIR}/web/page/app.js
    ${CMAKE_CURRENT_SOURCE_DIR}/web/page/style.css ${CMAKE_CURRENT_SOURCE_DIR}/web/page/favicon.ico)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/web/page -P ${CMAKE_CURRENT_SOURCE_DIR}/web/page/embed.cmake
  DEPENDS ${web_files} ${CMAKE_CURRENT_SOURCE_DIR}/web/page/embed.cmake
  COMMENT "Building the status page into smdhost")

add_library(smdhost_web STATIC
  web/basic_auth.cpp web/http_cache.cpp web/http_connections.cpp web/http_exchange.cpp web/http_head.cpp
  web/http_server.cpp web/http_tls.cpp web/json_text.cpp web/metrics.cpp web/rfc3339.cpp
  web/status_board.cpp web/web_api.cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
target_link_libraries(smdhost_web PUBLIC
  smdhost_core PkgConfig::HTTPLIB prometheus-cpp::core OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
target_compile_definitions(smdhost_web PRIVATE SMDHOST_CHARTJS_FILE="${SMDHOST_CHARTJS_FILE}"
  SMDHOST_VERSION="${PROJECT_VERSION}")
tq580_warnings(smdhost_web)
