// The agent's credentials message for the console session (session 0) as the fake agent sends
// it: the user "Alice", an access token valid for two hours, both feature bits and an identity
// token that must never reach a log.
#pragma once

#include <ctime>
#include <string>

#include "pellis/vantor/auth.pb.h"
#include "tests/service/jwt_token.h"

namespace test_support {

inline pellis::vantor::PortalAuthInfo session_credentials(const std::string& portal_url) {
  pellis::vantor::PortalAuthInfo credentials;
  credentials.set_user_id("Alice");
  credentials.set_access_token(
      jwt_with_claims("{\"exp\":" + std::to_string(static_cast<long long>(std::time(nullptr)) + 7200) + "}"));
  credentials.set_pellis_portal(portal_url);
  credentials.set_features(3);
  credentials.set_agent_identity_token("identity-token");
  credentials.set_session_id(0);
  return credentials;
}

}  // namespace test_support
