// A host device: life cycle, settings, children, and the services the host offers a device
// (publishing, history, threshold and AO checks, batch rules), handed to its controller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "host/host_api.h"
#include "host/rule_value.h"
#include "host/smd_controller.h"
#include "host/vdevice_interface.h"

class SMD_HOST_API SMDVDevice : public VDeviceInterface {
 public:
  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_size, void* out, int out_size,
                      int& returned) override;

  // Life cycle and settings.
  virtual void Reset() = 0;
  virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config);
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                   const Json::Value& config) = 0;
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& device_type) const;

  // Child devices: a plain device has none.
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int /*index*/) {
    return std::shared_ptr<SMDVDevice>();
  }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() {
    return std::vector<std::shared_ptr<SMDVDevice>>();
  }

  // Output to the controller and signal access.
  virtual int SendSP(int data_identifier, const unsigned char* data, unsigned int size, bool flag);
  virtual int SendDelayData(int delay_ms);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int index, const std::string& name);

  // Host services, not virtual: each goes to the controller given in Init.
  int CheckThreshold(const std::string& key, const std::string& description, const float& value,
                     int number);
  bool CheckAOReport(const std::string& name, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  int SaveDeviceHistory(const unsigned char* data, unsigned int size);

  std::shared_ptr<SMDController> controller() const { return controller_.lock(); }

  // Round state, written by the device at every completed poll cycle.
  boost::posix_time::ptime last_update_;
  bool data_ready_ = false;
  std::int16_t round_state_ = 0;
  bool need_report_ = false;

  // Host-filled signal and rule tables.
  std::vector<rule_value> pending_rules_;
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;

 protected:
  std::weak_ptr<SMDController> controller_;
  SMDVDevice* parent_ = nullptr;
};
