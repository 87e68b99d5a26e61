// The one JSON reader configuration for documents that come from users: strict, and with a
// nesting limit far below jsoncpp's default of 1000.
#pragma once

#include <json/reader.h>

inline constexpr int kJsonNestingLimit = 64;

inline Json::CharReaderBuilder strict_json_reader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kJsonNestingLimit;
  builder.settings_["allowSpecialFloats"] = false;
  return builder;
}
