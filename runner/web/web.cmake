# smdhost's web server as its own library: the status board, the JSON API, the metrics, the
# history reader and the HTTP server, with the page's files (runner/web/) built in.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)

# Chart.js as Debian installs it; smdhost serves this file, so the page needs no internet.
set(SMDHOST_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js" CACHE FILEPATH
    "The Chart.js file smdhost serves to its status page")

set(web_files ${CMAKE_CURRENT_SOURCE_DIR}/web/index.html ${CMAKE_CURRENT_SOURCE_DIR}/web/app.js
    ${CMAKE_CURRENT_SOURCE_DIR}/web/style.css)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/web -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  DEPENDS ${web_files} ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  COMMENT "Building the status page into smdhost")

add_library(smdhost_web STATIC
  basic_auth.cpp history_query.cpp http_connections.cpp http_exchange.cpp http_head.cpp
  http_server.cpp http_tls.cpp json_text.cpp metrics.cpp rfc3339.cpp
  status_board.cpp web_api.cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
target_link_libraries(smdhost_web PUBLIC
  smdhost_core PkgConfig::HTTPLIB prometheus-cpp::core OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(smdhost_web PRIVATE SMDHOST_CHARTJS_FILE="${SMDHOST_CHARTJS_FILE}")
tq580_warnings(smdhost_web)
