// Errors are values: every fallible function returns Result<T>, never throws across modules.
// An AppError's message and details are redacted when they are set, so an error never holds
// a registered secret.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwell {

enum class ErrorKind {
  validation,
  not_found,
  storage,
  credential_store,
  mysql_connection,
  mysql_auth,
  mysql_query,
  ssh_connection,
  ssh_auth,
  ssh_unknown_host_key,
  ssh_host_key_mismatch,
  cli_tool_missing,
  export_,
  import,
  safety,
  cancelled,
  conflict,
  io,
  internal,
};

// The code text the JSON error object carries ("validation", "export", ...).
std::string_view error_kind_code(ErrorKind kind);

struct AppError {
  std::string message;
  std::optional<std::string> details;
  std::optional<nlohmann::ordered_json> data;  // its writer's key order
  ErrorKind kind = ErrorKind::internal;
};

AppError app_error_from_str(ErrorKind kind, std::string_view text);
AppError app_error_from_string(ErrorKind kind, std::string text);
// SQLite's error text, e.g. from sqlite3_errmsg or sqlite3_errstr.
AppError storage_error(std::string_view sqlite_text);
AppError io_error(std::string_view context, const std::error_code& error);
// For an errno value: io_error(context, std::error_code(errno, std::system_category())).
AppError io_error_errno(std::string_view context, int errno_value);
AppError serialization_error(std::string_view json_error_text);
AppError safety_error(std::string_view text);
AppError safety_error_from_string(std::string text);
AppError cancelled_error();

AppError with_error_details(AppError error, std::string_view details);
// data is kept unchanged: the presented key of the two host-key kinds, the refused setting of a
// settings refusal.
AppError with_error_data(AppError error, nlohmann::ordered_json data);

// The error object: code, data (when present), details (when present), message, in that order.
nlohmann::ordered_json serialize_app_error(const AppError& error);

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(AppError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const AppError& error() const& { return *error_; }
  AppError&& error() && { return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

using Status = Result<void>;

inline Status ok_status() {
  return {};
}

}  // namespace tarnwell

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// TW_TRY(auto x, expr): evaluates a Result; on error returns it from the enclosing function,
// otherwise moves the value into the declaration.
#define TW_TRY(decl, expr)                                     \
  auto TW_CONCAT(tw_result_, __LINE__) = (expr);               \
  if (!TW_CONCAT(tw_result_, __LINE__)) {                      \
    return std::move(TW_CONCAT(tw_result_, __LINE__)).error(); \
  }                                                            \
  decl = std::move(TW_CONCAT(tw_result_, __LINE__)).value()

// TW_CHECK(expr): for a Status (or any Result whose value is not needed).
#define TW_CHECK(expr)                                               \
  do {                                                               \
    auto tw_check_result = (expr);                                   \
    if (!tw_check_result) return std::move(tw_check_result).error(); \
  } while (0)
