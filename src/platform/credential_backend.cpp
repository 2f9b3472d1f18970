/*
 * Stores, reads, lists and deletes text secrets in the desktop keyring through blocking libsecret
 * calls. Apart from the probe, each public function starts with begin_call, which pairs the
 * service with a table of attributes. Reading and listing hand that pair to search_items and then
 * fetch single attributes over D-Bus with attribute_of; writing does so after its store call, to
 * clear out items that carry no store. A failure comes back as a CredentialFailure naming the
 * step, while a missing item is an ordinary result. GLib objects and tables sit in unique_ptr
 * aliases, so early returns release them.
 */
#include "platform/credential_backend.h"

// The item calls by D-Bus path create no item proxies, which libsecret cannot release
// without a main loop, and which would keep the service proxy alive past its bus.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::platform {

namespace {

// Lookups match on the attributes alone, so items written by other tools under the same
// attributes are found too.
const SecretSchema* item_schema() {
  // Static, because callers pass the returned pointer on to libsecret. The entry with the null
  // name ends the attribute list.
  static const SecretSchema schema = {"com.brenmoor.tarnwell.Secret",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// unique_ptr calls its deleter only for a non-null pointer, so this deleter and the ones below
// need no null check of their own.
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

// Accepts null, since a call can report failure without setting an error; the text is then
// "unknown error".
std::string describe(const GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// The process's shared service proxy with an open session; libsecret keeps it once it exists.
std::variant<ServicePtr, std::string> open_service() {
  GError* raw = nullptr;
  // The call returns a reference that the caller owns, which ServicePtr gives up at the end of
  // each operation.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) return describe(error.get());
  return ServicePtr(service);
}

using Attribute = std::pair<const char*, std::string_view>;

// The attributes to match or write (owning copies of the texts) with the service that serves
// them.
struct ItemCall {
  ServicePtr service;
  AttributesPtr attributes;
};

// Opens the service first, so a failure there returns before any table is allocated. The table
// frees its values with g_free but not its keys: it stores the name pointers as they are, so names
// must outlive the table, as the string literals passed in this file do.
std::variant<ItemCall, CredentialFailure> begin_call(std::initializer_list<Attribute> attributes) {
  auto service = open_service();
  if (auto* failure = std::get_if<std::string>(&service)) {
    return CredentialFailure{CredentialStep::open, *failure};
  }
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  for (const auto& [name, value] : attributes) {
    // A string_view need not end in a NUL, so the value is copied by its length into a terminated
    // string, which the table then owns.
    g_hash_table_insert(table, const_cast<char*>(name), g_strndup(value.data(), value.size()));
  }
  return ItemCall{std::move(std::get<ServicePtr>(service)), AttributesPtr(table)};
}

// Frees the strings as well as the array that holds them.
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Holds its own copy of the path, because the arrays libsecret returned are freed when
// search_items ends.
struct FoundItem {
  std::string path;
  bool locked = false;
};

// Lists the unlocked matches before the locked ones. read_credential relies on this order: among
// items without a store it keeps the first, so one that needs no unlocking wins.
std::variant<std::vector<FoundItem>, CredentialFailure> search_items(ItemCall& call) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean found = secret_service_search_for_dbus_paths_sync(
      call.service.get(), item_schema(), call.attributes.get(), nullptr, &unlocked, &locked, &raw);
  StrvPtr unlocked_paths(unlocked);
  StrvPtr locked_paths(locked);
  ErrorPtr error(raw);
  // Either sign of failure is enough to drop the results. Finding nothing is not a failure: it
  // gives an empty vector.
  if (!found || error) return CredentialFailure{CredentialStep::read, describe(error.get())};
  std::vector<FoundItem> items;
  // The arrays end in a null pointer, and an array that was never set is skipped by the first
  // test.
  for (gchar** path = unlocked; path && *path; ++path) items.push_back({*path, false});
  for (gchar** path = locked; path && *path; ++path) items.push_back({*path, true});
  return items;
}

// One property of the item, read over the service's own connection, or the error.
std::variant<VariantPtr, ErrorPtr> item_property(SecretService* service, const std::string& path,
                                                 const char* name) {
  // SecretService derives from GDBusProxy, so its connection and bus name can be used to address
  // any item path without creating a proxy for the item.
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return error;
  GVariant* boxed = nullptr;
  // Properties.Get wraps its answer in a variant. Unpacking it yields a new reference, which stays
  // valid after the reply is released.
  g_variant_get(reply.get(), "(v)", &boxed);
  return VariantPtr(boxed);
}

// One attribute of the item.
std::variant<std::optional<std::string>, CredentialFailure> attribute_of(SecretService* service,
                                                                         const FoundItem& item,
                                                                         const char* name) {
  auto property = item_property(service, item.path, "Attributes");
  if (auto* error = std::get_if<ErrorPtr>(&property)) {
    return CredentialFailure{CredentialStep::read, describe(error->get())};
  }
  const VariantPtr& attributes = std::get<VariantPtr>(property);
  // Attributes of an unexpected type are treated as an attribute that is absent, not as a failed
  // read.
  if (!g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}"))) {
    return std::optional<std::string>();
  }
  // The "&s" format lends a pointer into the variant instead of copying, so the text must be
  // copied into a std::string while property is still alive.
  const gchar* value = nullptr;
  if (!g_variant_lookup(attributes.get(), name, "&s", &value)) return std::optional<std::string>();
  return std::optional<std::string>(value);
}

// Whether the item is locked; none when it no longer exists. An item whose state cannot be read
// counts as locked.
std::optional<bool> item_locked(SecretService* service, const std::string& path) {
  auto property = item_property(service, path, "Locked");
  if (auto* error = std::get_if<ErrorPtr>(&property)) {
    const GError* failure = error->get();
    // Either of these D-Bus errors is taken to mean that no object is left at the path. Any other
    // error, such as a timeout, says nothing about the item and falls through to locked.
    const bool gone = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (gone) return std::nullopt;
    return true;
  }
  const VariantPtr& locked = std::get<VariantPtr>(property);
  if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) return true;
  return g_variant_get_boolean(locked.get()) != FALSE;
}

// A locked keyring is not a missing secret: a connection made without it would log in
// without the password.
CredentialFailure still_locked() {
  return {CredentialStep::read, "the keyring that holds the secret is locked and was not unlocked"};
}

}  // namespace

// Runs the same open_service as the real operations, so it reports the same error text that they
// would.
std::optional<std::string> probe_credential_backend() {
  auto service = open_service();
  if (auto* failure = std::get_if<std::string>(&service)) return *failure;
  return std::nullopt;
}

std::variant<std::optional<std::string>, CredentialFailure> read_credential(
    std::string_view service_name, std::string_view account, std::string_view store) {
  // The store is left out of the search, since items without that attribute would not match
  // otherwise. The loop below sorts the matches by owner.
  auto call = begin_call({{"service", service_name}, {"account", account}});
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  SecretService* service = std::get<ItemCall>(call).service.get();
  auto found = search_items(std::get<ItemCall>(call));
  if (auto* failure = std::get_if<CredentialFailure>(&found)) return *failure;
  const FoundItem* chosen = nullptr;
  // With store "b" and matches owned by "a", by nobody and by "b", the first is passed over, the
  // second becomes the fallback, and the third replaces it and ends the loop. Without the third,
  // the fallback is used.
  for (const FoundItem& item : std::get<std::vector<FoundItem>>(found)) {
    auto owner = attribute_of(service, item, "store");
    if (auto* failure = std::get_if<CredentialFailure>(&owner)) return *failure;
    const auto& owner_id = std::get<std::optional<std::string>>(owner);
    // An empty optional never equals a store id, so an item without a store cannot pass for an
    // exact match.
    if (owner_id == store) {
      chosen = &item;
      break;
    }
    // An item owned by another store fails both tests and is never chosen, even when it is the
    // only match.
    if (!owner_id && !chosen) chosen = &item;
  }
  if (!chosen) return std::optional<std::string>();

  // Shared by the unlock and the read. GLib wants it null on entry to each call, which holds
  // because a failed unlock returns before the second one.
  GError* raw = nullptr;
  if (chosen->locked) {
    const gchar* paths[] = {chosen->path.c_str(), nullptr};
    gchar** unlocked = nullptr;
    // May prompt the user. The list of unlocked paths is not consulted, because the read that
    // follows shows whether the secret can be had.
    secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &unlocked, &raw);
    StrvPtr unlocked_paths(unlocked);
    ErrorPtr error(raw);
    if (error) return CredentialFailure{CredentialStep::read, describe(error.get())};
  }
  ValuePtr value(
      secret_service_get_secret_for_dbus_path_sync(service, chosen->path.c_str(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return CredentialFailure{CredentialStep::read, describe(error.get())};
  // No secret and no error: the item was deleted since the search, or it is locked (a dismissed
  // prompt, or one that could not be shown, is no error and leaves it locked).
  if (!value) {
    // An item that has vanished has no lock state and counts as not locked, so it is reported as
    // missing rather than as a failure.
    if (item_locked(service, chosen->path).value_or(false)) return still_locked();
    return std::optional<std::string>();
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Checked by length, which also refuses a secret with a NUL byte inside. A secret of zero bytes
  // passes and is returned as an empty string, distinct from the empty optional for no item.
  if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    return CredentialFailure{CredentialStep::read, "the stored secret is not valid UTF-8 text"};
  }
  return std::optional<std::string>(std::string(data, length));
}

std::optional<CredentialFailure> write_credential(std::string_view service_name,
                                                  std::string_view account, std::string_view store,
                                                  std::string_view secret) {
  auto call = begin_call({{"service", service_name}, {"account", account}, {"store", store}});
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto& item = std::get<ItemCall>(call);
  // The length is passed explicitly, since the secret need not end in a NUL.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The label is a display name and takes no part in lookups; service "db" and account "ann" give
  // "db ann".
  const std::string label = std::string(service_name) + " " + std::string(account);
  GError* raw = nullptr;
  // An item with the same three attributes is replaced. One with a different store does not match,
  // so each data folder keeps its own secret for the account.
  const gboolean stored = secret_service_store_sync(
      item.service.get(), item_schema(), item.attributes.get(), SECRET_COLLECTION_DEFAULT,
      label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored) return CredentialFailure{CredentialStep::write, describe(error.get())};

  // Reads prefer the item just written, so an older one that stays is only a stale copy.
  g_hash_table_remove(item.attributes.get(), "store");
  // Searches again without the store to reach items that lack it. From here on failures are
  // ignored, because the new secret is already saved.
  auto found = search_items(item);
  if (auto* older = std::get_if<std::vector<FoundItem>>(&found)) {
    for (const FoundItem& entry : *older) {
      auto owner = attribute_of(item.service.get(), entry, "store");
      const auto* owner_id = std::get_if<std::optional<std::string>>(&owner);
      // Skips an item whose store could not be read as well as one that has a store, including the
      // item just written. Only an item known to have no store is deleted.
      if (!owner_id || *owner_id) continue;
      GError* ignored = nullptr;
      secret_service_delete_item_dbus_path_sync(item.service.get(), entry.path.c_str(), nullptr,
                                                &ignored);
      if (ignored) g_error_free(ignored);
    }
  }
  return std::nullopt;
}

// The store is part of the search here, unlike in read_credential, so items without one are left
// out. Accounts come in search order and are not deduplicated.
std::variant<std::vector<std::string>, CredentialFailure> list_credential_accounts(
    std::string_view service_name, std::string_view store) {
  auto call = begin_call({{"service", service_name}, {"store", store}});
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto found = search_items(std::get<ItemCall>(call));
  if (auto* failure = std::get_if<CredentialFailure>(&found)) return *failure;
  std::vector<std::string> accounts;
  for (const FoundItem& item : std::get<std::vector<FoundItem>>(found)) {
    auto account = attribute_of(std::get<ItemCall>(call).service.get(), item, "account");
    // One unreadable item fails the whole call, so a caller never takes a shortened list for a
    // complete one.
    if (auto* failure = std::get_if<CredentialFailure>(&account)) return *failure;
    if (auto& name = std::get<std::optional<std::string>>(account)) accounts.push_back(*name);
  }
  return accounts;
}

std::optional<CredentialFailure> delete_credential(std::string_view service_name,
                                                   std::string_view account) {
  auto call = begin_call({{"service", service_name}, {"account", account}});
  if (auto* failure = std::get_if<CredentialFailure>(&call)) return *failure;
  auto& item = std::get<ItemCall>(call);
  GError* raw = nullptr;
  // The return value is not used: it is false also when nothing matched, which counts as success
  // here. Only the error tells a failure.
  secret_service_clear_sync(item.service.get(), item_schema(), item.attributes.get(), nullptr,
                            &raw);
  ErrorPtr error(raw);
  if (error) return CredentialFailure{CredentialStep::remove, describe(error.get())};
  return std::nullopt;
}

}  // namespace tarnwell::platform
