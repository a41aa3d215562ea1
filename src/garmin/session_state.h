// SessionState: how the client's session stands, as GET /sync/status shows it.
#pragma once

#include <string_view>

namespace trevolo {

enum class SessionState {
  kSignedOut,  // no accepted sign-in yet (or the last one was refused)
  kSignedIn,   // signed in by this process
  kRestored,   // cookies taken from the session file at start-up, not yet refused
};

// "signed_out", "signed_in" or "restored".
constexpr std::string_view SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::kSignedIn:
      return "signed_in";
    case SessionState::kRestored:
      return "restored";
    case SessionState::kSignedOut:
      break;
  }
  return "signed_out";
}

}  // namespace trevolo
