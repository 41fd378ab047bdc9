/*
 * Interns names under one mutex in a table that never erases, so equal names give the same
 * address.
 */
#include "foundation/Selector.h"

#include <memory>
#include <mutex>
#include <unordered_map>

const Selector* Selector::named(std::string_view name) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<Selector>> table;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = table.find(std::string(name));
    if (it != table.end()) return it->second.get();
    auto sel = std::make_unique<Selector>(std::string(name));
    // Taken before the move below empties sel.
    const Selector* result = sel.get();
    table.emplace(std::string(name), std::move(sel));
    return result;
}
