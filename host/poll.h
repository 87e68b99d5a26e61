// One poll of a Modbus device, split where the line's I/O happens so that a program can hold
// its device lock around the device calls and not around the wire.
#pragma once

#include <cstdint>
#include <optional>

#include "host/host_api.h"
#include "host/modbus_line.h"
#include "host/sp_modbus.h"

// RefreshStatus, then the read it asked for (none when it asked for nothing).
SMD_HOST_API std::optional<ModbusRequest> begin_poll(SPModbus& device);

// Hands the outcome of the read to the device: the words and process_payload, or on_error.
SMD_HOST_API int finish_poll(SPModbus& device, const LineResult& result,
                             const std::uint16_t* words, int count);

// begin_poll, the read on line, finish_poll. The result says whether the read succeeded.
SMD_HOST_API LineResult poll_once(SPModbus& device, ModbusLine& line, int slave);
