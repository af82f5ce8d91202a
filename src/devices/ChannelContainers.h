// Synchronised containers of the channel host: a dictionary from id to owned value and an ordered
// list of owned values. Every call takes the container's lock; callbacks run under it and must not
// call back into the same container. Portable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

template <typename Key, typename Value>
class SyncDictionary {
public:
    // False when the key is taken (the value is then destroyed).
    bool add(Key key, std::unique_ptr<Value> value) {
        std::lock_guard<std::mutex> guard(lock_);
        return items_.emplace(key, std::move(value)).second;
    }
    // Takes the value out (null when absent); the caller decides when it goes.
    std::unique_ptr<Value> take(Key key) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = items_.find(key);
        if (it == items_.end()) return nullptr;
        std::unique_ptr<Value> value = std::move(it->second);
        items_.erase(it);
        return value;
    }
    Value* find(Key key) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second.get();
    }
    // The keys in order, taken under the lock.
    std::vector<Key> keys() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Key> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return items_.size();
    }
    // Destroys every value, outside the lock.
    void clear() {
        std::map<Key, std::unique_ptr<Value>> gone;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gone.swap(items_);
        }
    }

private:
    mutable std::mutex lock_;
    std::map<Key, std::unique_ptr<Value>> items_;
};

template <typename Value>
class SyncList {
public:
    void append(std::unique_ptr<Value> value) {
        std::lock_guard<std::mutex> guard(lock_);
        items_.push_back(std::move(value));
    }
    // The first value the predicate accepts, or null.
    template <typename Match>
    Value* find(const Match& match) const {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& item : items_)
            if (match(*item)) return item.get();
        return nullptr;
    }
    // Takes the first matching value out of the list (null when none).
    std::unique_ptr<Value> take(const std::function<bool(const Value&)>& match) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return match(*item); });
        if (it == items_.end()) return nullptr;
        std::unique_ptr<Value> value = std::move(*it);
        items_.erase(it);
        return value;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return items_.size();
    }
    // Destroys every value in order, outside the lock.
    void clear() {
        std::vector<std::unique_ptr<Value>> gone;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gone.swap(items_);
        }
        for (auto& value : gone) value.reset();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Value>> items_;
};
