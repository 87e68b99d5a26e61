// The stand-in host's serial device: it tracks whether a poll's transaction is open; the bytes
// on the line are the program's.
#include "host/smd_sp_device.h"

SMDSPDevice::SMDSPDevice() = default;

SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { processing_ = false; }

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& config) {
  controller_ = std::move(controller);
  return InitV(nullptr, data_id, config);
}

int SMDSPDevice::RefreshStatus() {
  processing_ = true;
  request_started_ = std::chrono::steady_clock::now();
  return 0;
}

bool SMDSPDevice::IsProcessing() { return processing_; }

bool SMDSPDevice::IsStalled() {
  if (!processing_) return false;
  return std::chrono::steady_clock::now() - request_started_ >= std::chrono::seconds(kStallSeconds);
}

int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return -1; }

int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return -1; }

int SMDSPDevice::OpenPort() { return -1; }

int SMDSPDevice::ClosePort() { return 0; }
