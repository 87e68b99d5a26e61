// The status page's own files (runner/web/page/), built into smdhost so that the program serves the
// page of its own version from wherever it runs, the build folder included.
#pragma once

#include <cstddef>
#include <string_view>

struct WebAsset {
  const char* path;  // as requested: "/", "/app.js", ...
  const char* content_type;
  std::string_view content;
};

// The asset served at path, or null.
const WebAsset* find_web_asset(std::string_view path);
