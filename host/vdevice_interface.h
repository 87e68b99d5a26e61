// The root of every host device: the operations a host asks of any device, first in the table of
// virtual operations, with their inline defaults.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/host_api.h"

class SMD_HOST_API VDeviceInterface {
 public:
  // Value queries: a device without data of its own never yields a value.
  virtual float Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }

  // Restoring a cached record: the string form hands every byte, zero bytes included, on.
  virtual int LoadFromCache(const std::string& data) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int size) = 0;

  // Identity.
  virtual std::uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }

  // Device-specific control and the end of a poll cycle.
  virtual int DeviceIoControl(int code, const void* in, int in_size, void* out, int out_size,
                              int& returned) = 0;
  virtual void RoundDone() = 0;

  virtual bool UseControllerDb() { return use_controller_db_; }

  virtual ~VDeviceInterface() = default;

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
