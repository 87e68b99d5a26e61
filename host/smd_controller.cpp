// Neutral defaults of the host controller: nothing is kept, no check asks for a report.
#include "host/smd_controller.h"

SMDController::~SMDController() = default;

int SMDController::publish(SMDVDevice&, int, const unsigned char*, unsigned int, bool) { return 0; }

int SMDController::save_history(SMDVDevice&, const unsigned char*, unsigned int) { return 0; }

int SMDController::check_threshold(SMDVDevice&, const std::string&, const std::string&, float,
                                   int) {
  return 0;
}

bool SMDController::check_ao_report(SMDVDevice&, const std::string&, float) { return false; }

bool SMDController::batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&) {
  return false;
}
