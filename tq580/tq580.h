// The tq580 temperature unit: 3N+1 channels in 49 holding registers from 0x4010, polled at
// 4800 baud, each channel checked against the host's thresholds at every completed cycle.
#pragma once

#include <string>

#include <json/value.h>

#include "host/sp_modbus.h"
#include "tq580/tq580_channels.h"
#include "tq580/tq580_data.h"
#include "unidata/uni_data_device.h"

inline constexpr int kTq580DataIdentifier = 5185;

class TQ580 : public UniDataDevice<TQ580_Data_t, SPModbus, kTq580DataIdentifier> {
 public:
  using Base = UniDataDevice<TQ580_Data_t, SPModbus, kTq580DataIdentifier>;

  static constexpr int kFirstRegister = kTq580FirstRegister;
  static constexpr int kRegisterCount = kTq580RegisterCount;
  static constexpr int kPollRequest = 1;

  TQ580();
  ~TQ580() override;

  float Get_Value(unsigned int index, const std::string& name) const override;
  int InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process_payload(SPModbus::tab_type table, unsigned int count) override;
  void RunCheckThreshold() override;

 protected:
  int number_ = kTq580DefaultNumber;
};
