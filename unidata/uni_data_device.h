// The generic data device: one fixed binary record per device, completed, published, checked and
// saved at the end of every poll cycle, restorable from the host's cache, and the settings every
// such device reads (mode and threshold-setting table).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "host/smd_vdevice.h"
#include "host/ttime.h"

template <typename Data, typename Proto, int Id>
class UniDataDevice : public Proto {
  static_assert(std::is_trivially_copyable<Data>::value, "the record is copied as raw bytes");
  static_assert(sizeof(Data) >= sizeof(std::uint32_t), "the record opens with the data-id field");

 public:
  UniDataDevice() { std::memset(&data_, 0, sizeof(Data)); }
  ~UniDataDevice() override = default;

  using Proto::LoadFromCache;

  // Takes a cached copy of the record, of exactly the record's size, and completes a cycle on it.
  int LoadFromCache(const unsigned char* data, int size) override {
    if (size != static_cast<int>(sizeof(Data))) return 0;
    std::memcpy(&data_, data, sizeof(Data));
    this->data_ready_ = true;
    RoundDone();
    return 1;
  }

  // Ends a poll cycle: stamp, publish, checks, history. The record is published before any check
  // runs and saved after all of them, unchanged in between.
  void RoundDone() override {
    if (!this->data_ready_) this->data_ready_ = true;
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const ttime_t stamp = get_ttime(this->last_update_);
    std::memcpy(&data_.ttime, &stamp, sizeof(ttime_t));
    this->SMDVDevice::SendSP(Id, record_bytes(), sizeof(Data), false);
    this->Reset();
    this->round_state_ = 1;
    this->need_report_ = false;
    RunCheckThreshold();
    for (const std::string& listed : this->ao_names_) {
      // The device takes its own copy of each AO name before the lookup; this is its required
      // behaviour, not an oversight.
      const std::string name = listed;
      const auto found = this->ao_values_.find(name);
      if (found == this->ao_values_.end()) continue;
      if (this->SMDVDevice::CheckAOReport(name, found->second)) this->need_report_ = true;
      this->SMDVDevice::CheckThreshold(name, "", found->second, 1);
    }
    // The device's diagnostic lines ("rvSize is ...", "InitSetting ...", "here 1", ...) are its
    // required output, which hosts and operators read: keep them exactly as they are.
    std::cout << "rvSize is " << this->pending_rules_.size() << std::endl;
    if (this->SMDVDevice::DoBatchCheckThreshold(this->pending_rules_)) this->need_report_ = true;
    this->SMDVDevice::SaveDeviceHistory(record_bytes(), sizeof(Data));
    this->pending_rules_.clear();
  }

  // Reads the mode and, in mode 3, the threshold-setting table; the host's own settings last.
  int InitSetting(const Json::Value& settings) override {
    write_data_id();
    const Json::Value& app = settings["appSetting"];
    if (!app.isNull() && app.type() == Json::objectValue) {
      const Json::Value& mode = app["b_mode"];
      if (!mode.isNull()) {
        b_mode_ = std::atoi(mode.asString().c_str());
        std::cout << "InitSetting " << this->data_id_ << " b_mode_:" << b_mode_ << std::endl;
      }
    }
    if (b_mode_ == 3) {
      std::cout << "here 1" << std::endl;
      const Json::Value& table = settings["thresholdSetting"];
      if (!table.isNull()) {
        std::cout << "here 2" << std::endl;
        // An array would name its elements by index, which a lookup by name cannot take.
        if (table.type() == Json::objectValue) read_threshold_table(table);
      }
    }
    return Proto::InitSetting(settings);
  }

  // The device's own checks of a completed cycle; a device without any makes none.
  virtual void RunCheckThreshold() {}

 protected:
  void write_data_id() { std::memcpy(&data_, &this->data_id_, sizeof(std::uint32_t)); }

  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }

  Data data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_info_map_;
  std::map<std::string, std::string> signal_name_map_;

 private:
  void read_threshold_table(const Json::Value& table) {
    for (auto member = table.begin(); member != table.end(); ++member) {
      const std::string key = member.key().asString();
      std::cout << "here " << key << std::endl;
      const Json::Value& entry = table[key];
      if (entry.type() != Json::objectValue) continue;
      const Json::Value& signal_name = entry["SignalName"];
      if (!signal_name.isNull()) {
        std::string& stored = signal_name_map_[key];
        stored = signal_name.asString();
      }
      std::string alarm_info;
      append_alarm_part(entry, "NMAlarmID", alarm_info);
      append_alarm_part(entry, "ID", alarm_info);
      append_alarm_part(entry, "SignalNumber", alarm_info);
      std::cout << "mobile:" << key << ":" << alarm_info
                << " level:" << this->threshold_levels_[key]
                << " value:" << this->threshold_values_[key] << std::endl;
      alarm_info_map_[key] = alarm_info;
    }
  }

  void append_alarm_part(const Json::Value& entry, const char* name, std::string& alarm_info) {
    const Json::Value& part = entry[name];
    if (part.isNull()) {
      std::cout << this->data_id_ << " " << name << " is missing" << std::endl;
    } else {
      alarm_info += part.asString();
    }
    alarm_info += ";";
  }
};
