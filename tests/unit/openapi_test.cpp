// The checked-in OpenAPI description (www/api/openapi.json, served at /api/openapi.json) against
// the route table: exactly the table's paths, each with the least role of its row, and the
// login-only rows without the token scheme. (tests/integration/openapi.test.mjs validates the
// document itself with an OpenAPI validator.)
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/route_table.h"

namespace {

using nlohmann::json;

json openapi_document() {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/www/api/openapi.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

std::string role_name_of(veltrane::Caller caller) {
  switch (caller) {
    case veltrane::Caller::anyone:
      return "anyone";
    case veltrane::Caller::viewer:
      return "viewer";
    case veltrane::Caller::operator_:
      return "operator";
    case veltrane::Caller::administrator:
      return "administrator";
  }
  return "?";
}

TEST(OpenApi, DescribesExactlyTheRouteTableWithEachRowsRole) {
  const json doc = openapi_document();
  ASSERT_TRUE(doc.is_object());
  std::set<std::string> described;
  for (const auto& [path, item] : doc["paths"].items()) described.insert(path);
  std::set<std::string> rows;
  for (const veltrane::Route& row : veltrane::route_table()) {
    const std::string path(row.path);
    rows.insert(path);
    SCOPED_TRACE(path);
    ASSERT_TRUE(doc["paths"].contains(path));
    for (const auto& [method, operation] : doc["paths"][path].items()) {
      EXPECT_EQ(operation["x-veltrane-role"], role_name_of(row.policy.caller)) << method;
      ASSERT_TRUE(operation["responses"].is_object());
      // Every route that needs a login says how it refuses the others.
      if (row.policy.caller != veltrane::Caller::anyone) {
        EXPECT_TRUE(operation["responses"].contains("401"));
        EXPECT_TRUE(operation["responses"].contains("403"));
        const std::string schemes = operation["security"].dump();
        EXPECT_EQ(schemes.find("bearerToken") != std::string::npos, row.policy.takes_token) << schemes;
        EXPECT_NE(schemes.find("cookieLogin"), std::string::npos) << schemes;
      }
      // A route that changes state is never a GET.
      if (row.policy.changes_state && path != "/mqtt") EXPECT_NE(method, "get");
    }
  }
  EXPECT_EQ(described, rows);
}

}  // namespace
