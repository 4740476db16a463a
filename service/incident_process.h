// What the service does with one incident from an event plug-in: store it (recognising a repeated
// delivery) and, for a new incident, send the matching desktop connection its pop-up notice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pellis/incident.pb.h"
#include "pellis/template.pb.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "ui.pb.h"

namespace incident {

// Stores the incident and sends its notice: to every desktop connection for an
// experience-monitoring incident, to the connection of the incident's user otherwise. Errors: an
// incident without a known event type, or a storage failure (a notice that cannot be built is
// only logged).
boost::asio::awaitable<base::Status> process_incident(notification_app::NotificationAppRef app,
                                                      pellis::Incident incident);

// The notice of an incident from its template, the text for `locale` and the brand profile. The
// caller holds the database lock for the whole call.
base::Result<ui::AlertDisplayInfo> create_alert_display_info(db::Database& database,
                                                             const pellis::Incident& incident,
                                                             pellis::Locale locale);

}  // namespace incident
