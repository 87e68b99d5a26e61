// The channels a tq580 unit checks: value_1 ... value_(3N+1), the first register words of its
// record, N from its settings' appSetting.number. The driver checks them and smdhost reads them
// from saved records by this one rule.
#pragma once

#include <algorithm>
#include <cstdlib>

#include <json/value.h>

#include "tq580/tq580_registers.h"

// N when the settings give none.
inline constexpr int kTq580DefaultNumber = 4;

// N from the settings: appSetting.number as a string, through atoi; otherwise when the settings
// give none.
inline int tq580_number(const Json::Value& settings, int otherwise) {
  const Json::Value& app = settings["appSetting"];
  if (!app.isObject()) return otherwise;
  const Json::Value& number = app["number"];
  if (number.isNull()) return otherwise;
  return std::atoi(number.asString().c_str());
}

// 3N+1, computed wide so that no count overflows, and never past the register block.
constexpr int tq580_channel_count(int number) {
  return static_cast<int>(
      std::clamp<long long>(3LL * number + 1, 0, static_cast<long long>(kTq580RegisterCount)));
}
