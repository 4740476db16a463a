// Storage steps of the exemption expiry.
#include <fmt/format.h>

#include "service/db.h"

namespace db {

namespace {

// With an expiry of 100, a call with now = 99 changes no row and one with now = 100 does. Setting
// the expiry to NULL also means a repeated call matches nothing.
constexpr std::string_view EXPIRE_IF_DUE_SQL =
    "UPDATE events\n"
    "SET exemption_status = ?1, exemption_justification = ?2, exemption_expiry_timestamp = NULL, "
    "updated_at = CURRENT_TIMESTAMP\n"
    "WHERE incident_id = ?3 AND exemption_status = ?4\n"
    "AND exemption_expiry_timestamp IS NOT NULL AND exemption_expiry_timestamp <= ?5";

constexpr std::string_view EXPIRED_JUSTIFICATION = "Exemption has expired";

}  // namespace

base::Result<ExpiryResult> expire_exemption_if_due(Database& database,
                                                   std::string_view incident_id,
                                                   std::int64_t now) {
  // The inner scope ends the statement and then returns its connection to the pool before
  // get_event uses the database again, so this call does not hold one connection while needing
  // another.
  std::int64_t changed = 0;
  {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(EXPIRE_IF_DUE_SQL));
    stmt.bind(1, static_cast<int>(pellis::EXEMPTION_STATUS_EXPIRED))
        .bind(2, EXPIRED_JUSTIFICATION)
        .bind(3, incident_id)
        .bind(4, static_cast<int>(pellis::EXEMPTION_STATUS_APPROVED))
        .bind(5, now);
    ASSIGN_OR_RETURN(changed, stmt.execute());
  }
  // A count of 0 fits both a missing incident and one not due, so the row is read back to tell
  // them apart.
  ASSIGN_OR_RETURN(std::optional<EventDetails> row, get_event(database, incident_id));
  ExpiryResult result;
  if (!row) {
    result.outcome = ExpiryOutcome::NotFound;
  } else if (changed == 0) {
    result.outcome = ExpiryOutcome::NoLongerDue;
  } else {
    result.outcome = ExpiryOutcome::Expired;
    result.row = std::move(row);
  }
  return result;
}

}  // namespace db
