/*
 * Shows and closes desktop notifications through the notification service on the session bus.
 * initialize stores the program's name and tests whether the bus can be reached. show and close
 * pack their arguments and leave the rest to callService, which fetches the bus, makes the call
 * and passes the outcome to a callback that answers the caller. The name is the one state they
 * share, so initialize has to run before show for it to appear.
 */
#include "notifications_plugin.h"

#include <gio/gio.h>

#include <memory>

#include "host/later.h"
#include "host/notifications.h"

namespace {

using harbright::host::HostResult;
using harbright::host::replyLater;
using harbright::host::Reply;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A notification service that hangs must not hold a caller for long.
constexpr int kCallTimeoutMs = 5000;

// Builds the message and frees the error, so the caller must not touch it afterwards. "Failed"
// with the message "timeout" gives "Failed: timeout."; a null error gives "Failed: unknown error."
std::string failure(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error") + ".";
  if (error) g_error_free(error);
  return text;
}

class NotificationsPlugin final : public harbright::host::Notifications {
 public:
  void initialize(const std::string& appName, Reply<void> reply) override {
    _appName = appName;
    struct Call {
      Reply<void> reply;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          if (!bus) {
            return replyLater(std::move(call->reply),
                              HostResult<void>::failure(failure("The session bus is not available", error)));
          }
          // Getting the connection was the whole test. It is not kept, and callService asks for
          // the bus again.
          g_object_unref(bus);
          replyLater(std::move(call->reply), HostResult<void>::success());
        },
        new Call{std::move(reply)});
  }

  void show(const std::string& title, const std::string& body, Reply<uint32_t> reply) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 stands in the place of the notification to replace and so asks for a new one; the -1
    // leaves the display time to the service. Packing the tuple uses up both builders, so they
    // need no clearing.
    GVariant* args = g_variant_new("(susssasa{sv}i)", _appName.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                                   &hints, -1);
    // The reply is const inside this lambda, so it is passed on without a move. Done is a
    // std::function, which needs captures that can be copied.
    callService("Notify", args, [reply = std::move(reply)](GVariant* answer, GError* error) {
      if (!answer)
        return replyLater(reply, HostResult<uint32_t>::failure(failure("The notification could not be shown", error)));
      guint32 id = 0;
      // The service answers with a tuple of one number, for example (7), and 7 is then the id that
      // close takes.
      g_variant_get(answer, "(u)", &id);
      replyLater(reply, HostResult<uint32_t>::success(id));
    });
  }

  void close(uint32_t id, Reply<void> reply) override {
    callService(
        "CloseNotification", g_variant_new("(u)", id), [reply = std::move(reply)](GVariant* answer, GError* error) {
          if (!answer)
            return replyLater(reply, HostResult<void>::failure(failure("The notification could not be closed", error)));
          replyLater(reply, HostResult<void>::success());
        });
  }

 private:
  using Done = std::function<void(GVariant* answer, GError* error)>;

  // Calls a method of the notification service with a time limit; done gets
  // the answer or the error (and owns neither).
  static void callService(const char* method, GVariant* args, Done done) {
    struct Call {
      std::string method;
      GVariant* args;
      Done done;
    };
    // New arguments are floating, and the D-Bus call would consume a floating value. Sinking them
    // gives the record its own reference, which lasts through the bus lookup and is dropped at
    // both endings.
    auto* call = new Call{method, g_variant_ref_sink(args), std::move(done)};
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          // No call follows on this path, so the inner callback never runs and the record has to
          // be freed here.
          if (!bus) {
            call->done(nullptr, error);
            g_variant_unref(call->args);
            delete call;
            return;
          }
          g_dbus_connection_call(
              bus, kBusName, kObjectPath, kInterface, call->method.c_str(), call->args, nullptr, G_DBUS_CALL_FLAGS_NONE,
              kCallTimeoutMs, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                // The callback has to use up the error, which it does through failure(); nothing
                // here frees it. The answer, by contrast, is released below, so the callback must
                // not keep it.
                call->done(answer, error);
                if (answer) g_variant_unref(answer);
                g_variant_unref(call->args);
              },
              call);
          // The call in progress holds its own reference to the connection, so this one can go
          // before the answer arrives.
          g_object_unref(bus);
        },
        call);
  }

  std::string _appName;
};

}  // namespace

void harbright_notifications_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<NotificationsPlugin>());
}
