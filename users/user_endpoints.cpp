// User management endpoints: save, search, delete. Every one starts with the authorisation
// guard; search and delete then need an administrator (status 1 in the store at the time of the
// request), and an ordinary user may save only their own name, to change their own password.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "users/password_hash.h"
#include "users/sql.h"
#include "users/user_db.h"
#include "web/background_worker.h"
#include "web/form_vars.h"
#include "web/http_api.h"
#include "web/session_table.h"
#include "web/text_util.h"

namespace {

bool is_administrator(UserDb& db, const Session& session) {
  return db.user_status(session.user) == 1;
}

void reply_forbidden(ApiReply& reply) {
  reply.send_message(403, "forbidden");
}

// An administrator may save any name; an ordinary user only their own.
bool may_save(UserDb& db, const Session& session, std::string_view name) {
  return session.user == name || is_administrator(db, session);
}

// Leading white space, an optional sign and the decimal digits after it; 0 without digits.
std::int64_t leading_integer(const char* text) {
  return std::strtoll(text, nullptr, 10);
}

// Steps the prepared statement and appends one JSON object per row.
bool append_user_rows(SqlStatement& statement, std::string& out) {
  bool any = false;
  const auto cursor = statement.cursor();
  while (cursor->next()) {
    out += "{\"user\":\"";
    append_json_escaped(out, cursor->column_text(0));
    out += "\",\"status\":\"";
    out += std::to_string(cursor->column_int(1));
    out += "\"},";
    any = true;
  }
  return any;
}

}  // namespace

void HttpApi::user_save(ApiReply reply, const HttpRequest& request) {
  const Session* session = authorise(reply, request);
  if (session == nullptr) return;
  char user[20] = {};
  if (get_http_var(request.body, "user", user) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  char pwd[50] = {};
  if (get_http_var(request.body, "pwd", pwd) < 1) {
    return reply.send_message(400, "pwd not allow empty");
  }
  if (!may_save(*user_db, *session, user)) return reply_forbidden(reply);
  run_off_web_thread(
      *password_worker, std::move(reply),
      [password = std::string(pwd)] { return hash_password(password); },
      [this, name = std::string(user), session_id = session->id](ApiReply answer,
                                                                 std::string hash) {
        // The session may have ended (its user deleted) while the hash was made: the rights
        // count as they are when the row is written.
        const Session* saver = sessions->find_id(session_id);
        if (saver == nullptr) return reply_unauthorized(answer);
        if (!may_save(*user_db, *saver, name)) return reply_forbidden(answer);
        // A store failure does not change the reply.
        if (!hash.empty()) user_db->save_user_hash(name, hash);
        answer.send_message(200, "ok");
      });
}

void HttpApi::user_delete(ApiReply reply, const HttpRequest& request) {
  const Session* session = authorise(reply, request);
  if (session == nullptr) return;
  if (!is_administrator(*user_db, *session)) return reply_forbidden(reply);
  char users[2047] = {};
  if (get_http_var(request.body, "user", users) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  // Comma-separated names; empty pieces are skipped, blanks stay part of the name.
  const std::string_view list(users);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = list.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    user_db->delete_user(name);
    // A deleted user is logged out everywhere; an administrator's row (and sessions) stay.
    if (!user_db->user_status(name)) sessions->destroy_user(name);
  }
  reply.send_message(200, "ok");
}

void HttpApi::user_search(ApiReply reply, const HttpRequest& request) {
  const Session* session = authorise(reply, request);
  if (session == nullptr) return;
  if (!is_administrator(*user_db, *session)) return reply_forbidden(reply);
  char limit_text[10] = {};
  char page_text[10] = {};
  char user[20] = {};
  get_http_var(request.query_string, "limit", limit_text);
  get_http_var(request.query_string, "page", page_text);
  const bool has_search = get_http_var(request.query_string, "user", user) > 0;

  // Both values have at most 9 digits, so the offset fits 64 bits.
  const std::int64_t limit = leading_integer(limit_text);
  const std::int64_t page = leading_integer(page_text);
  const std::int64_t page_index = page >= 1 ? page - 1 : 0;

  std::string list_sql = "SELECT [user],[status] FROM [tbUser]  where 1=1";
  std::string count_sql = "SELECT count(*) as count FROM [tbUser] where 1=1";
  if (has_search) {
    list_sql += " and [user] like ?";
    count_sql += " and [user] like ?";
  }
  list_sql += " order by [status] asc";
  count_sql += " order by [status] asc";
  if (limit > 0) {
    list_sql += " limit " + std::to_string(limit * page_index) + "," + std::to_string(limit);
  }
  const std::string pattern = "%" + std::string(user) + "%";

  std::string body = "{\"data\":[";
  bool any_row = false;
  SqlStatement statement(user_db->connection());
  if (statement.prepare(list_sql.c_str())) {
    if (has_search) statement.bind_text(1, pattern);
    any_row = append_user_rows(statement, body);
    statement.finalize();
  }
  int count = 0;
  if (statement.prepare(count_sql.c_str())) {
    if (has_search) statement.bind_text(1, pattern);
    const auto cursor = statement.cursor();
    if (cursor->next()) count = cursor->column_int(0);
    statement.finalize();
  }
  if (any_row) {
    body.back() = ']';
  } else {
    body += ']';
  }
  body += ",\"message\": \"ok\" ,\"code\": 0 ,\"count\": ";
  body += std::to_string(count);
  body += '}';
  reply.send(api_reply(kHeaderBlock200, body));
}
