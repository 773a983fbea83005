/*
 * Adapts the file layer's index interface to the free functions that work on the index state.
 * Scheduling calls, removal and the partial-delete check are forwarded as they come, while
 * reindexing runs under the state's update lock. The factory moves a shared pointer into the
 * service, so the state lives at least as long as the service does.
 */
#include "index/game_index_service.h"

#include "index/updates.h"

namespace zentho::index {

namespace {

class IndexService final : public files::GameIndex {
 public:
  explicit IndexService(GameIndexPtr s) : s_(std::move(s)) {}

  void schedule_index_update_after_save(const std::string& saved_path,
                                        const std::vector<std::string>& removed_paths) override {
    // The index:: qualifier is needed: inside the class the bare name would find this member, not
    // the free function.
    index::schedule_index_update_after_save(*s_, saved_path, removed_paths);
  }
  void schedule_saved_game_index_update(const std::vector<std::string>& saved_paths,
                                        const std::vector<std::string>& removed_paths,
                                        bool from_library_add) override {
    index::schedule_saved_game_index_update(*s_, saved_paths, removed_paths, from_library_add);
  }
  void schedule_renamed_ztl_index(const std::string& old_path, const std::string& new_path) override {
    index::schedule_renamed_ztl_index(*s_, old_path, new_path);
  }
  Status remove_paths_from_index(const std::vector<std::string>& paths) override {
    return index::remove_paths_from_index(*s_, paths);
  }
  Status check_partial_delete(const std::vector<std::string>& requested_paths) override {
    return index::check_partial_delete(*s_, requested_paths);
  }
  // The property repair keeps existing position documents; a library add rewrites them.
  Status reindex_changed_files(const std::vector<std::string>& changed_paths,
                               const std::vector<std::string>& removed_paths, bool from_library_add) override {
    // Held until the reindex returns, so other holders of update_lock wait for the whole batch;
    // the other methods here forward without taking it.
    std::lock_guard hold(s_->update_lock);
    return index::reindex_changed_files(*s_, changed_paths, removed_paths, from_library_add);
  }

 private:
  GameIndexPtr s_;
};

}  // namespace

std::shared_ptr<files::GameIndex> make_game_index_service(GameIndexPtr state) {
  return std::make_shared<IndexService>(std::move(state));
}

}  // namespace zentho::index
