/*
 * Lets threads share the script host's state through a catalogue cell built under a permit, a
 * one-shot reply slot, and a flag that admits one run at a time. An answering thread calls send
 * while the waiting call sits in receive_until; once the slot is closed, sends are refused. A run
 * begins with take_run_slot, and the guard it returns clears the flag when released or destroyed.
 */
#include "scripts/plugin_state.h"

namespace zentho::scripts {

std::shared_ptr<const PluginCatalog> CatalogCell::get() const {
  std::lock_guard lock(value_mutex_);
  return value_;
}

std::shared_ptr<const PluginCatalog> CatalogCell::get_or_init(const std::function<PluginCatalog()>& build) {
  if (auto ready = get()) return ready;
  std::lock_guard permit(permit_);
  if (auto ready = get()) return ready;  // built while we waited
  // The build runs outside value_mutex_, so get() is not held up by it.
  auto built = std::make_shared<const PluginCatalog>(build());
  std::lock_guard lock(value_mutex_);
  value_ = built;
  return built;
}

std::shared_ptr<const PluginCatalog> CatalogCell::rebuild(const std::function<PluginCatalog()>& build) {
  std::lock_guard permit(permit_);
  auto built = std::make_shared<const PluginCatalog>(build());
  std::lock_guard lock(value_mutex_);
  value_ = built;
  return built;
}

bool ReplySlot::send(BridgeReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (delivered_ || closed_) return false;
    reply_.emplace(std::move(reply));
    delivered_ = true;
  }
  arrived_.notify_all();
  return true;
}

std::optional<BridgeReply> ReplySlot::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, deadline, [this] { return reply_.has_value(); });
  if (!reply_) return std::nullopt;
  std::optional<BridgeReply> out = std::move(reply_);
  // A moved-from optional still counts as engaged, so it is emptied here; delivered_ stays true
  // and refuses a second send.
  reply_.reset();
  return out;
}

void ReplySlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  reply_.reset();
}

RunSlotGuard& RunSlotGuard::operator=(RunSlotGuard&& other) noexcept {
  if (this != &other) {
    release();
    running_ = std::move(other.running_);
  }
  return *this;
}

void RunSlotGuard::release() {
  if (running_) {
    running_->store(false, std::memory_order_seq_cst);
    running_.reset();
  }
}

std::optional<RunSlotGuard> take_run_slot(PluginState& state) {
  // exchange returns the earlier value: true means a run holds the slot, and writing true again
  // changes nothing.
  if (state.running->exchange(true, std::memory_order_seq_cst)) return std::nullopt;
  return RunSlotGuard(state.running);
}

Status require_main_window(std::string_view window_label) {
  if (window_label == "main") return ok_status();
  return Err{kMainWindowOnlyText};
}

}  // namespace zentho::scripts
