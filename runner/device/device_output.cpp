// Each line a device prints, as a device_output event naming the device, with the time it was
// printed; bytes that are not UTF-8 are replaced so that the event stays valid JSON.
#include "runner/device/device_output.h"

#include "runner/output/event_time.h"
#include "runner/output/events.h"
#include "runner/output/stdout_batch.h"
#include "runner/output/utf8.h"

DeviceOutput::DeviceOutput(StdoutBatch& batch)
    : batch_(batch), verbatim_(batch), events_(&verbatim_) {
  // The filter holds this object's address. That is why copies are deleted, and why the destructor
  // has to take the filter off before the members go.
  batch_.set_filter([this](const std::string& line) { return as_event(line); });
}

DeviceOutput::~DeviceOutput() {
  // The open line is ended while the filter is still set, so that it too becomes an event; after
  // the next call nothing would convert it.
  batch_.end_line();
  batch_.set_filter(nullptr);
}

std::string DeviceOutput::as_event(const std::string& line) const {
  DeviceOutputEvent e;
  e.time = event_time_now();
  e.device_index = device_index_;
  e.data_id = data_id_;
  std::size_t end = line.size();
  // One line end at most is dropped, so "ok\r\n" gives the text "ok", while a blank line gives an
  // event with empty text.
  if (end > 0 && line[end - 1] == '\n') --end;
  if (end > 0 && line[end - 1] == '\r') --end;
  e.text = with_valid_utf8(line.substr(0, end));
  return format_json(e) + "\n";
}

DeviceOutput::Scope::Scope(DeviceOutput* output, int device_index, std::uint32_t data_id)
    : output_(output) {
  if (output_ == nullptr) return;
  // as_event reads the device fields when a line ends, so an open line is closed before they
  // change; otherwise it would be told as the new device's.
  output_->batch_.end_line();
  previous_index_ = output_->device_index_;
  previous_data_id_ = output_->data_id_;
  output_->device_index_ = device_index;
  output_->data_id_ = data_id;
}

DeviceOutput::Scope::~Scope() {
  if (output_ == nullptr) return;
  output_->batch_.end_line();
  output_->device_index_ = previous_index_;
  output_->data_id_ = previous_data_id_;
}

DeviceOutput::Verbatim::int_type DeviceOutput::Verbatim::overflow(int_type ch) {
  // eof brings no character to write; not_eof turns it into another value, because returning eof
  // would mean failure.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  batch_.write_verbatim(std::string(1, traits_type::to_char_type(ch)));
  return ch;
}

std::streamsize DeviceOutput::Verbatim::xsputn(const char* s, std::streamsize n) {
  batch_.write_verbatim(std::string(s, static_cast<std::size_t>(n)));
  return n;
}

int DeviceOutput::Verbatim::sync() { return batch_.pubsync(); }
