// With --json, what the plug-in prints on standard output becomes device_output events, each in
// its place among the other events, so that the stream is JSON lines only.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

class StdoutBatch;

class DeviceOutput {
 public:
  // Filters what is written to the batch's stream and C stream from then on.
  explicit DeviceOutput(StdoutBatch& batch);
  // Ends a line left open and takes the filter off the batch.
  ~DeviceOutput();
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;

  // Where the JSON events go: into the batch as they are, after what was printed before them.
  std::ostream& events() { return events_; }

  // For as long as it lives, what is printed is the device's (its place in "devices" and its data
  // id); a line it leaves open is ended with it. Output may be null: nothing is marked.
  class Scope {
   public:
    Scope(DeviceOutput* output, int device_index, std::uint32_t data_id);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DeviceOutput* output_;
    int previous_index_ = -1;
    std::uint32_t previous_data_id_ = 0;
  };

 private:
  class Verbatim : public std::streambuf {
   public:
    explicit Verbatim(StdoutBatch& batch) : batch_(batch) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    StdoutBatch& batch_;
  };

  std::string as_event(const std::string& line) const;

  StdoutBatch& batch_;
  Verbatim verbatim_;
  std::ostream events_;
  int device_index_ = -1;  // -1: printed outside any device's call
  std::uint32_t data_id_ = 0;
};
