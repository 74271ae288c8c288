// User management endpoints: save, search, delete.
#include "web/http_api.h"

void HttpApi::user_save(ApiReply reply, const HttpRequest&) { reply_unauthorized(reply); }
void HttpApi::user_search(ApiReply reply, const HttpRequest&) { reply_unauthorized(reply); }
void HttpApi::user_delete(ApiReply reply, const HttpRequest&) { reply_unauthorized(reply); }
