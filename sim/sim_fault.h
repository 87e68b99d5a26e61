// The faults a simulated unit can be switched into, and the one table of their names that the
// simulator, its program and smdhost's configuration all read.
#pragma once

#include <array>
#include <string>
#include <utility>

enum class SimFault {
  none,         // a correct reply
  silent,       // no reply at all
  bad_crc,      // a reply whose CRC is wrong
  exception,    // a Modbus exception reply (illegal data address)
  short_frame,  // a reply cut short
  slow_reply,   // a correct reply, sent after SimOptions::slow_reply_delay
  port_gone,    // the pty disappears (the link is removed) until the fault is switched off; on
                // TCP the port is closed (connections refused) and every connection with it
  // faults of a network peer; on a pty, disconnect is silent and wrong_transaction is none
  disconnect,         // the connection is closed on the request, unanswered
  wrong_transaction,  // Modbus TCP: a reply with another transaction id than the request's
  duplicate,          // the reply twice, in one write
  split,              // the reply a byte at a time, a millisecond apart
};

inline constexpr std::array<std::pair<SimFault, const char*>, 11> kSimFaultNames{{
    {SimFault::none, "none"},
    {SimFault::silent, "silent"},
    {SimFault::bad_crc, "bad_crc"},
    {SimFault::exception, "exception"},
    {SimFault::short_frame, "short_frame"},
    {SimFault::slow_reply, "slow_reply"},
    {SimFault::port_gone, "port_gone"},
    {SimFault::disconnect, "disconnect"},
    {SimFault::wrong_transaction, "wrong_transaction"},
    {SimFault::duplicate, "duplicate"},
    {SimFault::split, "split"},
}};

// The fault's name as written in the table ("bad_crc"), and back; a name given on a command line
// may also use dashes ("bad-crc").
const char* sim_fault_name(SimFault fault);
bool parse_sim_fault(const std::string& name, SimFault& fault);
