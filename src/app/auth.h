// The sign-in service's object: the vendor CLI sign-ins running now, one
// per account. AuthService's methods are in svc_auth.cpp. Internal to
// src/app.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::engine {
class LoginSession;
}

namespace zek::app {

class AuthService {
 public:
  AuthService();
  ~AuthService();

  // The account's running sign-in; null when none runs.
  std::shared_ptr<engine::LoginSession> Find(std::string_view id);
  // Starts the account's sign-in with `start` and records it, unless one
  // runs already ("ZEK_BUSY"). The table stays locked across `start`, so
  // that two starts for one account cannot both run a CLI.
  Result<std::shared_ptr<engine::LoginSession>> Begin(
      std::string_view id, const std::function<Result<std::shared_ptr<engine::LoginSession>>()>& start);
  // Forgets the account's sign-in when it is still `session`.
  void End(std::string_view id, const engine::LoginSession* session);

 private:
  // Guards the table only: no one holds it while talking to or waiting for
  // a CLI, except Begin across the start of the CLI.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<engine::LoginSession>, std::less<>> running_;
};

}  // namespace zek::app
