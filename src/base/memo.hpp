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

namespace base {

// A limit in bytes on what several memos hold together. When an insert takes
// them over it, the least recently used entries among all of them are dropped
// until they fit again; an entry that costs more than a quarter of the limit is
// never kept.
class MemoBudget {
 public:
  explicit MemoBudget(std::size_t limit_bytes) : _limit(limit_bytes) {}
  MemoBudget(const MemoBudget&) = delete;
  MemoBudget& operator=(const MemoBudget&) = delete;

  std::size_t limit() const { return _limit.load(); }
  // The bytes that the member memos hold now.
  std::size_t held() const { return _held.load(); }
  // Takes effect at once: entries are dropped until the memos fit the new limit.
  void set_limit(std::size_t limit_bytes) {
    _limit.store(limit_bytes);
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
    std::lock_guard lock(_mutex);
    _members.push_back(&member);
  }
  void leave(Member& member) {
    std::lock_guard lock(_mutex);
    _members.erase(std::remove(_members.begin(), _members.end(), &member), _members.end());
  }
  std::uint64_t next_use() { return ++_clock; }
  void add(std::size_t cost) { _held += cost; }
  void remove(std::size_t cost) { _held -= cost; }

  // Drops least recently used entries across the members until they fit. Called
  // with no member's lock held; it takes each member's lock in turn.
  void enforce() {
    std::lock_guard lock(_mutex);
    while (_held.load() > _limit.load()) {
      Member* oldest = nullptr;
      std::uint64_t oldest_time = 0;
      for (Member* member : _members) {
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
  std::atomic<std::size_t> _limit;
  std::atomic<std::size_t> _held{0};
  std::atomic<std::uint64_t> _clock{0};
  std::mutex _mutex;
  std::vector<Member*> _members;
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

  explicit Memo(std::size_t capacity = 0) : _capacity(capacity) {}
  Memo(std::size_t capacity, MemoBudget& budget, Cost cost)
      : _capacity(capacity), _budget(&budget), _cost(std::move(cost)) {
    _budget->join(*this);
  }
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;
  ~Memo() {
    if (_budget == nullptr) return;
    _budget->leave(*this);
    _budget->remove(_held);
  }

  // Whether key has an entry, without making it the most recently used.
  bool contains(const Key& key) const {
    std::lock_guard lock(_mutex);
    return _entries.contains(key);
  }

  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(key);
    if (found == _entries.end()) return std::nullopt;
    touch(found);
    return found->second.value;
  }

  // Stores value under key unless an entry is already there; returns the stored
  // value. A value over its budget's share is returned without being stored.
  Value insert(const Key& key, Value value) {
    const std::size_t cost = _cost ? _cost(value) : 0;
    if (_budget != nullptr && !_budget->admits(cost)) return value;
    std::optional<Value> stored;
    {
      std::lock_guard lock(_mutex);
      auto found = _entries.find(key);
      if (found != _entries.end()) {
        touch(found);
        return found->second.value;
      }
      if (_capacity > 0 && _entries.size() >= _capacity) drop_least_recent();
      _recency.push_front(key);
      auto entry = _entries.emplace(key, Entry{std::move(value), _recency.begin(), cost, 0}).first;
      touch(entry);
      _held += cost;
      if (_budget != nullptr) _budget->add(cost);
      stored = entry->second.value;
    }
    if (_budget != nullptr) _budget->enforce();
    return std::move(*stored);
  }

  template <typename Compute>
  Value get_or_compute(const Key& key, Compute&& compute) {
    if (auto found = find(key)) return std::move(*found);
    return insert(key, std::forward<Compute>(compute)());
  }

  // Forgets the entry of key, if there is one.
  void erase(const Key& key) {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(key);
    if (found == _entries.end()) return;
    _recency.erase(found->second.position);
    forget(found);
  }

  std::size_t size() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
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
    _recency.splice(_recency.begin(), _recency, entry->second.position);
    if (_budget != nullptr) entry->second.last_use = _budget->next_use();
  }

  void drop_least_recent() {
    forget(_entries.find(_recency.back()));
    _recency.pop_back();
  }

  void forget(typename Entries::iterator entry) {
    _held -= entry->second.cost;
    if (_budget != nullptr) _budget->remove(entry->second.cost);
    _entries.erase(entry);
  }

  std::optional<std::uint64_t> oldest_use() const override {
    std::lock_guard lock(_mutex);
    if (_recency.empty()) return std::nullopt;
    return _entries.find(_recency.back())->second.last_use;
  }

  void drop_oldest() override {
    std::lock_guard lock(_mutex);
    if (!_recency.empty()) drop_least_recent();
  }

  std::size_t _capacity;
  MemoBudget* _budget = nullptr;
  Cost _cost;
  std::size_t _held = 0;
  mutable std::mutex _mutex;
  Entries _entries;
  Recency _recency;
};

}  // namespace base
