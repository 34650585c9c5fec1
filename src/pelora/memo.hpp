#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelora {

// A limit in bytes on what several memos hold together. When an insert takes
// them over it, the least recently used entries among all of them are dropped
// until they fit again; an entry that costs more than a quarter of the limit is
// never kept.
class MemoBudget {
 public:
  explicit MemoBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
  MemoBudget(const MemoBudget&) = delete;
  MemoBudget& operator=(const MemoBudget&) = delete;

  std::size_t limit() const { return limit_.load(); }
  // The bytes that the member memos hold now.
  std::size_t held() const { return held_.load(); }
  // Takes effect at once: entries are dropped until the memos fit the new limit.
  void set_limit(std::size_t limit_bytes) {
    limit_.store(limit_bytes);
    enforce();
  }
  bool admits(std::size_t cost) const { return cost <= limit() / 4; }

  // What a memo offers the budget: the time of its least recently used entry,
  // and dropping that entry.
  class Member {
   public:
    virtual std::optional<std::uint64_t> oldest_use() const = 0;
    virtual void drop_oldest() = 0;

   protected:
    ~Member() = default;
  };

  void join(Member& member) {
    std::lock_guard lock(mutex_);
    members_.push_back(&member);
  }
  void leave(Member& member) {
    std::lock_guard lock(mutex_);
    members_.erase(std::remove(members_.begin(), members_.end(), &member), members_.end());
  }
  std::uint64_t next_use() { return ++clock_; }
  void add(std::size_t cost) { held_ += cost; }
  void remove(std::size_t cost) { held_ -= cost; }

  // Drops least recently used entries across the members until they fit. Called
  // with no member's lock held; it takes each member's lock in turn.
  void enforce() {
    std::lock_guard lock(mutex_);
    while (held_.load() > limit_.load()) {
      Member* oldest = nullptr;
      std::uint64_t oldest_time = 0;
      for (Member* member : members_) {
        const auto time = member->oldest_use();
        if (time && (oldest == nullptr || *time < oldest_time)) {
          oldest = member;
          oldest_time = *time;
        }
      }
      if (oldest == nullptr) return;
      oldest->drop_oldest();
    }
  }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> clock_{0};
  std::mutex mutex_;
  std::vector<Member*> members_;
};

// A thread-safe memo from argument values to results. With a capacity it keeps
// the most recently used entries and drops the least recently used one when
// full; without one it keeps everything for the life of the process. With a
// budget and a cost function, its entries also count against that budget in
// bytes, shared with the budget's other memos.
//
// Lookups and inserts are each one atomic operation and no lock is held while a
// result is computed, so two threads that miss at once may both compute it; the
// first value stored is kept. A computation that throws stores nothing.
template <typename Key, typename Value, typename Compare = std::less<Key>>
class Memo final : private MemoBudget::Member {
 public:
  using Cost = std::function<std::size_t(const Value&)>;

  explicit Memo(std::size_t capacity = 0) : capacity_(capacity) {}
  Memo(std::size_t capacity, MemoBudget& budget, Cost cost)
      : capacity_(capacity), budget_(&budget), cost_(std::move(cost)) {
    budget_->join(*this);
  }
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;
  ~Memo() {
    if (budget_ == nullptr) return;
    budget_->leave(*this);
    budget_->remove(held_);
  }

  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    touch(found);
    return found->second.value;
  }

  // Stores value under key unless an entry is already there; returns the stored
  // value. A value over its budget's share is returned without being stored.
  Value insert(const Key& key, Value value) {
    const std::size_t cost = cost_ ? cost_(value) : 0;
    if (budget_ != nullptr && !budget_->admits(cost)) return value;
    std::optional<Value> stored;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found != entries_.end()) {
        touch(found);
        return found->second.value;
      }
      if (capacity_ > 0 && entries_.size() >= capacity_) drop_least_recent();
      recency_.push_front(key);
      auto entry = entries_.emplace(key, Entry{std::move(value), recency_.begin(), cost, 0}).first;
      touch(entry);
      held_ += cost;
      if (budget_ != nullptr) budget_->add(cost);
      stored = entry->second.value;
    }
    if (budget_ != nullptr) budget_->enforce();
    return std::move(*stored);
  }

  template <typename Compute>
  Value get_or_compute(const Key& key, Compute&& compute) {
    if (auto found = find(key)) return std::move(*found);
    return insert(key, std::forward<Compute>(compute)());
  }

  // Forgets the entry of key, if there is one.
  void erase(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    recency_.erase(found->second.position);
    forget(found);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using Recency = std::list<Key>;
  struct Entry {
    Value value;
    typename Recency::iterator position;
    std::size_t cost;
    std::uint64_t last_use;
  };
  using Entries = std::map<Key, Entry, Compare>;

  void touch(typename Entries::iterator entry) {
    recency_.splice(recency_.begin(), recency_, entry->second.position);
    if (budget_ != nullptr) entry->second.last_use = budget_->next_use();
  }

  void drop_least_recent() {
    forget(entries_.find(recency_.back()));
    recency_.pop_back();
  }

  void forget(typename Entries::iterator entry) {
    held_ -= entry->second.cost;
    if (budget_ != nullptr) budget_->remove(entry->second.cost);
    entries_.erase(entry);
  }

  std::optional<std::uint64_t> oldest_use() const override {
    std::lock_guard lock(mutex_);
    if (recency_.empty()) return std::nullopt;
    return entries_.find(recency_.back())->second.last_use;
  }

  void drop_oldest() override {
    std::lock_guard lock(mutex_);
    if (!recency_.empty()) drop_least_recent();
  }

  std::size_t capacity_;
  MemoBudget* budget_ = nullptr;
  Cost cost_;
  std::size_t held_ = 0;
  mutable std::mutex mutex_;
  Entries entries_;
  Recency recency_;
};

}  // namespace pelora
