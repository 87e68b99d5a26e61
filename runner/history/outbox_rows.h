// One row of the outbox table as it is stored: by the history with a batch, and by the outbox
// when it carries what the broker does not have into a file that replaces the history.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

inline constexpr const char kInsertOutboxRow[] =
    "INSERT INTO mqtt_outbox(id, topic, payload, qos, retain) VALUES(?1, ?2, ?3, ?4, ?5)";

// Binds the row's values to a statement prepared from kInsertOutboxRow; the strings must outlive
// its step.
inline void bind_outbox_row(sqlite3_stmt* s, std::int64_t id, const std::string& topic,
                            const std::string& payload, int qos, bool retain) {
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_text64(s, 2, topic.data(), topic.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_blob64(s, 3, payload.data(), payload.size(), SQLITE_STATIC);
  sqlite3_bind_int(s, 4, qos);
  sqlite3_bind_int(s, 5, retain ? 1 : 0);
}
