// The tq580 device: register poll, channel count, channel threshold checks and value queries.
#include "tq580/tq580.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

TQ580::TQ580() {
  device_type_ = "tq580";
  baud_rate_ = 4800;
  serial_option_ = 2;
}

TQ580::~TQ580() = default;

int TQ580::InitSetting(const Json::Value& settings) {
  write_data_id();
  // Passing the current number_ as the fallback keeps the channel count unchanged when the
  // settings give none.
  number_ = tq580_number(settings, number_);
  return Base::InitSetting(settings);
}

int TQ580::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  // Set before the read so that process_payload accepts the reply.
  current_request_ = kPollRequest;
  SPModbus::modbus_read_registers(kFirstRegister, kRegisterCount);
  return 1;
}

int TQ580::process_payload(SPModbus::tab_type, unsigned int) {
  if (current_request_ != kPollRequest) return 1;
  // The 98 register bytes must be in the record before RoundDone, which publishes, checks and
  // saves it.
  std::memcpy(reinterpret_cast<unsigned char*>(&data_) + offsetof(TQ580_Data_t, regs), reg_buffer_,
              kRegisterCount * sizeof(std::uint16_t));
  RoundDone();
  return 0;
}

void TQ580::RunCheckThreshold() {
  // The default N of 4 gives 13 channels; N of 16 or more gives all 49, and a negative N gives
  // none.
  const int channels = tq580_channel_count(number_);
  const unsigned char* words = record_bytes() + offsetof(TQ580_Data_t, regs);
  static const std::string description = "温度";
  for (int c = 1; c <= channels; ++c) {
    const std::string key = "value_" + std::to_string(c);
    std::uint16_t word;
    // Channel c sits at byte 2 * (c - 1) of the block, so value_13 starts at byte 24.
    std::memcpy(&word, words + 2 * (c - 1), sizeof word);
    const float value = static_cast<float>(word);
    SMDVDevice::CheckThreshold(key, description, value, c);
  }
}

// Every call throws; the message tells missing data, data over 60 seconds old and a bad index
// apart.
float TQ580::Get_Value(unsigned int, const std::string&) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  const auto age = boost::posix_time::second_clock::local_time() - last_update_;
  if (age.total_seconds() > 60) throw std::out_of_range("数据已超时");
  throw std::out_of_range("错误的索引号");
}
