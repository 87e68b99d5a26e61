// The stand-in host's device services: each one is handed to the device's controller.
#include "host/smd_vdevice.h"

SMDVDevice::SMDVDevice() = default;

SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  // Set even though the call fails, so the caller never reads a stale output size.
  returned = 0;
  return -1;  // no control codes in the stand-in host
}

int SMDVDevice::InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value&) {
  // A plain pointer that is not owned; SMDSPDevice::Init passes null here.
  parent_ = parent;
  data_id_ = data_id;
  return 0;
}

int SMDVDevice::InitSetting(const Json::Value&) { return 0; }

bool SMDVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == device_type_;
}

int SMDVDevice::SendSP(int data_identifier, const unsigned char* data, unsigned int size,
                       bool flag) {
  // The device holds its controller weakly, so lock() keeps it alive just for this call. Once the
  // controller is gone, or before Init has set one, the record goes nowhere and the result is -1.
  if (auto c = controller_.lock()) return c->publish(*this, data_identifier, data, size, flag);
  return -1;
}

int SMDVDevice::SendDelayData(int) { return -1; }

int SMDVDevice::SendDoData(int, char) { return -1; }

int SMDVDevice::ReadDi(int) { return -1; }

float SMDVDevice::ReadAi(int) { return 0.0f; }

float SMDVDevice::Get_SP_Value(unsigned int index, const std::string& name) {
  return Get_Value(index, name);
}

int SMDVDevice::CheckThreshold(const std::string& key, const std::string& description,
                               const float& value, int number) {
  if (auto c = controller_.lock()) return c->check_threshold(*this, key, description, value, number);
  // Without a controller a check gives 0, the same as SMDController's default, whereas SendSP and
  // SaveDeviceHistory return -1.
  return 0;
}

bool SMDVDevice::CheckAOReport(const std::string& name, float value) {
  if (auto c = controller_.lock()) return c->check_ao_report(*this, name, value);
  return false;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  // The rules are only passed on; emptying the device's pending list is left to the caller.
  if (auto c = controller_.lock()) return c->batch_check_threshold(*this, rules);
  return false;
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int size) {
  if (auto c = controller_.lock()) return c->save_history(*this, data, size);
  return -1;
}
