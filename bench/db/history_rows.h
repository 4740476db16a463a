// The incidents of the history benchmarks: a database filled in bulk with many users' rows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "service/db.h"

namespace bench_rows {

// Users appear in the three stored forms the match accepts.
inline std::string stored_user(int user) {
  switch (user % 3) {
    case 0: return fmt::format("CORP\\User{:03}", user);
    case 1: return fmt::format("user{:03}@corp.example", user);
    default: return fmt::format("user{:03}", user);
  }
}

// Runs the INSERT `sql` once for each of `rows` rows in one bulk transaction, `bind(statement, i)`
// binding row i, then copies the write-ahead log back into the file; `finish` is run with it.
template <class Bind>
inline void insert_in_bulk(db::Database& database, const char* sql, std::int64_t rows, Bind bind,
                           const char* finish = "PRAGMA wal_checkpoint(TRUNCATE);") {
  auto connection = database.connection();
  if (!connection) throw std::runtime_error(connection.error().chain());
  auto transaction = db::sqlite::Transaction::begin(**connection, true);
  if (!transaction) throw std::runtime_error(transaction.error().chain());
  auto stmt = (*connection)->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().chain());
  for (std::int64_t i = 0; i < rows; ++i) {
    stmt->reset();
    bind(*stmt, i);
    auto done = stmt->execute();
    if (!done) throw std::runtime_error(done.error().chain());
  }
  if (auto status = transaction->commit(); !status) throw std::runtime_error(status.error().chain());
  (void)(*connection)->execute_script(finish);
}

// `rows` incidents spread over `users` users (5 % experience-monitoring ones), with the
// timestamps base_time, base_time + 1, ... in one bulk transaction.
inline void build_database(db::Database& database, std::int64_t rows, int users,
                           std::int64_t base_time) {
  auto bind = [&](db::sqlite::Statement& stmt, std::int64_t i) {
    const bool vantor = i % 20 == 0;  // 5 % experience-monitoring incidents
    stmt.bind(1, fmt::format("inc-{:08}", i))
        .bind(2, stored_user(static_cast<int>((i * 7919) % users)))
        .bind(3, vantor ? 3 : 1 + static_cast<int>(i % 2))
        .bind(4, vantor ? 1000 : 1)
        .bind(5, vantor ? "VANTOR_EVENT_TYPE_HIGH_CPU" : "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE")
        .bind(6, base_time + i)
        .bind(7, R"({"app_name":"Chrome","file_name":"report-2024.pdf","action":"block"})");
  };
  insert_in_bulk(
      database,
      "INSERT INTO events (incident_id, user_id, device_id, product_type, event_type, event_name, "
      "template_id, timestamp, action, confidence, parameters, product_context, exemption_status, "
      "exemption_justification, exemption_expiry_timestamp) "
      "VALUES (?1, ?2, 'device-1', ?3, ?4, ?5, 'tpl-1', ?6, 2, 3, ?7, '{\"policy\":\"p-1\"}', 0, '', NULL)",
      rows, bind, "PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;");
}

}  // namespace bench_rows
