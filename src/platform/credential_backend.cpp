#include "platform/credential_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwell::platform {

namespace {

// Lookups match on service and account alone, so items written by other tools under the same
// attributes are found too.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {"com.brenmoor.tarnwell.Secret",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::string describe(const GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// The process's shared service proxy with an open session; libsecret keeps it once it exists.
std::variant<ServicePtr, std::string> open_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) return describe(error.get());
  return ServicePtr(service);
}

// One item's attributes (owning copies of the texts) with the service that serves them.
struct ItemCall {
  ServicePtr service;
  AttributesPtr attributes;
};

std::variant<ItemCall, CredentialFailure> begin_call(std::string_view service_name,
                                                     std::string_view account) {
  auto service = open_service();
  if (auto* failure = std::get_if<std::string>(&service)) {
    return CredentialFailure{CredentialStep::open, *failure};
  }
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(table, const_cast<char*>("service"),
                      g_strndup(service_name.data(), service_name.size()));
  g_hash_table_insert(table, const_cast<char*>("account"),
                      g_strndup(account.data(), account.size()));
  return ItemCall{std::move(std::get<ServicePtr>(service)), AttributesPtr(table)};
}

}  // namespace

std::optional<std::string> probe_credential_backend() {
  auto service = open_service();
  if (auto* failure = std::get_if<std::string>(&service)) return *failure;
  return std::nullopt;
}

std::variant<std::optional<std::string>, CredentialFailure> read_credential(
    std::string_view service_name, std::string_view account) {
  auto call = begin_call(service_name, account);
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto& item = std::get<ItemCall>(call);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(item.service.get(), item_schema(),
                                            item.attributes.get(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return CredentialFailure{CredentialStep::read, describe(error.get())};
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    return CredentialFailure{CredentialStep::read, "the stored secret is not valid UTF-8 text"};
  }
  return std::optional<std::string>(std::string(data, length));
}

std::optional<CredentialFailure> write_credential(std::string_view service_name,
                                                  std::string_view account,
                                                  std::string_view secret) {
  auto call = begin_call(service_name, account);
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto& item = std::get<ItemCall>(call);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = std::string(service_name) + " " + std::string(account);
  GError* raw = nullptr;
  const gboolean stored = secret_service_store_sync(
      item.service.get(), item_schema(), item.attributes.get(), SECRET_COLLECTION_DEFAULT,
      label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored) return CredentialFailure{CredentialStep::write, describe(error.get())};
  return std::nullopt;
}

std::variant<std::vector<std::string>, CredentialFailure> list_credential_accounts(
    std::string_view service_name) {
  auto service = open_service();
  if (auto* failure = std::get_if<std::string>(&service)) {
    return CredentialFailure{CredentialStep::open, *failure};
  }
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      g_strndup(service_name.data(), service_name.size()));
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(std::get<ServicePtr>(service).get(), item_schema(),
                                            attributes.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return CredentialFailure{CredentialStep::read, describe(error.get())};
  std::vector<std::string> accounts;
  for (GList* item = items; item != nullptr; item = item->next) {
    AttributesPtr found(secret_item_get_attributes(SECRET_ITEM(item->data)));
    if (!found) continue;
    if (const auto* account =
            static_cast<const char*>(g_hash_table_lookup(found.get(), "account"))) {
      accounts.emplace_back(account);
    }
  }
  g_list_free_full(items, g_object_unref);
  return accounts;
}

std::optional<CredentialFailure> delete_credential(std::string_view service_name,
                                                   std::string_view account) {
  auto call = begin_call(service_name, account);
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto& item = std::get<ItemCall>(call);
  GError* raw = nullptr;
  secret_service_clear_sync(item.service.get(), item_schema(), item.attributes.get(), nullptr,
                            &raw);
  ErrorPtr error(raw);
  if (error) return CredentialFailure{CredentialStep::remove, describe(error.get())};
  return std::nullopt;
}

}  // namespace tarnwell::platform
