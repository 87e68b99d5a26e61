// The floor smdhost is measured against: a bare libmodbus loop reading a tq580's 49 registers
// from 0x4010 over and over, with the line's framing and timeouts and, unless told not to, the
// same 3.5-character silence before each request that smdhost's line keeps.
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kFirstRegister = 0x4010;
constexpr int kRegisterCount = 49;
constexpr int kTimeoutMs = 500;

const char kUsage[] =
    "usage: tq580_plain_loop PORT BAUD PARITY STOP_BITS SLAVE COUNT [--no-silence]\n"
    "  reads 49 holding registers from 0x4010 COUNT times; PARITY is N, E or O\n";

// Exits with 2, so a bad command line can be told from a failed open or failed polls, which end
// with 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "tq580_plain_loop: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// The whole text has to be the number: an empty string, trailing characters or a value outside low
// to high ends the program through usage_error, so callers use the result unchecked. errno is
// cleared first because strtol sets it on overflow but does not reset it on success.
long parse_number(const char* what, const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < low || value > high) {
    usage_error(std::string(what) + ": expected a whole number " + std::to_string(low) + "-" +
                std::to_string(high) + ", got \"" + text + "\"");
  }
  return value;
}

// 3.5 characters, and a fixed 1.75 ms above 19200 baud: the rule smdhost's line follows.
std::chrono::microseconds silence(int baud, int bits_per_char) {
  if (baud > 19200) return std::chrono::microseconds(1750);
  // 3.5 characters are 7/2 of a character's bits, so both sides are doubled to stay in whole
  // numbers, and the division rounds up so the silence is not cut short. At 4800 baud and 11 bits:
  // 77,000,000 / 9600 = 8020.8, giving 8021 us.
  const long long bits_x2 = 7LL * bits_per_char;
  return std::chrono::microseconds((bits_x2 * 1000000LL + 2LL * baud - 1) / (2LL * baud));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) usage_error("expected 6 or 7 arguments");
  const char* port = argv[1];
  const int baud = static_cast<int>(parse_number("BAUD", argv[2], 1, 4000000));
  const std::string parity_text = argv[3];
  if (parity_text != "N" && parity_text != "E" && parity_text != "O") {
    usage_error("PARITY: expected N, E or O, got \"" + parity_text + "\"");
  }
  const char parity = parity_text[0];
  const int stop_bits = static_cast<int>(parse_number("STOP_BITS", argv[4], 1, 2));
  const int slave = static_cast<int>(parse_number("SLAVE", argv[5], 1, 247));
  const long count = parse_number("COUNT", argv[6], 1, 100000000);
  bool keep_silence = true;
  if (argc == 8) {
    if (std::strcmp(argv[7], "--no-silence") != 0) {
      usage_error(std::string("unknown argument \"") + argv[7] + "\"");
    }
    keep_silence = false;
  }
  // Start bit, 8 data bits, optional parity bit and stop bits: 8E1 makes 11, 8N1 makes 10.
  const int bits_per_char = 1 + 8 + (parity == 'N' ? 0 : 1) + stop_bits;
  const auto quiet_time = silence(baud, bits_per_char);

  modbus_t* ctx = modbus_new_rtu(port, baud, parity, 8, stop_bits);
  if (ctx == nullptr) {
    std::fprintf(stderr, "tq580_plain_loop: %s: %s\n", port, modbus_strerror(errno));
    return 1;
  }
  // The timeouts smdhost's line sets for a 500 ms line.
  modbus_set_response_timeout(ctx, 0, kTimeoutMs * 1000U);
  modbus_set_byte_timeout(ctx, 0, std::min(kTimeoutMs / 2, 100) * 1000U);
  if (modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "tq580_plain_loop: %s: %s\n", port, modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }
  std::uint16_t words[kRegisterCount];
  long failed = 0;
  // Counting from here makes the first request wait out the silence too.
  auto quiet_since = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    // Waits until a point in time, so whatever ran since the last read ended counts towards the
    // silence.
    if (keep_silence) std::this_thread::sleep_until(quiet_since + quiet_time);
    const int rc = modbus_read_registers(ctx, kFirstRegister, kRegisterCount, words);
    // Taken before the error handling, and after failed reads as well.
    quiet_since = std::chrono::steady_clock::now();
    if (rc != kRegisterCount) {
      // Only the first failure is printed, before modbus_flush can change errno; later ones are
      // just counted.
      if (failed++ == 0) {
        std::fprintf(stderr, "tq580_plain_loop: poll %ld: %s\n", i + 1, modbus_strerror(errno));
      }
      // Drops leftover bytes so that they are not read as the start of the next reply.
      modbus_flush(ctx);
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  // A failed poll does not stop the loop, but a single one makes the exit status 1.
  if (failed != 0) {
    std::fprintf(stderr, "tq580_plain_loop: %ld of %ld polls failed\n", failed, count);
    return 1;
  }
  return 0;
}
