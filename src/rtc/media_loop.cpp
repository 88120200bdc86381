#include "rtc/media_loop.h"

#include "base/task.h"

namespace ambrel::rtc {

namespace {

// Runs the std::function<void()> a source carries; whatever it throws is
// logged (runTask), never unwound through GLib.
gboolean runOnce(gpointer data) {
  (void)runTask("media", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void deleteFunction(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

void attachIdle(GMainContext* ctx, gint priority, std::function<void()> fn) {
  GSourceHandle src(g_idle_source_new());
  g_source_set_priority(src.get(), priority);
  g_source_set_callback(src.get(), &runOnce, new std::function<void()>(std::move(fn)),
                        &deleteFunction);
  g_source_attach(src.get(), ctx);
}

}  // namespace

GlibLoop::GlibLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_.get(), FALSE)) {}

// Sources still attached (posts that never ran) are freed with the context.
GlibLoop::~GlibLoop() = default;

void GlibLoop::run() {
  {
    MutexLock lock(mu_);
    if (quitting_) return;
  }
  g_main_context_push_thread_default(ctx_.get());
  g_main_loop_run(loop_.get());
  g_main_context_pop_thread_default(ctx_.get());
}

void GlibLoop::quit() {
  {
    MutexLock lock(mu_);
    quitting_ = true;
  }
  // The direct quit ends a loop that runs; the source ends one that starts
  // between run()'s check and g_main_loop_run().
  g_main_loop_quit(loop_.get());
  attachIdle(ctx_.get(), G_PRIORITY_HIGH, [loop = loop_.get()] { g_main_loop_quit(loop); });
}

void GlibLoop::post(std::function<void()> fn) {
  attachIdle(ctx_.get(), G_PRIORITY_DEFAULT, std::move(fn));
}

MediaLoop& MediaLoop::get() {
  static MediaLoop loop;
  return loop;
}

}  // namespace ambrel::rtc
