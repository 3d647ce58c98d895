/*
 * Opens a link with the desktop's default handler and reports whether the launch worked. The
 * launch is asynchronous, so the reply moves to the heap and travels through GIO as user data
 * until done answers it.
 */
#include "link_opener_plugin.h"

#include <gtk/gtk.h>

#include <memory>

#include "host/later.h"
#include "host/link_opener.h"

namespace {

using harbright::host::HostResult;
using harbright::host::Reply;

class LinkOpenerPlugin final : public harbright::host::LinkOpener {
 public:
  void openLink(const std::string& url, Reply<void> reply) override {
    auto* held = new Reply<void>(std::move(reply));
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, &LinkOpenerPlugin::done, held);
  }

 private:
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back the ownership that openLink gave away as a raw pointer, so the reply is freed on
    // success and on failure.
    std::unique_ptr<Reply<void>> reply(static_cast<Reply<void>*>(data));
    GError* error = nullptr;
    HostResult<void> out = HostResult<void>::success();
    // FALSE comes with the error set, so its message can be read without a null test.
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
      out = HostResult<void>::failure(std::string("The link could not be opened: ") + error->message);
      g_error_free(error);
    }
    harbright::host::replyLater(std::move(*reply), std::move(out));
  }
};

}  // namespace

void harbright_link_opener_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<LinkOpenerPlugin>());
}
