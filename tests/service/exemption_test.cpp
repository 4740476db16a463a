// Exemption decisions, the expiry monitor and the status checker on a real database file, real
// session queues and a fake portal over verified TLS.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "pellis/exemption.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "service/exemption.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/service/service_fixture.h"
#include "ui.pb.h"

namespace {

using namespace service_test;
using fixtures::FakePortal;
using fixtures::ScriptedReply;
using pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO;
using pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE;

// The largest value an expiry can hold. It lies far beyond any printable date, so the tests use it
// to show that an expiry is stored unchanged, logged as a bare number and never overflows a timer.
constexpr std::int64_t MAX_SECONDS = std::numeric_limits<std::int64_t>::max();
const std::string ASSETS = "/Library/Application Support/Corvantis/Quenlow/Assets/";

TEST(FormatUtc, Table) {
  // Seconds before 1970 must round down to the earlier day: -86401 is one day and one second
  // before the epoch, so it gives 23:59:59 on 30 December, not a time on the 31st. The last second
  // of year 9999 still prints as a date, while the far larger values, and the lowest negative one,
  // fall back to "timestamp N".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1767225600, "2026-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-86401, "1969-12-30 23:59:59 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {MAX_SECONDS, "timestamp 9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "timestamp -9223372036854775808"},
      {1'000'000'000'000'000, "timestamp 1000000000000000"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(exemption::format_utc(seconds), text) << seconds;
}

TEST(ProductContext, OnlyAnObjectOfTexts) {
  using Map = std::map<std::string, std::string>;
  // Parsing is all or nothing. One value that is not text, as in {"a":"x","n":1}, empties the
  // whole map instead of keeping "a", and so does text after the closing brace. Blanks around the
  // object are accepted.
  const std::pair<const char*, Map> cases[] = {
      {R"({"policy":"p-1","rule":"r"})", {{"policy", "p-1"}, {"rule", "r"}}},
      {"{}", {}},
      {"not json", {}},
      {R"({"a":"x","n":1})", {}},
      {R"({"a":"x"} trailing)", {}},
      {R"(["a"])", {}},
      {R"( {"a":"x"}  )", {{"a", "x"}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(exemption::parse_product_context(text), expected) << text;
  }
}

// The status is a plain int so that tests can also send numbers outside the enum, such as 9 or -1.
// A reason or expiry that is not given stays unset in the message, which is not the same as an
// empty text or second 0.
pellis::ExemptionStatusUpdate update_of(const std::string& id, int status,
                                        std::optional<std::string> reason = std::nullopt,
                                        std::optional<std::int64_t> expiry = std::nullopt) {
  pellis::ExemptionStatusUpdate u;
  u.set_incident_id(id);
  u.set_exemption_status(static_cast<pellis::ExemptionStatus>(status));
  u.set_user_id("someone-else");  // never the one who is told
  if (reason) u.set_reason(*reason);
  if (expiry) u.mutable_exemption_expiry_timestamp()->set_seconds(*expiry);
  return u;
}

// The checks here are EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value. After a failed parse the caller goes on with whatever the message holds, and the failure
// is still recorded.
ui::AlertDisplayInfo alert_of(const ipc_client::IpcMessage& m) {
  EXPECT_EQ(m.message_type, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO);
  ui::AlertDisplayInfo a;
  EXPECT_TRUE(a.ParseFromString(m.payload));
  return a;
}

ui::GetEventsResponse events_of(const ipc_client::IpcMessage& m) {
  EXPECT_EQ(m.message_type, IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE);
  ui::GetEventsResponse r;
  EXPECT_TRUE(r.ParseFromString(m.payload));
  return r;
}

class ExemptionUpdate : public ServiceFixture {
 protected:
  // Runs one update to its end before returning, so the row can be read back straight away. It
  // calls the inner function directly and thereby skips the range check and the monitor restart of
  // process_exemption_status_update.
  base::Status apply(pellis::ExemptionStatusUpdate u) {
    return rt_.run(exemption::apply_exemption_status_update(app_, std::move(u)));
  }
};

TEST_F(ExemptionUpdate, DecisionsAreStoredAndTold) {
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::optional<std::int64_t> expiry;
    pellis::ExemptionStatus stored;
    const char* title;  // nullptr: no notice
    std::string body;
    const char* icon;
  };
  // An approval shows a fixed message key even when a reason such as "auto" came with it, whereas
  // a denial shows the reason itself, markup included and unaltered, or an empty body when there
  // is none. Status 4 is stored like the others but yields no notice.
  const Case cases[] = {
      {2, std::nullopt, 1767225600, pellis::EXEMPTION_STATUS_APPROVED,
       "i18n::ui.exemption_approved_title", "i18n::ui.exemption_approved_message", "approved.png"},
      {5, "auto", std::nullopt, pellis::EXEMPTION_STATUS_AUTO_GRANTED,
       "i18n::ui.exemption_approved_title", "i18n::ui.exemption_approved_message", "approved.png"},
      {3, "Not allowed <b>here</b>", std::nullopt, pellis::EXEMPTION_STATUS_DENIED,
       "i18n::ui.exemption_denied_title", "Not allowed <b>here</b>", "denied.png"},
      {3, std::nullopt, std::nullopt, pellis::EXEMPTION_STATUS_DENIED,
       "i18n::ui.exemption_denied_title", "", "denied.png"},
      {4, "gone", 5, pellis::EXEMPTION_STATUS_EXPIRED, nullptr, "", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case keeps the rows and log lines apart; inc-0 is the approval with an
    // expiry that the log check after the loop looks for.
    const std::string id = "inc-" + std::to_string(n++);
    store_incident(id, pellis::EXEMPTION_STATUS_PENDING);
    ASSERT_TRUE(apply(update_of(id, c.status, c.reason, c.expiry))) << id;
    auto row = stored(id);
    EXPECT_EQ(row.exemption_status, c.stored) << id;
    // A missing reason is stored as empty text: it replaces the "why" that store_incident put into
    // the row instead of leaving it there.
    EXPECT_EQ(row.exemption_justification, c.reason.value_or("")) << id;
    EXPECT_EQ(row.exemption_expiry_timestamp, c.expiry) << id;
    // An expected frame may take up to ten seconds on a slow machine. That nothing comes can only
    // be shown by waiting, so that case gets a short 100 ms.
    auto frame = take(*alice_, c.title ? 10s : 100ms);
    if (!c.title) {
      EXPECT_FALSE(frame) << id << ": an expiry sends no notice";
      continue;
    }
    ASSERT_TRUE(frame) << id;
    auto a = alert_of(*frame);
    EXPECT_EQ(a.incident_id(), id);
    EXPECT_TRUE(a.exemption_update_notification());
    EXPECT_EQ(a.timestamp(), 1700000000) << "the incident's time, not the decision's";
    EXPECT_EQ(a.message_title(), c.title);
    EXPECT_EQ(a.message_body(), c.body);
    EXPECT_EQ(a.icon_path(), ASSETS + c.icon);
    EXPECT_EQ(a.help_url(), "");
    EXPECT_FALSE(a.exemption_allowed());
    EXPECT_FALSE(a.feedback_allowed());
    EXPECT_EQ(a.feedback_max_length(), 0);
    EXPECT_TRUE(a.auto_dismiss_enabled());
    EXPECT_EQ(a.auto_dismiss_seconds(), 30);
    EXPECT_EQ(a.event_name(), "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE");
  }
  EXPECT_TRUE(log_.contains("Exemption for inc-0 is valid until 2026-01-01 00:00:00 UTC "
                            "(timestamp: 1767225600)"));
}

// A decision's notice carries the brand of the incident's template (company, colour, logo, an
// empty logo staying empty, the default brand when the template names none stored) and the
// incident's product type.
TEST_F(ExemptionUpdate, DecisionNoticeCarriesTheTemplatesBrand) {
  // The three templates cover the three outcomes: tpl-acme has a full brand, tpl-plain has a brand
  // with an empty logo, and tpl-lost names bp-gone, which is not among the inserted profiles and
  // so leads to the default brand.
  exec(
      "INSERT INTO brand_profiles VALUES ('bp-acme', 'Acme', 'Acme Corp', 'acme.png', '#112233', "
      "1);"
      "INSERT INTO brand_profiles VALUES ('bp-plain', 'Plain', 'Plain Ltd', '', '#445566', 1);"
      "INSERT INTO event_templates VALUES ('tpl-acme', 'bp-acme', 1, "
      "'DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE', 1, X'', 1);"
      "INSERT INTO event_templates VALUES ('tpl-plain', 'bp-plain', 2, "
      "'DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE', 1, X'', 1);"
      "INSERT INTO event_templates VALUES ('tpl-lost', 'bp-gone', 1, "
      "'DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE', 1, X'', 1);");
  struct Case {
    const char* template_id;
    int product_type;
    const char* company;
    const char* colour;
    // The full path expected in the notice. An empty logo must stay empty; joining it to the
    // assets folder would give a path to a directory.
    std::string logo;
  };
  const Case cases[] = {
      {"tpl-acme", 1, "Acme Corp", "#112233", ASSETS + "acme.png"},
      {"tpl-plain", 2, "Plain Ltd", "#445566", ""},
      {"tpl-lost", 1, "Corvantis", "#2B3F4F", ASSETS + "corvantis_logo.svg"},
  };
  for (const Case& c : cases) {
    const std::string id = std::string("brand-") + c.template_id;
    with_db([&](db::Database& d) {
      // The event is built by hand because its product type and template differ per case. Its user
      // is alice@corp, while other tests store plain alice, and the notice must reach the same
      // queue for both.
      auto e = storage_test::make_event(id, "alice@corp", c.product_type, 1700000000);
      e.template_id = c.template_id;
      ASSERT_TRUE(db::store_event_details(d, e));
    });
    ASSERT_TRUE(apply(update_of(id, pellis::EXEMPTION_STATUS_APPROVED)));
    auto frame = take(*alice_);
    ASSERT_TRUE(frame) << id;
    auto a = alert_of(*frame);
    EXPECT_EQ(a.incident_id(), id);
    EXPECT_EQ(a.product_type(), c.product_type) << id;
    EXPECT_EQ(a.company_name(), c.company) << id;
    EXPECT_EQ(a.theme_color(), c.colour) << id;
    EXPECT_EQ(a.logo_path(), c.logo) << id;
  }
}

TEST_F(ExemptionUpdate, PendingUnspecifiedAndOutOfRangeChangeNothing) {
  store_incident("inc", pellis::EXEMPTION_STATUS_PENDING);
  // 0 and 1 are unspecified and pending, 9 and -1 are no known status. On this path all four count
  // as success and leave the row alone, so neither the reason "r" nor the expiry 99 may reach it.
  // The plugin path, by contrast, answers -1 with an error.
  for (int status : {0, 1, 9, -1}) {
    ASSERT_TRUE(apply(update_of("inc", status, "r", 99)));
    EXPECT_EQ(stored("inc").exemption_status, pellis::EXEMPTION_STATUS_PENDING) << status;
    EXPECT_EQ(stored("inc").exemption_justification, "why") << status;
  }
  // Nothing is even looked up: an unknown incident passes quietly.
  ASSERT_TRUE(apply(update_of("nowhere", 1)));
  EXPECT_TRUE(log_.contains("Incident inc still pending or unspecified (status: Unspecified)"));
  EXPECT_FALSE(take(*alice_, 100ms));
}

TEST_F(ExemptionUpdate, FailuresAndEdges) {
  // Unknown incident.
  auto missing = apply(update_of("nowhere", 2));
  // The same unknown incident that passes quietly with a pending status is an error once the
  // update carries a real decision, because the row is then needed.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No event found with incident_id: nowhere");

  // The largest expiry is stored unchanged and logged without a date.
  store_incident("far", pellis::EXEMPTION_STATUS_PENDING);
  ASSERT_TRUE(apply(update_of("far", 2, std::nullopt, MAX_SECONDS)));
  EXPECT_EQ(stored("far").exemption_expiry_timestamp, MAX_SECONDS);
  EXPECT_TRUE(log_.contains("Exemption for far is valid until timestamp 9223372036854775807 "
                            "(timestamp: 9223372036854775807)"));
  // Takes the approval notice for "far" off the queue. Left there, it would be found by the later
  // checks that expect no frame.
  ASSERT_TRUE(take(*alice_));

  // No template for the stored event name: the status stays, no notice, success.
  store_incident("orphan", pellis::EXEMPTION_STATUS_PENDING);
  // Neither the event name nor the template id now matches a stored template, so the alert cannot
  // be built. The decision has to survive that: the row ends up approved and the call still
  // succeeds.
  exec("UPDATE events SET event_name = 'NO_SUCH_EVENT', template_id = 'none' "
       "WHERE incident_id = 'orphan'");
  ASSERT_TRUE(apply(update_of("orphan", 2)));
  EXPECT_EQ(stored("orphan").exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_TRUE(log_.contains("Failed to create alert for incident orphan, skipping UI notification"));
  EXPECT_FALSE(take(*alice_, 100ms));

  // Another user's incident goes to nobody here.
  store_incident("bobs", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "bob");
  ASSERT_TRUE(apply(update_of("bobs", 2)));
  EXPECT_TRUE(log_.contains("Exemption status update created for incident bobs but UI client not "
                            "connected for user bob"));
  EXPECT_FALSE(take(*alice_, 100ms));
}

TEST_F(ExemptionUpdate, PluginRoadChecksTheRangeAndRestartsTheMonitor) {
  store_incident("inc", pellis::EXEMPTION_STATUS_PENDING);
  // 5 is the highest status in use, so 6 is the first number past the range and -1 lies just below
  // it. Both are refused with an error before the row is touched.
  for (int status : {6, -1}) {
    auto refused = rt_.run(exemption::process_exemption_status_update(app_, update_of("inc", status)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid exemption status: " + std::to_string(status));
    EXPECT_EQ(stored("inc").exemption_status, pellis::EXEMPTION_STATUS_PENDING);
  }

  // Without a stored sender the update is applied and only the warning replaces the restart.
  ASSERT_TRUE(rt_.run(exemption::process_exemption_status_update(app_, update_of("inc", 1))));
  // A pending update changes no row but still counts as applied, so the restart is attempted. With
  // no sender there is nothing for a new monitor to subscribe to, and the slot for its handle
  // stays empty.
  EXPECT_TRUE(log_.contains("Shutdown signal sender not set, cannot restart exemption expiry monitor"));
  EXPECT_FALSE(rt_.run(app_->expiry_monitor.lock())->has_value());

  // From here on a restart is possible. The first monitor is started by hand and placed in the
  // slot, so that the next successful update has a running task to replace.
  store_shutdown_sender();
  svc::TaskHandle first = exemption::start_exemption_expiry_monitor(app_, shutdown_.subscribe());
  *rt_.run(app_->expiry_monitor.lock()) = first;
  ASSERT_TRUE(rt_.run(exemption::process_exemption_status_update(app_, update_of("inc", 3, "no"))));
  EXPECT_EQ(stored("inc").exemption_status, pellis::EXEMPTION_STATUS_DENIED);
  // join gives false for an aborted task and true for one that ended by itself, as the second
  // monitor does after the broadcast further down.
  EXPECT_FALSE(rt_.run(first.join())) << "the old monitor was aborted";
  // The abort is no shutdown: the old monitor goes without a record.
  const std::string shutdown_record = "Exemption expiry monitor: Received shutdown signal, exiting";
  EXPECT_EQ(count_of(log_.text(), shutdown_record), 0u) << log_.text();
  // Copies the handle of the replacement out of the slot, so that this very task can be followed
  // later even if the slot were to change.
  svc::TaskHandle second = **rt_.run(app_->expiry_monitor.lock());
  EXPECT_FALSE(second.finished());
  tasks_.push_back(second);  // ends on the broadcast at teardown

  // A failed update does not restart it.
  ASSERT_FALSE(rt_.run(exemption::process_exemption_status_update(app_, update_of("nowhere", 2))));
  // A restart would have aborted this task. Checking both the kept copy and the handle in the slot
  // shows that the failed update left the running monitor in place.
  EXPECT_FALSE(second.finished());
  EXPECT_FALSE((**rt_.run(app_->expiry_monitor.lock())).finished());

  shutdown_.send();
  EXPECT_TRUE(rt_.run(second.join())) << "the new monitor hears the broadcast";
  // One record in total: it comes from the second monitor, since the aborted first one wrote none.
  EXPECT_EQ(count_of(log_.text(), shutdown_record), 1u) << log_.text();
}

// ---- Expiry monitor ---------------------------------------------------------------------------

class ExpiryMonitor : public ServiceFixture {
 protected:
  // Tests pass shorter waits where the defaults would take minutes. The handle goes to the back of
  // tasks_, where a test can join it.
  void start(exemption::MonitorTimings timings = {}) {
    tasks_.push_back(exemption::start_exemption_expiry_monitor(app_, shutdown_.subscribe(), timings));
  }
  void expire_many_in_order(int count, int spread);
};

TEST_F(ExpiryMonitor, ExpiresOnTimeAndSendsTheHistoryEntry) {
  const std::int64_t expiry = now_seconds() + 2;
  store_incident("soon", pellis::EXEMPTION_STATUS_APPROVED, expiry);
  // This row is already 98 seconds overdue when the monitor starts, yet it must stay as it is: the
  // monitor expires approved exemptions, not automatically granted ones.
  store_incident("auto", pellis::EXEMPTION_STATUS_AUTO_GRANTED, expiry - 100);
  start();
  auto frame = take(*alice_, 15s);
  // Read only after the frame has arrived, so it is never earlier than the moment of sending. A
  // value below the expiry would therefore prove that the row expired too soon.
  const std::int64_t seen_at = now_seconds();
  ASSERT_TRUE(frame) << log_.text();
  EXPECT_GE(seen_at, expiry) << "not expired early";
  auto r = events_of(*frame);
  EXPECT_TRUE(r.success());
  EXPECT_FALSE(r.has_more());
  EXPECT_TRUE(r.incremental());
  ASSERT_EQ(r.events_size(), 1);
  const auto& e = r.events(0);
  EXPECT_EQ(e.incident_id(), "soon");
  EXPECT_EQ(e.exemption_status(), pellis::EXEMPTION_STATUS_EXPIRED);
  EXPECT_EQ(e.exemption_justification(), "Exemption has expired");
  // Expiring clears the timestamp. The message shows this as 0, and the row read below holds no
  // value at all.
  EXPECT_EQ(e.exemption_expiry_timestamp(), 0);
  EXPECT_FALSE(e.exemption_allowed());
  EXPECT_FALSE(e.message_title().empty());
  EXPECT_EQ(e.timestamp(), 1700000000);

  auto row = stored("soon");
  EXPECT_EQ(row.exemption_status, pellis::EXEMPTION_STATUS_EXPIRED);
  EXPECT_EQ(row.exemption_justification, "Exemption has expired");
  EXPECT_EQ(row.exemption_expiry_timestamp, std::nullopt);
  EXPECT_EQ(stored("auto").exemption_status, pellis::EXEMPTION_STATUS_AUTO_GRANTED);
  EXPECT_TRUE(log_.contains("for exemption soon to expire at "));
  // This line may be written only after the frame could already be taken, so the test waits for it
  // instead of looking once.
  EXPECT_TRUE(wait_for_log("Successfully sent incremental update to UI for expired incident soon"));
}

// Many exemptions, some already due: each expires once, in expiry order, none before its time.
// `spread` seconds after the start the last one falls due.
void ExpiryMonitor::expire_many_in_order(int count, int spread) {
  // Expiries are counted from this one reading. With 300 rows and a spread of 4, row i is due at
  // base - 5 + i * 9 / 300 in whole numbers: row 0 at base - 5, row 299 at base + 3, and about 33
  // rows share each second.
  const std::int64_t base = now_seconds();
  std::map<std::string, std::int64_t> expiry_of;
  with_db([&](db::Database& d) {
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("e{:05}", i);
      // A few already due, the rest spread evenly up to `spread` seconds ahead.
      const std::int64_t expiry = base - 5 + (static_cast<std::int64_t>(i) * (spread + 5)) / count;
      auto ev = storage_test::make_event(id, "alice", 1, 1700000000 + i);
      ASSERT_TRUE(db::store_event_details(d, ev));
      ASSERT_TRUE(db::update_exemption_status(d, id, pellis::EXEMPTION_STATUS_APPROVED,
                                              std::string(), expiry));
      expiry_of[id] = expiry;
    }
  });
  // The monitor starts only after all rows are stored. Had it started earlier, it could have
  // expired a row before the one due ahead of it was written, and the order check would mean
  // nothing.
  start();
  std::set<std::string> seen;
  std::int64_t last_expiry = std::numeric_limits<std::int64_t>::min();
  for (int i = 0; i < count; ++i) {
    auto frame = take(*alice_, 20s);
    ASSERT_TRUE(frame) << "after " << i;
    const std::int64_t at = now_seconds();
    auto r = events_of(*frame);
    ASSERT_EQ(r.events_size(), 1);
    const std::string id = r.events(0).incident_id();
    EXPECT_TRUE(seen.insert(id).second) << id << " expired twice";
    EXPECT_GE(at, expiry_of[id]) << id << " expired early";
    // Many rows share the same second, so the order is checked as never falling, not as strictly
    // rising; rows with equal expiry may come in any order among themselves.
    EXPECT_GE(expiry_of[id], last_expiry) << id << " out of order";
    last_expiry = expiry_of[id];
  }
  // As many different ids as stored rows, followed by silence on the queue, means that none was
  // left out and none was sent twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  EXPECT_FALSE(take(*alice_, 200ms));
}

TEST_F(ExpiryMonitor, ManyExpireOnceInOrder) { expire_many_in_order(300, 4); }

// Ten thousand exemptions falling due over one minute.
TEST_F(ExpiryMonitor, TenThousandOverAMinuteExpireOnceInOrder) { expire_many_in_order(10000, 60); }

// A decision or a later expiry stored while the monitor waits (through a road that does not
// restart it) is left alone.
TEST_F(ExpiryMonitor, RowChangedDuringTheWaitIsNotExpired) {
  const std::int64_t expiry = now_seconds() + 2;
  store_incident("moved", pellis::EXEMPTION_STATUS_APPROVED, expiry);
  start();
  // The change must come after the monitor has read the old expiry and begun to wait. Without this
  // pause the monitor might see the new expiry from the start, and its second look at the row
  // would go untested.
  ASSERT_TRUE(wait_for_log("for exemption moved to expire at"));
  with_db([&](db::Database& d) {
    // Writing straight to the database does not wake the monitor. It still wakes at the old expiry
    // and must then find that the row, though approved, is due only an hour later.
    ASSERT_TRUE(db::update_exemption_status(d, "moved", pellis::EXEMPTION_STATUS_APPROVED,
                                            std::string("again"), expiry + 3600));
  });
  ASSERT_TRUE(wait_for_log("Exemption moved is no longer approved and due, leaving it unchanged", 15s))
      << log_.text();
  auto row = stored("moved");
  EXPECT_EQ(row.exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_EQ(row.exemption_expiry_timestamp, expiry + 3600);
  EXPECT_EQ(row.exemption_justification, "again");
  EXPECT_FALSE(take(*alice_, 100ms)) << "no notice for a row that did not expire";
}

// The largest expiry never fires and never overflows the timer: each capped wait ends with a
// fresh read.
TEST_F(ExpiryMonitor, FarExpiryWaitsInCappedSteps) {
  store_incident("far", pellis::EXEMPTION_STATUS_APPROVED, MAX_SECONDS);
  // The idle and retry waits are long on purpose: only the 100 ms cap can make the waiting line
  // appear again within the time this test allows.
  start({.idle_wait = 300s, .retry_wait = 60s, .max_wait = 100ms});
  const std::string waiting =
      "for exemption far to expire at timestamp 9223372036854775807 "
      "(timestamp: 9223372036854775807)";
  // Polls for at most 400 times 25 ms, about ten seconds. Three waiting lines mean that at least
  // two capped waits ended and were followed by a new look at the row.
  for (int i = 0; i < 400 && count_of(log_.text(), waiting) < 3; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const std::string text = log_.text();
  EXPECT_GE(count_of(text, waiting), 3u) << text;
  EXPECT_EQ(text.find("Exemption far has now expired"), std::string::npos);
  EXPECT_EQ(stored("far").exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_FALSE(take(*alice_, 50ms));
}

// A database error while expiring waits like a failed read instead of retrying at once; once the
// error is gone the exemption expires.
TEST_F(ExpiryMonitor, FailedExpiryWaitsBeforeRetrying) {
  // Refuses only updates that set status 4, which is expired. Storing the approved row below still
  // works, and the monitor fails exactly when it tries to expire it.
  exec("CREATE TRIGGER refuse_expiry BEFORE UPDATE OF exemption_status ON events "
       "WHEN NEW.exemption_status = 4 BEGIN SELECT RAISE(ABORT, 'storage refused'); END;");
  store_incident("due", pellis::EXEMPTION_STATUS_APPROVED, now_seconds() - 10);
  start({.idle_wait = 300s, .retry_wait = 300ms, .max_wait = 300s});
  ASSERT_TRUE(wait_for_log("Failed to process exemption expiry for due: "));
  std::this_thread::sleep_for(1s);
  // With a pause of 300 ms, one second has room for about four attempts, at roughly 0, 0.3, 0.6
  // and 0.9 seconds. Six leaves some slack, while a loop without a pause would go far beyond it.
  EXPECT_LE(count_of(log_.text(), "Failed to process exemption expiry for due"), 6u)
      << "retried without a pause";
  EXPECT_EQ(stored("due").exemption_status, pellis::EXEMPTION_STATUS_APPROVED);

  exec("DROP TRIGGER refuse_expiry");
  // The idle wait and the wait cap are 300 seconds, so a frame within ten seconds can only come
  // from the short retry wait. The monitor recovers without being restarted.
  auto frame = take(*alice_, 10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(events_of(*frame).events(0).incident_id(), "due");
  EXPECT_EQ(stored("due").exemption_status, pellis::EXEMPTION_STATUS_EXPIRED);
}

TEST_F(ExpiryMonitor, MissingTemplateExpiresWithoutEntryAndShutdownEndsTheIdleWait) {
  store_incident("orphan", pellis::EXEMPTION_STATUS_APPROVED, now_seconds() - 1);
  exec("UPDATE events SET event_name = 'NO_SUCH_EVENT' WHERE incident_id = 'orphan'");
  start();
  ASSERT_TRUE(wait_for_log("Failed to convert event to display info for incident orphan"));
  // Expiry does not depend on the history entry: the row is expired even though no template exists
  // to build the entry from.
  EXPECT_EQ(stored("orphan").exemption_status, pellis::EXEMPTION_STATUS_EXPIRED);
  // Makes sure the monitor has entered its idle wait before the broadcast is sent. With the
  // default timings that wait lasts five minutes, so joining soon afterwards shows that shutdown
  // cuts it short.
  ASSERT_TRUE(wait_for_log("No exemptions with expiry timestamps found, checking again in 5 minutes"));
  EXPECT_FALSE(take(*alice_, 50ms));
  shutdown_.send();
  EXPECT_TRUE(rt_.run(tasks_.back().join())) << "ends normally on the broadcast";
  EXPECT_TRUE(log_.contains("Exemption expiry monitor: Received shutdown signal, exiting"));
}

// ---- Status checker ---------------------------------------------------------------------------

class StatusChecker : public ServiceFixture {
 protected:
  StatusChecker() : portal_server_(*g_pki) {}
  // Installing credentials gives the portal state an HTTP client that points at the fake server. A
  // test that has not called this yet runs without a client.
  void connect_portal() {
    auto installed = rt_.run(portal_client::update_credentials(
        portal_, portal_server_.base_url(), "access", "identity"));
    ASSERT_TRUE(installed) << installed.error().chain();
  }
  // Runs a single pass directly, without the periodic task, so a test decides exactly when a query
  // is sent.
  base::Status check() { return rt_.run(exemption::check_exemption_statuses(app_)); }

  FakePortal portal_server_;
};

TEST_F(StatusChecker, AppliesEveryDecisionOfOneQuery) {
  connect_portal();
  ASSERT_TRUE(check());
  EXPECT_TRUE(portal_server_.requests().empty()) << "nothing pending: no request";
  EXPECT_TRUE(log_.contains("No pending exemption incidents to check"));

  // The last argument is the incident's time. Rising from 100 to 500, it fixes the order of the
  // records in the request: e comes first and a last.
  store_incident("a", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "alice", 100);
  store_incident("b", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "alice", 200);
  store_incident("c", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "alice", 300);
  store_incident("d", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "alice", 400);
  store_incident("e", pellis::EXEMPTION_STATUS_PENDING, std::nullopt, "alice", 500);
  // A row whose stored context is not readable: queried with an empty context; its update fails
  // when the row is read back, which is logged while the other items are still applied.
  exec("UPDATE events SET product_context = 'not json' WHERE incident_id = 'b'");

  pellis::ExemptionStatusResponse reply;
  *reply.add_items() = update_of("a", 2, std::nullopt, 1767225600);
  *reply.add_items() = update_of("b", 3, "unreadable");
  *reply.add_items() = update_of("c", 3, "policy");
  *reply.add_items() = update_of("d", 4);
  *reply.add_items() = update_of("ghost", 2);  // no longer stored
  // An incident the portal does not know keeps its pending status, so e can be asked about again.
  reply.mutable_not_found()->add_incident_ids("e");
  portal_server_.set_reply(FakePortal::EXEMPTION_STATUS_PATH, {200, reply.SerializeAsString()});
  ASSERT_TRUE(check());

  auto requests = portal_server_.requests();
  // All five pending incidents travel in one request, including b, whose context cannot be read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, FakePortal::EXEMPTION_STATUS_PATH);
  pellis::ExemptionStatusRequest sent;
  ASSERT_TRUE(sent.ParseFromString(requests[0].body));
  ASSERT_EQ(sent.records_size(), 5);
  EXPECT_EQ(sent.records(0).incident_id(), "e") << "newest first";
  EXPECT_EQ(sent.records(4).incident_id(), "a");
  EXPECT_EQ(sent.records(4).product_context().at("policy"), "p-1");
  EXPECT_EQ(sent.records(3).incident_id(), "b");
  EXPECT_TRUE(sent.records(3).product_context().empty()) << "unreadable context sent empty";

  EXPECT_EQ(stored("a").exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_EQ(stored("a").exemption_expiry_timestamp, 1767225600);
  EXPECT_EQ(stored("c").exemption_status, pellis::EXEMPTION_STATUS_DENIED);
  EXPECT_EQ(stored("d").exemption_status, pellis::EXEMPTION_STATUS_EXPIRED);
  EXPECT_EQ(stored("e").exemption_status, pellis::EXEMPTION_STATUS_PENDING);
  EXPECT_TRUE(log_.contains("Failed to process exemption status update for incident b: "));
  EXPECT_TRUE(log_.contains("Failed to process exemption status update for incident ghost: "
                            "No event found with incident_id: ghost"));
  // Notices follow the order of the reply. Only a and c produce one: the updates for b and ghost
  // fail, and d is an expiry.
  auto first = take(*alice_);
  auto second = take(*alice_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(alert_of(*first).incident_id(), "a");
  EXPECT_EQ(alert_of(*second).incident_id(), "c");
  EXPECT_EQ(alert_of(*second).message_body(), "policy");
  EXPECT_FALSE(take(*alice_, 100ms)) << "an expiry sends no notice";
}

TEST_F(StatusChecker, PortalFailuresKeepRequestsPending) {
  store_incident("a", pellis::EXEMPTION_STATUS_PENDING);

  // No credentials yet.
  ASSERT_TRUE(check());
  EXPECT_TRUE(log_.contains("Error processing exemption batch: Failed to get exemption status from "
                            "Ferrow: No HTTP client available - waiting for access token"));

  connect_portal();
  portal_server_.push_reply(FakePortal::EXEMPTION_STATUS_PATH, {500, "down"});
  ASSERT_TRUE(check());
  EXPECT_TRUE(rt_.run(portal_->http_client.lock())->has_value()) << "a 500 keeps the client";

  // A 401 drops the client and asks a connected agent for new credentials.
  auto agent = notification_app::make_frame_queue(rt_.executor());
  *rt_.run(app_->vantor_sender.lock()) = agent;
  portal_server_.push_reply(FakePortal::EXEMPTION_STATUS_PATH, {401, "expired"});
  ASSERT_TRUE(check());
  // The client must be gone after the 401, so that no further request goes out with the refused
  // token. The 500 before it left the client in place, which is why this step needs no new
  // connection.
  EXPECT_FALSE(rt_.run(portal_->http_client.lock())->has_value());
  auto refresh = take(*agent, 1s);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->message_type, pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST);
  // Taken after the 401, so an equal count after the next pass shows that this pass sent nothing.
  const auto requests = portal_server_.requests().size();
  ASSERT_TRUE(check());
  EXPECT_EQ(portal_server_.requests().size(), requests) << "no client: no request";
  EXPECT_EQ(stored("a").exemption_status, pellis::EXEMPTION_STATUS_PENDING);
  EXPECT_FALSE(take(*alice_, 50ms));
}

TEST_F(StatusChecker, TaskChecksAtOnceAndEndsOnShutdown) {
  connect_portal();
  // A pending row is needed here, because with nothing pending the checker sends no request, and
  // requests are what the loop below counts.
  store_incident("a", pellis::EXEMPTION_STATUS_PENDING);
  tasks_.push_back(svc::spawn_task(rt_.executor(), exemption::run_exemption_status_checker(
                                                       app_, shutdown_.subscribe(), 100ms),
                                   "exemption status checker", {}));
  // Several ticks, each one query.
  for (int i = 0; i < 400 && portal_server_.requests().size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(portal_server_.requests().size(), 3u);
  shutdown_.send();
  // A true result means the task left its loop by itself on the broadcast and was not aborted.
  EXPECT_TRUE(rt_.run(tasks_.back().join()));
  EXPECT_TRUE(log_.contains("Exemption status checker: Received shutdown signal, exiting"));
}

}  // namespace
