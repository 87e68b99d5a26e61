// The host controller a device reports to: where publishing, history and threshold checks go.
// Programs and tests supply their own; every operation has a neutral default.
#pragma once

#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/rule_value.h"

class SMDVDevice;

class SMD_HOST_API SMDController {
 public:
  virtual ~SMDController();

  // A record the device publishes (SendSP).
  virtual int publish(SMDVDevice& device, int data_identifier, const unsigned char* data,
                      unsigned int size, bool flag);
  // A record the device saves to its history (SaveDeviceHistory).
  virtual int save_history(SMDVDevice& device, const unsigned char* data, unsigned int size);
  // One threshold check of a signal (CheckThreshold).
  virtual int check_threshold(SMDVDevice& device, const std::string& key,
                              const std::string& description, float value, int number);
  // One AO-signal report check (CheckAOReport); true asks for a report.
  virtual bool check_ao_report(SMDVDevice& device, const std::string& name, float value);
  // The device's pending batch rules (DoBatchCheckThreshold); true asks for a report.
  virtual bool batch_check_threshold(SMDVDevice& device, const std::vector<rule_value>& rules);
};
