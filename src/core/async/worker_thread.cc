#include "core/async/worker_thread.h"

#include <glib.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/errors.h"

namespace harbright::detail {

namespace {

struct WorkerJob {
  std::function<void()> work;
  std::function<void()> done;
};

gboolean finishOnMainContext(gpointer data) {
  std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(data));
  // The work's captures go here, on the main thread, with the rest.
  job->work = nullptr;
  job->done();
  return G_SOURCE_REMOVE;
}

// An idle source attached to the default context is dispatched by the thread
// that iterates it; g_main_context_invoke could instead run the reply on the
// worker when nobody holds the context at that moment.
void postToMainContext(WorkerJob* job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &finishOnMainContext, job, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void startWorkerThread(std::function<void()> work, std::function<void()> done) {
  auto job = std::make_unique<WorkerJob>(WorkerJob{std::move(work), std::move(done)});
  try {
    std::thread([raw = job.get()] {
      raw->work();
      postToMainContext(raw);
    }).detach();
  } catch (const std::system_error& error) {
    throw StateError(std::string("A worker thread could not be started: ") + error.what());
  }
  job.release();
}

}  // namespace harbright::detail
