// What waits for the broker: the messages stored for it until it acknowledges them, in the history
// database (kept across restarts, with a cursor that moves only on an acknowledgement) or, without
// history, in a bounded queue in memory that drops its oldest messages when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runner/mqtt/mqtt_message.h"

class History;

// What a full queue dropped since the last look: how many, and which records and alarms by seq
// ("records seq 3-9, alarms seq 2-2"), empty when it dropped none of those.
struct MqttDrops {
  long long count = 0;
  std::string which;
};

// What a stop let go of: never sent (or only in part), and sent with QoS 1 but not acknowledged,
// which the broker may have.
struct MqttStopDrops {
  MqttDrops unsent;
  MqttDrops unacknowledged;
};

class MqttOutbox {
 public:
  virtual ~MqttOutbox() = default;

  // A message to send. The queue in memory stores it (called by the events' sink, with the
  // device lock held); the history's outbox is given what the history's writer has just stored,
  // with its id, to hand out without reading it back.
  virtual void append(MqttMessage message) = 0;

  // Called by the publisher's thread alone. The stored messages not handed out since the last
  // rewind, oldest first, at most limit; throws HistoryError when the history cannot be read.
  virtual std::vector<MqttMessage> next(std::size_t limit) = 0;
  // The broker has every message up to id: they are let go, and a restart resumes after id.
  // Without wait it may decline while the history saves (false), so that the publisher sends on
  // and tells it again soon.
  virtual bool acknowledge(std::int64_t id, bool wait) = 0;
  // A new connection: everything not acknowledged is handed out again.
  virtual void rewind() = 0;
  // The drops since the last call; none for the history, which keeps everything.
  virtual MqttDrops take_drops() { return {}; }
  // At a stop: what memory holds is lost; the history keeps its own.
  virtual MqttStopDrops drop_waiting() { return {}; }
};

// The outbox in the history database at path: its tables (made when missing), read and
// acknowledged on a connection of its own, and carried into a file that replaces the history's,
// whose saves store the messages from now on (History::keep_outbox). What was just stored is also
// kept in memory for a while, so that the publisher keeping up never reads it back. Throws
// HistoryError naming the file.
std::unique_ptr<MqttOutbox> open_history_outbox(History& history, const std::string& path);

// At most limit messages in memory; a message stored into a full queue drops the oldest one that
// was never handed out, or the oldest of all when every one was.
std::unique_ptr<MqttOutbox> make_memory_outbox(std::size_t limit);
