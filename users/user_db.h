// The user store over SQLite.
#pragma once

class UserDb {};
