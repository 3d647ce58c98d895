/*
 * Keeps the program's secrets in the desktop keyring through libsecret. Items share one schema and
 * differ by their "key" attribute: read, write and remove go by that attribute, while readAll
 * searches without one. An operation starts an asynchronous call with its reply held on the heap,
 * and the matching callback takes the reply back, finishes the call and answers. The plug-in
 * itself has no state, so operations may overlap.
 */
#include "secret_storage_plugin.h"

#include <libsecret/secret.h>

#include <memory>

#include "host/later.h"
#include "host/secret_storage.h"

namespace {

using harbright::host::HostResult;
using harbright::host::replyLater;
using harbright::host::Reply;

// Every item carries the program's key as its one attribute, so the schema
// alone finds all of ours.
const SecretSchema* schema() {
  // Static, so the pointer stays good for calls still in progress. The entry with a null name ends
  // the attribute list. The schema's name takes part in the matching, so changing it would put
  // items already stored out of reach.
  static const SecretSchema kSchema = {"dev.harbright.Harbright.SecretStorage",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
  return &kSchema;
}

// The caller owns the table and must unref it. The table frees its values but not its names: the
// value is a copy, the name a literal.
GHashTable* keyAttributes(const std::string& key) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(attributes, const_cast<char*>("key"), g_strdup(key.c_str()));
  return attributes;
}

// The message of a keyring error, never the secret.
std::string failure(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error") + ".";
  if (error) g_error_free(error);
  return text;
}

// Wraps a reply so that it fits through libsecret's untyped user data. hold creates it, and a
// unique_ptr in the callback frees it.
template <typename T>
struct Pending {
  Reply<T> reply;
};

// The type is lost on the way through the void pointer, so the callback must cast back to Pending
// of the same T: optional string for onRead, the map for onReadAll, void for the other two.
template <typename T>
Pending<T>* hold(Reply<T> reply) {
  return new Pending<T>{std::move(reply)};
}

class SecretStoragePlugin final : public harbright::host::SecretStorage {
 public:
  void read(const std::string& key, Reply<std::optional<std::string>> reply) override {
    GHashTable* attributes = keyAttributes(key);
    secret_password_lookupv(schema(), attributes, nullptr, &SecretStoragePlugin::onRead, hold(std::move(reply)));
    // The pending lookup keeps what it needs of the attributes, so our reference can go at once.
    g_hash_table_unref(attributes);
  }

  void readAll(Reply<std::map<std::string, std::string>> reply) override {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    // With an empty table the schema is the only filter. The flags ask for all matches instead of
    // the first, unlock locked items, which may prompt the user, and load the secrets so that
    // onReadAll can read them without a further call.
    secret_password_searchv(
        schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &SecretStoragePlugin::onReadAll, hold(std::move(reply)));
    g_hash_table_unref(attributes);
  }

  void write(const std::string& key, const std::string& value, Reply<void> reply) override {
    GHashTable* attributes = keyAttributes(key);
    std::string label = "Harbright: " + key;
    // An item with the same attributes is replaced, so writing "a" twice leaves one entry. The
    // label is what keyring programs display; it carries the key, never the value.
    secret_password_storev(schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                           &SecretStoragePlugin::onWrite, hold(std::move(reply)));
    g_hash_table_unref(attributes);
  }

  void remove(const std::string& key, Reply<void> reply) override {
    GHashTable* attributes = keyAttributes(key);
    secret_password_clearv(schema(), attributes, nullptr, &SecretStoragePlugin::onRemove, hold(std::move(reply)));
    g_hash_table_unref(attributes);
  }

 private:
  static void onRead(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<std::optional<std::string>>> pending(
        static_cast<Pending<std::optional<std::string>>*>(data));
    GError* error = nullptr;
    gchar* value = secret_password_lookup_finish(result, &error);
    // The error alone marks a failure. A null value without one means the key is not stored, and
    // the answer is a success with no value.
    if (error) {
      return replyLater(std::move(pending->reply), HostResult<std::optional<std::string>>::failure(
                                                       failure("The keyring could not be read", error)));
    }
    std::optional<std::string> out;
    if (value) {
      out = std::string(value);
      // libsecret's own free function clears the memory before it releases it, which g_free would
      // not do.
      secret_password_free(value);
    }
    replyLater(std::move(pending->reply), HostResult<std::optional<std::string>>::success(std::move(out)));
  }

  static void onReadAll(GObject*, GAsyncResult* result, gpointer data) {
    using Entries = std::map<std::string, std::string>;
    std::unique_ptr<Pending<Entries>> pending(static_cast<Pending<Entries>*>(data));
    GError* error = nullptr;
    GList* items = secret_password_search_finish(result, &error);
    if (error) {
      return replyLater(std::move(pending->reply),
                        HostResult<Entries>::failure(failure("The keyring could not be read", error)));
    }
    Entries entries;
    for (GList* node = items; node; node = node->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data));
      auto* key = static_cast<const char*>(g_hash_table_lookup(attributes, "key"));
      // The secret can be taken directly only from a SecretItem, and it is null when it was not
      // loaded. Such entries are left out of the result without an error.
      SecretValue* secret = SECRET_IS_ITEM(node->data) ? secret_item_get_secret(SECRET_ITEM(node->data)) : nullptr;
      if (key && secret) {
        gsize length = 0;
        const gchar* text = secret_value_get(secret, &length);
        // The text belongs to the secret value, so it is copied before the unref below. If two
        // items carry the same key, the later one in the list wins.
        entries[key] = std::string(text, length);
      }
      if (secret) secret_value_unref(secret);
      g_hash_table_unref(attributes);
    }
    // Frees the list and drops the reference held on its items.
    g_list_free_full(items, g_object_unref);
    replyLater(std::move(pending->reply), HostResult<Entries>::success(std::move(entries)));
  }

  static void onWrite(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<void>> pending(static_cast<Pending<void>*>(data));
    GError* error = nullptr;
    // Storing has no third outcome: FALSE always means an error, unlike the lookup and the
    // removal.
    if (!secret_password_store_finish(result, &error)) {
      return replyLater(std::move(pending->reply),
                        HostResult<void>::failure(failure("The keyring could not be written", error)));
    }
    replyLater(std::move(pending->reply), HostResult<void>::success());
  }

  static void onRemove(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<void>> pending(static_cast<Pending<void>*>(data));
    GError* error = nullptr;
    secret_password_clear_finish(result, &error);  // false without error: nothing was stored
    // The return value cannot tell a failure from a key that was not there, so the error decides.
    // Removing a missing key therefore succeeds.
    if (error) {
      return replyLater(std::move(pending->reply),
                        HostResult<void>::failure(failure("The keyring entry could not be deleted", error)));
    }
    replyLater(std::move(pending->reply), HostResult<void>::success());
  }
};

}  // namespace

void harbright_secret_storage_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<SecretStoragePlugin>());
}
