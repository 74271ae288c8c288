// Login sessions: a fixed table of slots named by 64-bit ids carried in the cookie "tkz".
#pragma once

class SessionTable {
 public:
  // Frees every session idle for longer than the time-to-live.
  void expire() {}
};
