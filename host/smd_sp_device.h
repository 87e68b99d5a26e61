// A host device on a serial line: the line's settings, the poll's transaction state and the raw
// line operations.
#pragma once

#include <chrono>
#include <memory>

#include <json/value.h>

#include "host/host_api.h"
#include "host/smd_vdevice.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };

// What the stand-in host takes serial_option_ to mean: the character framing of the line.
enum SerialOption { SERIAL_8N1 = 0, SERIAL_8O1 = 1, SERIAL_8E1 = 2, SERIAL_8N2 = 3 };

class SMD_HOST_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  void Reset() override;
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& config) override;

  // Polling and transactions.
  virtual int RefreshStatus();
  virtual int process(unsigned char* frame, unsigned int size) = 0;
  virtual bool IsProcessing();
  virtual bool IsStalled();

  // Raw line operations: the stand-in host carries no raw bytes, so these report failure.
  virtual int SendData(const unsigned char* data, unsigned int size);
  virtual int SendParityData(const unsigned char* data, unsigned int size, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  int baud_rate_ = 9600;
  int serial_option_ = SERIAL_8N1;

  // How long a transaction may stay open before IsStalled says so.
  static constexpr int kStallSeconds = 30;

 protected:
  bool processing_ = false;
  // Monotonic: only the transaction's age is asked for, and a wall-clock step must not stall it.
  std::chrono::steady_clock::time_point request_started_{};
};
