/*
 * Runs coroutines from sources of a GLib main context. Spawning moves the frame from the Task into
 * the shared TaskState and queues a first source; later resumptions come from sources that
 * awaitables create, and go through resume_task. Destroying a frame destroys the awaitable it is
 * suspended on, which drops its source, so no wake-up stays behind.
 */
#include "client/gtk/task.h"

#include "core/support/log.h"

namespace lumivar::client::gtk {

namespace {

constexpr std::string_view kLog = "lumivar_client::gtk";

using StatePtr = std::shared_ptr<detail::TaskState>;

void delete_state(gpointer data) { delete static_cast<StatePtr*>(data); }

gboolean resume_once(gpointer data) {
  detail::resume_task(*static_cast<StatePtr*>(data));
  return G_SOURCE_REMOVE;
}

gboolean start_task(gpointer data) {
  const StatePtr state = *static_cast<StatePtr*>(data);
  // The state points to this source and the source's callback data holds the state; dropping the
  // source breaks that cycle.
  detail::drop_source(state->start);
  detail::resume_task(state);
  return G_SOURCE_REMOVE;
}

GSource* attach(const StatePtr& state, GSource* source, GSourceFunc callback) {
  g_source_set_callback(source, callback, new StatePtr(state), &delete_state);
  g_source_attach(source, state->context);
  return source;
}

}  // namespace

namespace detail {

TaskState::~TaskState() {
  drop_source(start);
  if (context != nullptr) g_main_context_unref(context);
}

void resume_task(const std::shared_ptr<TaskState>& state) {
  // The reference may live in a source that the task destroys as it runs.
  const StatePtr keep = state;
  if (!keep->frame) return;
  // While this is set, cancel() only leaves a request, because a coroutine may be destroyed only
  // when suspended. If the task ended in resume(), its promise has already nulled the frame and
  // the check below skips the destroy.
  keep->running = true;
  keep->frame.resume();
  keep->running = false;
  if (keep->cancel_requested && keep->frame) keep->frame.destroy();
}

GSource* resume_later(const std::shared_ptr<TaskState>& state, GSource* source) {
  return attach(state, source, &resume_once);
}

void drop_source(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(std::exchange(source, nullptr));
}

}  // namespace detail

void Task::promise_type::unhandled_exception() { log::fatal(kLog, "an exception escaped a main-loop task"); }

Task::~Task() {
  if (handle_) handle_.destroy();
}

TaskHandle spawn(Task task) {
  StatePtr state = task.handle_.promise().state;
  state->frame = std::exchange(task.handle_, nullptr);
  state->context = g_main_context_ref_thread_default();
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority; this one is raised so that the start does not wait
  // behind drawing.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  state->start = attach(state, source, &start_task);
  return TaskHandle(std::move(state));
}

void TaskHandle::cancel() {
  if (!state_ || !state_->frame) return;
  if (state_->running) {
    state_->cancel_requested = true;
    return;
  }
  // The frame may own this very TaskHandle, so the state is held locally and the members are not
  // touched after the destroy.
  const StatePtr keep = state_;
  detail::drop_source(keep->start);
  keep->frame.destroy();
}

bool TaskHandle::finished() const { return !state_ || !state_->frame; }

SleepFor::~SleepFor() { detail::drop_source(source_); }

void SleepFor::await_suspend(Task::Handle h) {
  // Clamped to what a GLib timeout takes: -5 ms becomes 0, 1500 ms stays, and anything above
  // G_MAXUINT is cut to it.
  const auto ms = delay_.count() < 0 ? 0u : static_cast<guint>(std::min<std::chrono::milliseconds::rep>(delay_.count(), G_MAXUINT));
  source_ = detail::resume_later(h.promise().state, g_timeout_source_new(ms));
}

YieldNow::~YieldNow() { detail::drop_source(source_); }

void YieldNow::await_suspend(Task::Handle h) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
  source_ = detail::resume_later(h.promise().state, source);
}

}  // namespace lumivar::client::gtk
