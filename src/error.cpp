/*
 * Builds the error values used across the program and turns them into JSON. Every builder ends in
 * app_error_from_str, the one place where a message is redacted, and details are redacted when
 * they are attached. Attached data passes through unredacted.
 */
#include "error.h"

#include "util/redact.h"

#include <array>

namespace tarnwell {

namespace {

// Indexed by the numeric value of ErrorKind, so the order must match the enum exactly: cancelled
// is value 15 and finds "cancelled" at index 15. A new kind needs its text at the same position
// and a larger array size.
constexpr std::array<std::string_view, 19> kCodes = {
    "validation",
    "not_found",
    "storage",
    "credential_store",
    "mysql_connection",
    "mysql_auth",
    "mysql_query",
    "ssh_connection",
    "ssh_auth",
    "ssh_unknown_host_key",
    "ssh_host_key_mismatch",
    "cli_tool_missing",
    "export",
    "import",
    "safety",
    "cancelled",
    "conflict",
    "io",
    "internal",
};

}  // namespace

std::string_view error_kind_code(ErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // A value outside the enum falls back to the last entry, so "internal" must stay at the end.
  return index < kCodes.size() ? kCodes[index] : kCodes.back();
}

AppError app_error_from_str(ErrorKind kind, std::string_view text) {
  // The initializers follow the member order of AppError: message, details, data, kind.
  return AppError{redact(text), std::nullopt, std::nullopt, kind};
}

AppError app_error_from_string(ErrorKind kind, std::string text) {
  return app_error_from_str(kind, text);
}

AppError storage_error(std::string_view sqlite_text) {
  return app_error_from_string(ErrorKind::storage,
                               "Local database error: " + std::string(sqlite_text));
}

AppError io_error(std::string_view context, const std::error_code& error) {
  return app_error_from_string(ErrorKind::io, std::string(context) + ": " + error.message());
}

AppError io_error_errno(std::string_view context, int errno_value) {
  // The system category reads the number as an errno value, so the message gets the platform's own
  // text for it.
  return io_error(context, std::error_code(errno_value, std::system_category()));
}

AppError serialization_error(std::string_view json_error_text) {
  return app_error_from_string(ErrorKind::internal,
                               "Serialization error: " + std::string(json_error_text));
}

AppError safety_error(std::string_view text) {
  return app_error_from_str(ErrorKind::safety, text);
}

AppError safety_error_from_string(std::string text) {
  return app_error_from_str(ErrorKind::safety, text);
}

AppError cancelled_error() {
  return app_error_from_str(ErrorKind::cancelled, "The operation was cancelled");
}

AppError with_error_details(AppError error, std::string_view details) {
  error.details = redact(details);
  return error;
}

AppError with_error_data(AppError error, nlohmann::ordered_json data) {
  error.data = std::move(data);
  return error;
}

// Does not throw for text that cannot be encoded: the strict trial dump fails on invalid UTF-8,
// and the catch then answers a plain JSON string with the exception's text instead of an object.
nlohmann::ordered_json serialize_app_error(const AppError& error) {
  try {
    // Keys in alphabetical order: code, data, details, message.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = error_kind_code(error.kind);
    // Absent data and details leave their keys out entirely rather than writing null.
    if (error.data) object["data"] = *error.data;
    if (error.details) object["details"] = *error.details;
    object["message"] = error.message;
    // Messages come from outside text; make sure the object can be written before handing it on.
    (void)object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return object;
  } catch (const std::exception& e) {
    return nlohmann::ordered_json(std::string(e.what()));
  }
}

}  // namespace tarnwell
